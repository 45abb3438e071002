import LedgerPage from './LedgerPage';

export default function Payables() {
  return <LedgerPage side="payable" />;
}
