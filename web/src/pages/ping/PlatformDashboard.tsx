import PagePlaceholder from '../PagePlaceholder';

export default function PlatformDashboard() {
  return <PagePlaceholder title="平台概览" />;
}
