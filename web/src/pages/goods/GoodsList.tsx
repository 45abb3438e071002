import PagePlaceholder from '../PagePlaceholder';

export default function GoodsList() {
  return <PagePlaceholder title="商品列表" />;
}
