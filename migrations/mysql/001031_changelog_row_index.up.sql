-- An upload looks up the latest change of one row by another device, newest version first. With the
-- version in the index after the row's columns, that lookup reads the row's own changes from the newest
-- down and stops at the first match, instead of walking the whole tenant's log by version.
CREATE INDEX IF NOT EXISTS idx_sync_changelog_row ON sync_changelog (tenant_id, table_name, record_id, version);
DROP INDEX IF EXISTS idx_sync_changelog_table ON sync_changelog;
