import PagePlaceholder from '../PagePlaceholder';

export interface ReportViewerProps {
  reportKey: string;
  title: string;
  exportKey: string;
}

export default function ReportViewer({ reportKey, title }: ReportViewerProps) {
  return <PagePlaceholder title={title} detail={reportKey} />;
}
