-- Master data: catalogue, partners, warehouses, payment methods.

CREATE TABLE IF NOT EXISTS md_category (
    id             INTEGER PRIMARY KEY,
    tenant_id      INTEGER NOT NULL,
    category_name  TEXT NOT NULL,
    parent_id      INTEGER DEFAULT 0,
    sort_order     INTEGER DEFAULT 0,
    sync_version   INTEGER DEFAULT 0,
    created_at     TEXT DEFAULT (datetime('now')),
    updated_at     TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_category_tenant ON md_category (tenant_id);
CREATE INDEX IF NOT EXISTS idx_category_parent ON md_category (tenant_id, parent_id);

CREATE TABLE IF NOT EXISTS md_brand (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    brand_name    TEXT NOT NULL,
    sort_order    INTEGER DEFAULT 0,
    sync_version  INTEGER DEFAULT 0,
    created_at    TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_brand_tenant ON md_brand (tenant_id);

CREATE TABLE IF NOT EXISTS md_unit (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    unit_name     TEXT NOT NULL,
    sort_order    INTEGER DEFAULT 0,
    sync_version  INTEGER DEFAULT 0,
    created_at    TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_unit_tenant ON md_unit (tenant_id);

CREATE TABLE IF NOT EXISTS md_product (
    id               INTEGER PRIMARY KEY,
    tenant_id        INTEGER NOT NULL,
    product_code     TEXT NOT NULL,
    product_name     TEXT NOT NULL,
    short_name       TEXT,
    pinyin_name      TEXT,
    category_id      INTEGER,
    brand_id         INTEGER,
    unit_id          INTEGER,
    spec             TEXT,
    cost_price       REAL DEFAULT 0,
    retail_price     REAL DEFAULT 0,
    member_price     REAL DEFAULT 0,
    wholesale_price  REAL DEFAULT 0,
    min_stock        REAL DEFAULT 0,
    max_stock        REAL DEFAULT 0,
    shelf_life_days  INTEGER,
    batch_enabled    INTEGER DEFAULT 0,
    status           INTEGER DEFAULT 1,
    main_image_url   TEXT,
    extra_fields     TEXT,
    sort_order       INTEGER DEFAULT 0,
    is_active        INTEGER DEFAULT 1,
    sync_version     INTEGER DEFAULT 0,
    device_id        TEXT,
    created_by       INTEGER,
    updated_by       INTEGER,
    created_at       TEXT DEFAULT (datetime('now')),
    updated_at       TEXT DEFAULT (datetime('now')),
    deleted_at       TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_product_code ON md_product (tenant_id, product_code);
CREATE INDEX IF NOT EXISTS idx_product_tenant ON md_product (tenant_id, is_active);
CREATE INDEX IF NOT EXISTS idx_product_category ON md_product (tenant_id, category_id);
CREATE INDEX IF NOT EXISTS idx_product_pinyin ON md_product (tenant_id, pinyin_name);

CREATE TABLE IF NOT EXISTS md_barcode (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    product_id    INTEGER NOT NULL,
    barcode       TEXT NOT NULL,
    barcode_type  TEXT DEFAULT 'main',
    sync_version  INTEGER DEFAULT 0,
    created_at    TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_barcode ON md_barcode (tenant_id, barcode);
CREATE INDEX IF NOT EXISTS idx_barcode_product ON md_barcode (product_id);

CREATE TABLE IF NOT EXISTS md_product_image (
    id          INTEGER PRIMARY KEY,
    tenant_id   INTEGER NOT NULL,
    product_id  INTEGER NOT NULL,
    image_url   TEXT NOT NULL,
    is_main     INTEGER DEFAULT 0,
    sort_order  INTEGER DEFAULT 0,
    created_at  TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_pimg_product ON md_product_image (product_id);

CREATE TABLE IF NOT EXISTS md_partner_category (
    id             INTEGER PRIMARY KEY,
    tenant_id      INTEGER NOT NULL,
    category_name  TEXT NOT NULL,
    sort_order     INTEGER DEFAULT 0,
    sync_version   INTEGER DEFAULT 0,
    created_at     TEXT DEFAULT (datetime('now')),
    updated_at     TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_pcategory_tenant ON md_partner_category (tenant_id);

CREATE TABLE IF NOT EXISTS md_partner (
    id               INTEGER PRIMARY KEY,
    tenant_id        INTEGER NOT NULL,
    partner_name     TEXT NOT NULL,
    short_name       TEXT,
    pinyin_name      TEXT,
    partner_type     TEXT NOT NULL DEFAULT 'customer',
    category_id      INTEGER,
    category_name    TEXT,
    credit_code      TEXT,
    license_no       TEXT,
    business_scope   TEXT,
    default_address  TEXT,
    default_phone    TEXT,
    default_contact  TEXT,
    avatar_url       TEXT,
    remark           TEXT,
    sort_order       INTEGER DEFAULT 0,
    is_active        INTEGER DEFAULT 1,
    sync_version     INTEGER DEFAULT 0,
    device_id        TEXT,
    created_by       INTEGER,
    updated_by       INTEGER,
    created_at       TEXT DEFAULT (datetime('now')),
    updated_at       TEXT DEFAULT (datetime('now')),
    deleted_at       TEXT
);

CREATE INDEX IF NOT EXISTS idx_partner_tenant ON md_partner (tenant_id, is_active);
CREATE INDEX IF NOT EXISTS idx_partner_type ON md_partner (tenant_id, partner_type);
CREATE INDEX IF NOT EXISTS idx_partner_pinyin ON md_partner (tenant_id, pinyin_name);

CREATE TABLE IF NOT EXISTS md_partner_contact (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    partner_id    INTEGER NOT NULL,
    contact_name  TEXT NOT NULL,
    phone         TEXT,
    email         TEXT,
    position      TEXT,
    is_default    INTEGER DEFAULT 0,
    created_at    TEXT DEFAULT (datetime('now')),
    updated_at    TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_pcontact_partner ON md_partner_contact (partner_id);

CREATE TABLE IF NOT EXISTS md_partner_address (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    partner_id    INTEGER NOT NULL,
    address       TEXT NOT NULL,
    contact_name  TEXT,
    phone         TEXT,
    is_default    INTEGER DEFAULT 0,
    created_at    TEXT DEFAULT (datetime('now')),
    updated_at    TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_paddress_partner ON md_partner_address (partner_id);

CREATE TABLE IF NOT EXISTS md_warehouse (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    warehouse_code  TEXT NOT NULL,
    warehouse_name  TEXT NOT NULL,
    address         TEXT,
    is_default      INTEGER DEFAULT 0,
    is_active       INTEGER DEFAULT 1,
    sort_order      INTEGER DEFAULT 0,
    sync_version    INTEGER DEFAULT 0,
    created_at      TEXT DEFAULT (datetime('now')),
    updated_at      TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_warehouse_code ON md_warehouse (tenant_id, warehouse_code);
CREATE INDEX IF NOT EXISTS idx_warehouse_tenant ON md_warehouse (tenant_id);

CREATE TABLE IF NOT EXISTS md_payment_method (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    method_name   TEXT NOT NULL,
    method_code   TEXT NOT NULL,
    is_active     INTEGER DEFAULT 1,
    sort_order    INTEGER DEFAULT 0,
    sync_version  INTEGER DEFAULT 0,
    created_at    TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_payment_tenant ON md_payment_method (tenant_id);

INSERT OR IGNORE INTO md_unit (id, tenant_id, unit_name, sort_order) VALUES
    (1,  1, '个', 1),
    (2,  1, '件', 2),
    (3,  1, '箱', 3),
    (4,  1, '瓶', 4),
    (5,  1, '袋', 5),
    (6,  1, '包', 6),
    (7,  1, '盒', 7),
    (8,  1, '罐', 8),
    (9,  1, 'kg', 9),
    (10, 1, '斤', 10),
    (11, 1, '升', 11),
    (12, 1, '双', 12),
    (13, 1, '套', 13),
    (14, 1, '台', 14),
    (15, 1, '条', 15);

INSERT OR IGNORE INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name, is_default, is_active) VALUES
    (1, 1, 'WH001', '主仓', 1, 1);

INSERT OR IGNORE INTO md_payment_method (id, tenant_id, method_name, method_code, is_active, sort_order) VALUES
    (1, 1, '现金',   'cash',         1, 1),
    (2, 1, '微信',   'wechat',       1, 2),
    (3, 1, '支付宝', 'alipay',       1, 3),
    (4, 1, '银行卡', 'bankcard',     1, 4),
    (5, 1, '储值卡', 'stored_value', 1, 5),
    (6, 1, '云闪付', 'unionpay',     1, 6);
