import PagePlaceholder from '../PagePlaceholder';

export default function PosTransactions() {
  return <PagePlaceholder title="交易记录" />;
}
