import PagePlaceholder from '../PagePlaceholder';

export default function TenantList() {
  return <PagePlaceholder title="账套管理" />;
}
