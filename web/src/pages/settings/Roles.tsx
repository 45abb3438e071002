import PagePlaceholder from '../PagePlaceholder';

export default function Roles() {
  return <PagePlaceholder title="角色管理" />;
}
