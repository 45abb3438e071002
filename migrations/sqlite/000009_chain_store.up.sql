-- Chain stores: shops with their headquarters, user assignments and per-shop prices.
-- Stamps of these tables are local time.

CREATE TABLE IF NOT EXISTS chain_store (
    id             INTEGER NOT NULL PRIMARY KEY,
    tenant_id      INTEGER NOT NULL,
    store_code     TEXT NOT NULL,
    store_name     TEXT NOT NULL,
    is_hq          INTEGER NOT NULL DEFAULT 0,
    parent_id      INTEGER NULL,
    warehouse_id   INTEGER NULL,
    address        TEXT NULL,
    contact_name   TEXT NULL,
    contact_phone  TEXT NULL,
    status         INTEGER NOT NULL DEFAULT 1,
    created_at     TEXT NOT NULL DEFAULT (datetime('now','localtime')),
    updated_at     TEXT NOT NULL DEFAULT (datetime('now','localtime')),
    UNIQUE (tenant_id, store_code)
);

CREATE TABLE IF NOT EXISTS chain_store_user (
    id         INTEGER NOT NULL PRIMARY KEY,
    tenant_id  INTEGER NOT NULL,
    store_id   INTEGER NOT NULL,
    user_id    INTEGER NOT NULL,
    UNIQUE (tenant_id, store_id, user_id)
);

-- A user's shop is looked up by user.
CREATE INDEX IF NOT EXISTS idx_store_user_user ON chain_store_user (tenant_id, user_id);

CREATE TABLE IF NOT EXISTS chain_store_price (
    id          INTEGER NOT NULL PRIMARY KEY,
    tenant_id   INTEGER NOT NULL,
    store_id    INTEGER NOT NULL,
    product_id  INTEGER NOT NULL,
    price       REAL NOT NULL DEFAULT 0,
    min_price   REAL NOT NULL DEFAULT 0,
    created_at  TEXT NOT NULL DEFAULT (datetime('now','localtime')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now','localtime')),
    UNIQUE (tenant_id, store_id, product_id)
);
