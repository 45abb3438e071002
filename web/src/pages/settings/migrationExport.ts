import { client } from '../../api/client';
import type { MigrationDoc } from './migration';

/** Everything of this shop as the migration moves it. */
export async function exportLocal(): Promise<MigrationDoc> {
  const res = await client.get<MigrationDoc>('/migrate/export', { timeout: 120000 });
  return (res.data ?? {}) as MigrationDoc;
}
