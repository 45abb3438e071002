import PagePlaceholder from '../PagePlaceholder';

export default function SalesSettings() {
  return <PagePlaceholder title="销售设置" />;
}
