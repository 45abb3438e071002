-- Machines whose telemetry reports are refused.

CREATE TABLE IF NOT EXISTS telemetry_blocklist (
    machine_id  TEXT PRIMARY KEY,
    reason      TEXT NOT NULL DEFAULT '',
    created_by  INTEGER NOT NULL DEFAULT 0,
    created_at  DATETIME DEFAULT CURRENT_TIMESTAMP
);
