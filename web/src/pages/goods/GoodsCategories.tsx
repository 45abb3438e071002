import PagePlaceholder from '../PagePlaceholder';

export default function GoodsCategories() {
  return <PagePlaceholder title="分类管理" />;
}
