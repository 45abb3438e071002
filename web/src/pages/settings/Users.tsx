import PagePlaceholder from '../PagePlaceholder';

export default function Users() {
  return <PagePlaceholder title="用户管理" />;
}
