-- Device synchronisation: change log, registered devices and upload conflicts.

CREATE TABLE IF NOT EXISTS sync_changelog (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    version        BIGINT NOT NULL,
    table_name     VARCHAR(191) NOT NULL,
    record_id      BIGINT NOT NULL,
    operation      VARCHAR(255) NOT NULL,
    data_snapshot  TEXT,
    device_id      VARCHAR(191) NOT NULL,
    synced         BIGINT DEFAULT 0,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_sync_changelog_sync ON sync_changelog (tenant_id, synced, version);
CREATE INDEX IF NOT EXISTS idx_sync_changelog_version ON sync_changelog (tenant_id, version);
CREATE INDEX IF NOT EXISTS idx_sync_changelog_device ON sync_changelog (tenant_id, device_id, version);
CREATE INDEX IF NOT EXISTS idx_sync_changelog_table ON sync_changelog (tenant_id, table_name, record_id);

CREATE TABLE IF NOT EXISTS sync_device (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    device_id     VARCHAR(191) NOT NULL,
    device_name   VARCHAR(255) DEFAULT '',
    device_type   VARCHAR(255) DEFAULT 'pc',
    hash_12bit    BIGINT DEFAULT 0,
    last_sync_at  DATETIME,
    last_version  BIGINT DEFAULT 0,
    status        BIGINT DEFAULT 1,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at    DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, device_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE TABLE IF NOT EXISTS sync_conflict_log (
    id           BIGINT NOT NULL PRIMARY KEY,
    tenant_id    BIGINT NOT NULL,
    table_name   VARCHAR(191) DEFAULT '',
    record_id    BIGINT DEFAULT 0,
    local_data   TEXT,
    remote_data  TEXT,
    resolution   VARCHAR(255) DEFAULT '',
    resolved_at  DATETIME,
    created_at   DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_sync_conflict_tenant ON sync_conflict_log (tenant_id, created_at);
