-- Heartbeats of running installations (no tenant).

CREATE TABLE IF NOT EXISTS telemetry_heartbeats (
    id              BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT,
    machine_id      VARCHAR(191) NOT NULL DEFAULT '',
    app_mode        VARCHAR(191) NOT NULL DEFAULT '',
    client_version  VARCHAR(255) NOT NULL DEFAULT '',
    os              VARCHAR(255) NOT NULL DEFAULT '',
    arch            VARCHAR(255) NOT NULL DEFAULT '',
    ip              VARCHAR(255) NOT NULL DEFAULT '',
    user_agent      VARCHAR(255) NOT NULL DEFAULT '',
    uptime_seconds  BIGINT NOT NULL DEFAULT 0,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_telemetry_machine_created ON telemetry_heartbeats (machine_id, created_at);
CREATE INDEX IF NOT EXISTS idx_telemetry_created ON telemetry_heartbeats (created_at);
CREATE INDEX IF NOT EXISTS idx_telemetry_mode_created ON telemetry_heartbeats (app_mode, created_at);
