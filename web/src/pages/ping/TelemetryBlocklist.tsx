import PagePlaceholder from '../PagePlaceholder';

export default function TelemetryBlocklist() {
  return <PagePlaceholder title="机器黑名单" />;
}
