-- Crash reports of running installations (no tenant).

CREATE TABLE IF NOT EXISTS telemetry_crashes (
    id              BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT,
    machine_id      VARCHAR(191) NOT NULL DEFAULT '',
    app_mode        VARCHAR(255) NOT NULL DEFAULT '',
    client_version  VARCHAR(255) NOT NULL DEFAULT '',
    os              VARCHAR(255) NOT NULL DEFAULT '',
    source          VARCHAR(255) NOT NULL DEFAULT 'web',
    err_type        VARCHAR(255) NOT NULL DEFAULT '',
    message         TEXT NOT NULL DEFAULT (''),
    fingerprint     VARCHAR(191) NOT NULL DEFAULT '',
    url             TEXT NOT NULL DEFAULT (''),
    user_agent      VARCHAR(255) NOT NULL DEFAULT '',
    ip              VARCHAR(255) NOT NULL DEFAULT '',
    stack           TEXT NOT NULL DEFAULT (''),
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_crash_created ON telemetry_crashes (created_at);
CREATE INDEX IF NOT EXISTS idx_crash_fp_created ON telemetry_crashes (fingerprint, created_at);
CREATE INDEX IF NOT EXISTS idx_crash_machine_created ON telemetry_crashes (machine_id, created_at);
