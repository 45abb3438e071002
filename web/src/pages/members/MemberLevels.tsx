import PagePlaceholder from '../PagePlaceholder';

export default function MemberLevels() {
  return <PagePlaceholder title="等级管理" />;
}
