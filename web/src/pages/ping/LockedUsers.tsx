import PagePlaceholder from '../PagePlaceholder';

export default function LockedUsers() {
  return <PagePlaceholder title="锁定账户" />;
}
