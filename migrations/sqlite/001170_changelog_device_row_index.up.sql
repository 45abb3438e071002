-- An upload looks up the latest change of one row by the uploading device, and, when that is the row's
-- newest, the latest by each other device in turn. With the device before the version, each of those
-- lookups is one seek, whatever the row's history holds, instead of a walk over the changes of other
-- devices (the server's, one for every sale of a stock row) from the newest down.
CREATE INDEX IF NOT EXISTS idx_sync_changelog_row_device ON sync_changelog (tenant_id, table_name, record_id, device_id, version);
