import PagePlaceholder from '../PagePlaceholder';

export default function DataMigration() {
  return <PagePlaceholder title="数据迁移" />;
}
