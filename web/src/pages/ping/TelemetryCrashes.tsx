import PagePlaceholder from '../PagePlaceholder';

export default function TelemetryCrashes() {
  return <PagePlaceholder title="崩溃报告" />;
}
