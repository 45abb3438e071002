import PagePlaceholder from '../PagePlaceholder';

export default function PartnerCategories() {
  return <PagePlaceholder title="往来分类" />;
}
