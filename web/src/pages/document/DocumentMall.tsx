import PagePlaceholder from '../PagePlaceholder';

export interface DocumentMallProps {
  docType: string;
  title: string;
}

export default function DocumentMall({ docType, title }: DocumentMallProps) {
  return <PagePlaceholder title={title} detail={docType} />;
}
