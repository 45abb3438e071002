-- Every change-log row paid an entry in each of these two indexes, and no query reads through them:
-- lookups by tenant and version go through the unique key on (tenant_id, version) (the same columns as
-- the first), and the device is only ever excluded (device_id != ...), which the second cannot serve.
DROP INDEX IF EXISTS idx_sync_changelog_version;
DROP INDEX IF EXISTS idx_sync_changelog_device;
