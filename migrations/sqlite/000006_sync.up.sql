-- Device synchronisation: change log, registered devices and upload conflicts.

CREATE TABLE IF NOT EXISTS sync_changelog (
    id             INTEGER PRIMARY KEY,
    tenant_id      INTEGER NOT NULL,
    version        INTEGER NOT NULL,
    table_name     TEXT NOT NULL,
    record_id      INTEGER NOT NULL,
    operation      TEXT NOT NULL,
    data_snapshot  TEXT,
    device_id      TEXT NOT NULL,
    synced         INTEGER DEFAULT 0,
    created_at     TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_sync_changelog_sync ON sync_changelog (tenant_id, synced, version);
CREATE INDEX IF NOT EXISTS idx_sync_changelog_version ON sync_changelog (tenant_id, version);
CREATE INDEX IF NOT EXISTS idx_sync_changelog_device ON sync_changelog (tenant_id, device_id, version);
CREATE INDEX IF NOT EXISTS idx_sync_changelog_table ON sync_changelog (tenant_id, table_name, record_id);

CREATE TABLE IF NOT EXISTS sync_device (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    device_id     TEXT NOT NULL,
    device_name   TEXT DEFAULT '',
    device_type   TEXT DEFAULT 'pc',
    hash_12bit    INTEGER DEFAULT 0,
    last_sync_at  TEXT,
    last_version  INTEGER DEFAULT 0,
    status        INTEGER DEFAULT 1,
    created_at    TEXT DEFAULT (datetime('now')),
    updated_at    TEXT DEFAULT (datetime('now')),
    UNIQUE (tenant_id, device_id)
);

CREATE TABLE IF NOT EXISTS sync_conflict_log (
    id           INTEGER PRIMARY KEY,
    tenant_id    INTEGER NOT NULL,
    table_name   TEXT DEFAULT '',
    record_id    INTEGER DEFAULT 0,
    local_data   TEXT,
    remote_data  TEXT,
    resolution   TEXT DEFAULT '',
    resolved_at  TEXT,
    created_at   TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_sync_conflict_tenant ON sync_conflict_log (tenant_id, created_at);
