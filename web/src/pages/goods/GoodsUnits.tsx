import PagePlaceholder from '../PagePlaceholder';

export default function GoodsUnits() {
  return <PagePlaceholder title="单位管理" />;
}
