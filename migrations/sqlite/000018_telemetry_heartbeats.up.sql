-- Heartbeats of running installations (no tenant).

CREATE TABLE IF NOT EXISTS telemetry_heartbeats (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    machine_id      TEXT NOT NULL DEFAULT '',
    app_mode        TEXT NOT NULL DEFAULT '',
    client_version  TEXT NOT NULL DEFAULT '',
    os              TEXT NOT NULL DEFAULT '',
    arch            TEXT NOT NULL DEFAULT '',
    ip              TEXT NOT NULL DEFAULT '',
    user_agent      TEXT NOT NULL DEFAULT '',
    uptime_seconds  INTEGER NOT NULL DEFAULT 0,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_telemetry_machine_created ON telemetry_heartbeats (machine_id, created_at);
CREATE INDEX IF NOT EXISTS idx_telemetry_created ON telemetry_heartbeats (created_at);
CREATE INDEX IF NOT EXISTS idx_telemetry_mode_created ON telemetry_heartbeats (app_mode, created_at);
