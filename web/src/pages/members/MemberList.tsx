import PagePlaceholder from '../PagePlaceholder';

export default function MemberList() {
  return <PagePlaceholder title="会员列表" />;
}
