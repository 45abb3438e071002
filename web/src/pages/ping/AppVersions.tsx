import PagePlaceholder from '../PagePlaceholder';

export default function AppVersions() {
  return <PagePlaceholder title="版本管理" />;
}
