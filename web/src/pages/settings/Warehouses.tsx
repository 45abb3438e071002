import PagePlaceholder from '../PagePlaceholder';

export default function Warehouses() {
  return <PagePlaceholder title="仓库管理" />;
}
