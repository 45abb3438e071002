import PagePlaceholder from '../PagePlaceholder';

export default function PlatformSettings() {
  return <PagePlaceholder title="平台设置" />;
}
