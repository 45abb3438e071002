import PagePlaceholder from '../PagePlaceholder';

export default function SyncManagement() {
  return <PagePlaceholder title="同步管理" />;
}
