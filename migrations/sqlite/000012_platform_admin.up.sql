-- Platform administrators: no tenant, stamps in local time.

CREATE TABLE IF NOT EXISTS platform_admin (
    id             INTEGER PRIMARY KEY,
    username       TEXT NOT NULL UNIQUE,
    password       TEXT NOT NULL,
    real_name      TEXT,
    mobile         TEXT,
    email          TEXT,
    status         TINYINT DEFAULT 1,
    last_login_at  TEXT,
    created_at     TEXT NOT NULL DEFAULT (datetime('now','localtime')),
    updated_at     TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
