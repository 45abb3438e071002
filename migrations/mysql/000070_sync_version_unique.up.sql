-- Change-log versions are unique within a tenant: downloads page by "version above", so two rows
-- sharing a number would let one of them be skipped.
CREATE UNIQUE INDEX IF NOT EXISTS uk_sync_changelog_tenant_version ON sync_changelog (tenant_id, version);
