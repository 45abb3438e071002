import PagePlaceholder from '../PagePlaceholder';

export default function StockLog() {
  return <PagePlaceholder title="库存流水" />;
}
