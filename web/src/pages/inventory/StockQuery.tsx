import PagePlaceholder from '../PagePlaceholder';

export default function StockQuery() {
  return <PagePlaceholder title="库存查询" />;
}
