import PagePlaceholder from '../PagePlaceholder';

export default function TenantSettings() {
  return <PagePlaceholder title="账套设置" />;
}
