import PagePlaceholder from '../PagePlaceholder';

export default function ReportCatalogue() {
  return <PagePlaceholder title="报表中心" />;
}
