-- Crash reports of running installations (no tenant).

CREATE TABLE IF NOT EXISTS telemetry_crashes (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    machine_id      TEXT NOT NULL DEFAULT '',
    app_mode        TEXT NOT NULL DEFAULT '',
    client_version  TEXT NOT NULL DEFAULT '',
    os              TEXT NOT NULL DEFAULT '',
    source          TEXT NOT NULL DEFAULT 'web',
    err_type        TEXT NOT NULL DEFAULT '',
    message         TEXT NOT NULL DEFAULT '',
    fingerprint     TEXT NOT NULL DEFAULT '',
    url             TEXT NOT NULL DEFAULT '',
    user_agent      TEXT NOT NULL DEFAULT '',
    ip              TEXT NOT NULL DEFAULT '',
    stack           TEXT NOT NULL DEFAULT '',
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_crash_created ON telemetry_crashes (created_at);
CREATE INDEX IF NOT EXISTS idx_crash_fp_created ON telemetry_crashes (fingerprint, created_at);
CREATE INDEX IF NOT EXISTS idx_crash_machine_created ON telemetry_crashes (machine_id, created_at);
