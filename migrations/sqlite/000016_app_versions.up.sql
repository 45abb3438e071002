-- Released builds of the client programs. Stamps are local time.

CREATE TABLE IF NOT EXISTS app_versions (
    id            INTEGER PRIMARY KEY,
    platform      TEXT NOT NULL,
    version       TEXT NOT NULL,
    version_code  INTEGER NOT NULL DEFAULT 0,
    min_version   TEXT NOT NULL DEFAULT '0.0.0',
    download_url  TEXT NOT NULL DEFAULT '',
    file_name     TEXT NOT NULL DEFAULT '',
    file_size     INTEGER NOT NULL DEFAULT 0,
    changelog     TEXT NOT NULL DEFAULT '',
    force_update  TINYINT NOT NULL DEFAULT 0,
    is_published  TINYINT NOT NULL DEFAULT 0,
    build_date    TEXT NOT NULL DEFAULT '',
    created_at    TEXT NOT NULL DEFAULT (datetime('now','localtime')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);

CREATE INDEX IF NOT EXISTS idx_app_versions_platform_published_code ON app_versions (platform, is_published, version_code DESC);
