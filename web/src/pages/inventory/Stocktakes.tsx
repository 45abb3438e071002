import PagePlaceholder from '../PagePlaceholder';

export default function Stocktakes() {
  return <PagePlaceholder title="库存盘点" />;
}
