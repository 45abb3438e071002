import PagePlaceholder from '../PagePlaceholder';

export default function PartnerList() {
  return <PagePlaceholder title="往来单位" />;
}
