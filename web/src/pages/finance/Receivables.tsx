import LedgerPage from './LedgerPage';

export default function Receivables() {
  return <LedgerPage side="receivable" />;
}
