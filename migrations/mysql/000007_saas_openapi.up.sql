-- Notifications, API keys of the open interface, webhooks and their call log.

CREATE TABLE IF NOT EXISTS sys_notification (
    id          BIGINT NOT NULL PRIMARY KEY,
    tenant_id   BIGINT NOT NULL,
    user_id     BIGINT,
    title       VARCHAR(255) NOT NULL,
    content     TEXT,
    type        VARCHAR(255) NOT NULL DEFAULT 'system',
    is_read     BIGINT DEFAULT 0,
    ref_type    VARCHAR(255),
    ref_id      VARCHAR(255),
    created_at  DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_notification_tenant_user ON sys_notification (tenant_id, user_id, is_read);
CREATE INDEX IF NOT EXISTS idx_notification_created ON sys_notification (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS sys_api_key (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    key_name      VARCHAR(255) NOT NULL,
    api_key       VARCHAR(191) NOT NULL UNIQUE,
    api_secret    VARCHAR(255) NOT NULL,
    permissions   VARCHAR(255),
    rate_limit    BIGINT DEFAULT 100,
    is_active     BIGINT DEFAULT 1,
    last_used_at  DATETIME,
    expire_at     DATETIME,
    created_by    BIGINT,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at    DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_api_key ON sys_api_key (api_key);
CREATE INDEX IF NOT EXISTS idx_api_key_tenant ON sys_api_key (tenant_id);

CREATE TABLE IF NOT EXISTS sys_webhook (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    webhook_name    VARCHAR(255),
    url             TEXT NOT NULL,
    secret          VARCHAR(255),
    events          VARCHAR(255) NOT NULL,
    is_active       BIGINT DEFAULT 1,
    last_triggered  VARCHAR(255),
    fail_count      BIGINT DEFAULT 0,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_webhook_tenant ON sys_webhook (tenant_id);

CREATE TABLE IF NOT EXISTS sys_webhook_log (
    id               BIGINT NOT NULL PRIMARY KEY,
    tenant_id        BIGINT NOT NULL,
    webhook_id       BIGINT NOT NULL,
    event_type       VARCHAR(255),
    payload          TEXT,
    response_status  BIGINT,
    response_body    TEXT,
    success          BIGINT DEFAULT 0,
    created_at       DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_webhook_log_webhook ON sys_webhook_log (webhook_id);
CREATE INDEX IF NOT EXISTS idx_webhook_log_tenant ON sys_webhook_log (tenant_id, created_at);
