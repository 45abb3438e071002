-- Notifications, API keys of the open interface, webhooks and their call log.

CREATE TABLE IF NOT EXISTS sys_notification (
    id          INTEGER PRIMARY KEY,
    tenant_id   INTEGER NOT NULL,
    user_id     INTEGER,
    title       TEXT NOT NULL,
    content     TEXT,
    type        TEXT NOT NULL DEFAULT 'system',
    is_read     INTEGER DEFAULT 0,
    ref_type    TEXT,
    ref_id      TEXT,
    created_at  TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_notification_tenant_user ON sys_notification (tenant_id, user_id, is_read);
CREATE INDEX IF NOT EXISTS idx_notification_created ON sys_notification (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS sys_api_key (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    key_name      TEXT NOT NULL,
    api_key       TEXT NOT NULL UNIQUE,
    api_secret    TEXT NOT NULL,
    permissions   TEXT,
    rate_limit    INTEGER DEFAULT 100,
    is_active     INTEGER DEFAULT 1,
    last_used_at  TEXT,
    expire_at     TEXT,
    created_by    INTEGER,
    created_at    TEXT DEFAULT (datetime('now')),
    updated_at    TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_api_key ON sys_api_key (api_key);
CREATE INDEX IF NOT EXISTS idx_api_key_tenant ON sys_api_key (tenant_id);

CREATE TABLE IF NOT EXISTS sys_webhook (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    webhook_name    TEXT,
    url             TEXT NOT NULL,
    secret          TEXT,
    events          TEXT NOT NULL,
    is_active       INTEGER DEFAULT 1,
    last_triggered  TEXT,
    fail_count      INTEGER DEFAULT 0,
    created_at      TEXT DEFAULT (datetime('now')),
    updated_at      TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_webhook_tenant ON sys_webhook (tenant_id);

CREATE TABLE IF NOT EXISTS sys_webhook_log (
    id               INTEGER PRIMARY KEY,
    tenant_id        INTEGER NOT NULL,
    webhook_id       INTEGER NOT NULL,
    event_type       TEXT,
    payload          TEXT,
    response_status  INTEGER,
    response_body    TEXT,
    success          INTEGER DEFAULT 0,
    created_at       TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_webhook_log_webhook ON sys_webhook_log (webhook_id);
CREATE INDEX IF NOT EXISTS idx_webhook_log_tenant ON sys_webhook_log (tenant_id, created_at);
