import { useParams } from 'react-router-dom';
import PagePlaceholder from '../PagePlaceholder';

export default function TenantDetail() {
  const { id } = useParams();
  return <PagePlaceholder title="账套详情" detail={id} />;
}
