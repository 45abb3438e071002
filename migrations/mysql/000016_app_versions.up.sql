-- Released builds of the client programs. Stamps are local time.

CREATE TABLE IF NOT EXISTS app_versions (
    id            BIGINT NOT NULL PRIMARY KEY,
    platform      VARCHAR(191) NOT NULL,
    version       VARCHAR(255) NOT NULL,
    version_code  BIGINT NOT NULL DEFAULT 0,
    min_version   VARCHAR(255) NOT NULL DEFAULT '0.0.0',
    download_url  TEXT NOT NULL DEFAULT (''),
    file_name     VARCHAR(255) NOT NULL DEFAULT '',
    file_size     BIGINT NOT NULL DEFAULT 0,
    changelog     TEXT NOT NULL DEFAULT (''),
    force_update  TINYINT NOT NULL DEFAULT 0,
    is_published  TINYINT NOT NULL DEFAULT 0,
    build_date    VARCHAR(32) NOT NULL DEFAULT '',
    created_at    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_app_versions_platform_published_code ON app_versions (platform, is_published, version_code DESC);
