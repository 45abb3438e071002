import PagePlaceholder from '../PagePlaceholder';

export default function PlatformAuditLogs() {
  return <PagePlaceholder title="平台操作日志" />;
}
