import SettleDocsPage from './SettleDocsPage';

export default function Receipts() {
  return <SettleDocsPage side="receivable" />;
}
