import PagePlaceholder from '../PagePlaceholder';

export default function TelemetryStats() {
  return <PagePlaceholder title="遥测统计" />;
}
