import PagePlaceholder from '../PagePlaceholder';

export default function Notifications() {
  return <PagePlaceholder title="通知中心" />;
}
