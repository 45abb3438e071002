-- Chain stores: shops with their headquarters, user assignments and per-shop prices.
-- Stamps of these tables are local time.

CREATE TABLE IF NOT EXISTS chain_store (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    store_code     VARCHAR(191) NOT NULL,
    store_name     VARCHAR(255) NOT NULL,
    is_hq          BIGINT NOT NULL DEFAULT 0,
    parent_id      BIGINT NULL,
    warehouse_id   BIGINT NULL,
    address        TEXT NULL,
    contact_name   VARCHAR(255) NULL,
    contact_phone  VARCHAR(255) NULL,
    status         BIGINT NOT NULL DEFAULT 1,
    created_at     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, store_code)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE TABLE IF NOT EXISTS chain_store_user (
    id         BIGINT NOT NULL PRIMARY KEY,
    tenant_id  BIGINT NOT NULL,
    store_id   BIGINT NOT NULL,
    user_id    BIGINT NOT NULL,
    UNIQUE (tenant_id, store_id, user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- A user's shop is looked up by user.
CREATE INDEX IF NOT EXISTS idx_store_user_user ON chain_store_user (tenant_id, user_id);

CREATE TABLE IF NOT EXISTS chain_store_price (
    id          BIGINT NOT NULL PRIMARY KEY,
    tenant_id   BIGINT NOT NULL,
    store_id    BIGINT NOT NULL,
    product_id  BIGINT NOT NULL,
    price       DOUBLE NOT NULL DEFAULT 0,
    min_price   DOUBLE NOT NULL DEFAULT 0,
    created_at  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, store_id, product_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
