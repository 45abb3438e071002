import PagePlaceholder from '../PagePlaceholder';

export default function PosStandalone() {
  return <PagePlaceholder title="收银台" />;
}
