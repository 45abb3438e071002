import PagePlaceholder from '../PagePlaceholder';

export default function PlatformLogin() {
  return <PagePlaceholder title="平台管理登录" />;
}
