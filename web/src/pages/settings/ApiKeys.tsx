import PagePlaceholder from '../PagePlaceholder';

export default function ApiKeys() {
  return <PagePlaceholder title="API密钥" />;
}
