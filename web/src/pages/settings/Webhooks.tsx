import PagePlaceholder from '../PagePlaceholder';

export default function Webhooks() {
  return <PagePlaceholder title="Webhook" />;
}
