import PagePlaceholder from '../PagePlaceholder';

export default function GoodsBrands() {
  return <PagePlaceholder title="品牌管理" />;
}
