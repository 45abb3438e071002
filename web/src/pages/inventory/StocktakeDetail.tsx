import { useParams } from 'react-router-dom';
import PagePlaceholder from '../PagePlaceholder';

export default function StocktakeDetail() {
  const { id } = useParams();
  return <PagePlaceholder title="盘点详情" detail={id} />;
}
