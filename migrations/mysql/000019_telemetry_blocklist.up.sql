-- Machines whose telemetry reports are refused.

CREATE TABLE IF NOT EXISTS telemetry_blocklist (
    machine_id  VARCHAR(191) NOT NULL PRIMARY KEY,
    reason      VARCHAR(255) NOT NULL DEFAULT '',
    created_by  BIGINT NOT NULL DEFAULT 0,
    created_at  DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
