import PagePlaceholder from '../PagePlaceholder';

export default function ChangePassword() {
  return <PagePlaceholder title="修改密码" />;
}
