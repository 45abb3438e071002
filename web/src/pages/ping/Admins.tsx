import PagePlaceholder from '../PagePlaceholder';

export default function Admins() {
  return <PagePlaceholder title="平台管理员" />;
}
