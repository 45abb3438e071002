-- Platform administrators: no tenant, stamps in local time.

CREATE TABLE IF NOT EXISTS platform_admin (
    id             BIGINT NOT NULL PRIMARY KEY,
    username       VARCHAR(255) NOT NULL UNIQUE,
    password       VARCHAR(255) NOT NULL,
    real_name      VARCHAR(255),
    mobile         VARCHAR(255),
    email          VARCHAR(255),
    status         TINYINT DEFAULT 1,
    last_login_at  DATETIME,
    created_at     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
