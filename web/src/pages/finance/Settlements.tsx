import PagePlaceholder from '../PagePlaceholder';

export default function Settlements() {
  return <PagePlaceholder title="日结/月结" />;
}
