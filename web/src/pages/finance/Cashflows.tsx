import PagePlaceholder from '../PagePlaceholder';

export default function Cashflows() {
  return <PagePlaceholder title="收支流水" />;
}
