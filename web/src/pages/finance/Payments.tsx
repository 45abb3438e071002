import SettleDocsPage from './SettleDocsPage';

export default function Payments() {
  return <SettleDocsPage side="payable" />;
}
