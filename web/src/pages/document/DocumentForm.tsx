import PagePlaceholder from '../PagePlaceholder';

export interface DocumentFormProps {
  docType: string;
  title: string;
}

export default function DocumentForm({ docType, title }: DocumentFormProps) {
  return <PagePlaceholder title={title} detail={docType} />;
}
