import PagePlaceholder from '../PagePlaceholder';

export interface DocumentListProps {
  docTypes: string[];
  title: string;
}

export default function DocumentList({ docTypes, title }: DocumentListProps) {
  return <PagePlaceholder title={title} detail={docTypes.join(', ')} />;
}
