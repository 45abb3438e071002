import PagePlaceholder from '../PagePlaceholder';

export default function AuditLogs() {
  return <PagePlaceholder title="操作日志" />;
}
