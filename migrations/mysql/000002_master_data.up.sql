-- Master data: catalogue, partners, warehouses, payment methods.

CREATE TABLE IF NOT EXISTS md_category (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    category_name  VARCHAR(255) NOT NULL,
    parent_id      BIGINT DEFAULT 0,
    sort_order     BIGINT DEFAULT 0,
    sync_version   BIGINT DEFAULT 0,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at     DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_category_tenant ON md_category (tenant_id);
CREATE INDEX IF NOT EXISTS idx_category_parent ON md_category (tenant_id, parent_id);

CREATE TABLE IF NOT EXISTS md_brand (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    brand_name    VARCHAR(255) NOT NULL,
    sort_order    BIGINT DEFAULT 0,
    sync_version  BIGINT DEFAULT 0,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_brand_tenant ON md_brand (tenant_id);

CREATE TABLE IF NOT EXISTS md_unit (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    unit_name     VARCHAR(255) NOT NULL,
    sort_order    BIGINT DEFAULT 0,
    sync_version  BIGINT DEFAULT 0,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_unit_tenant ON md_unit (tenant_id);

CREATE TABLE IF NOT EXISTS md_product (
    id               BIGINT NOT NULL PRIMARY KEY,
    tenant_id        BIGINT NOT NULL,
    product_code     VARCHAR(191) NOT NULL,
    product_name     VARCHAR(255) NOT NULL,
    short_name       VARCHAR(255),
    pinyin_name      VARCHAR(191),
    category_id      BIGINT,
    brand_id         BIGINT,
    unit_id          BIGINT,
    spec             VARCHAR(255),
    cost_price       DOUBLE DEFAULT 0,
    retail_price     DOUBLE DEFAULT 0,
    member_price     DOUBLE DEFAULT 0,
    wholesale_price  DOUBLE DEFAULT 0,
    min_stock        DOUBLE DEFAULT 0,
    max_stock        DOUBLE DEFAULT 0,
    shelf_life_days  BIGINT,
    batch_enabled    BIGINT DEFAULT 0,
    status           BIGINT DEFAULT 1,
    main_image_url   TEXT,
    extra_fields     TEXT,
    sort_order       BIGINT DEFAULT 0,
    is_active        BIGINT DEFAULT 1,
    sync_version     BIGINT DEFAULT 0,
    device_id        VARCHAR(255),
    created_by       BIGINT,
    updated_by       BIGINT,
    created_at       DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at       DATETIME DEFAULT CURRENT_TIMESTAMP,
    deleted_at       DATETIME
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_product_code ON md_product (tenant_id, product_code);
CREATE INDEX IF NOT EXISTS idx_product_tenant ON md_product (tenant_id, is_active);
CREATE INDEX IF NOT EXISTS idx_product_category ON md_product (tenant_id, category_id);
CREATE INDEX IF NOT EXISTS idx_product_pinyin ON md_product (tenant_id, pinyin_name);

CREATE TABLE IF NOT EXISTS md_barcode (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    product_id    BIGINT NOT NULL,
    barcode       VARCHAR(191) NOT NULL,
    barcode_type  VARCHAR(255) DEFAULT 'main',
    sync_version  BIGINT DEFAULT 0,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_barcode ON md_barcode (tenant_id, barcode);
CREATE INDEX IF NOT EXISTS idx_barcode_product ON md_barcode (product_id);

CREATE TABLE IF NOT EXISTS md_product_image (
    id          BIGINT NOT NULL PRIMARY KEY,
    tenant_id   BIGINT NOT NULL,
    product_id  BIGINT NOT NULL,
    image_url   TEXT NOT NULL,
    is_main     BIGINT DEFAULT 0,
    sort_order  BIGINT DEFAULT 0,
    created_at  DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_pimg_product ON md_product_image (product_id);

CREATE TABLE IF NOT EXISTS md_partner_category (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    category_name  VARCHAR(255) NOT NULL,
    sort_order     BIGINT DEFAULT 0,
    sync_version   BIGINT DEFAULT 0,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at     DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_pcategory_tenant ON md_partner_category (tenant_id);

CREATE TABLE IF NOT EXISTS md_partner (
    id               BIGINT NOT NULL PRIMARY KEY,
    tenant_id        BIGINT NOT NULL,
    partner_name     VARCHAR(255) NOT NULL,
    short_name       VARCHAR(255),
    pinyin_name      VARCHAR(191),
    partner_type     VARCHAR(191) NOT NULL DEFAULT 'customer',
    category_id      BIGINT,
    category_name    VARCHAR(255),
    credit_code      VARCHAR(255),
    license_no       VARCHAR(255),
    business_scope   VARCHAR(255),
    default_address  TEXT,
    default_phone    VARCHAR(255),
    default_contact  VARCHAR(255),
    avatar_url       TEXT,
    remark           TEXT,
    sort_order       BIGINT DEFAULT 0,
    is_active        BIGINT DEFAULT 1,
    sync_version     BIGINT DEFAULT 0,
    device_id        VARCHAR(255),
    created_by       BIGINT,
    updated_by       BIGINT,
    created_at       DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at       DATETIME DEFAULT CURRENT_TIMESTAMP,
    deleted_at       DATETIME
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_partner_tenant ON md_partner (tenant_id, is_active);
CREATE INDEX IF NOT EXISTS idx_partner_type ON md_partner (tenant_id, partner_type);
CREATE INDEX IF NOT EXISTS idx_partner_pinyin ON md_partner (tenant_id, pinyin_name);

CREATE TABLE IF NOT EXISTS md_partner_contact (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    partner_id    BIGINT NOT NULL,
    contact_name  VARCHAR(255) NOT NULL,
    phone         VARCHAR(255),
    email         VARCHAR(255),
    position      VARCHAR(255),
    is_default    BIGINT DEFAULT 0,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at    DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_pcontact_partner ON md_partner_contact (partner_id);

CREATE TABLE IF NOT EXISTS md_partner_address (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    partner_id    BIGINT NOT NULL,
    address       TEXT NOT NULL,
    contact_name  VARCHAR(255),
    phone         VARCHAR(255),
    is_default    BIGINT DEFAULT 0,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at    DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_paddress_partner ON md_partner_address (partner_id);

CREATE TABLE IF NOT EXISTS md_warehouse (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    warehouse_code  VARCHAR(191) NOT NULL,
    warehouse_name  VARCHAR(255) NOT NULL,
    address         TEXT,
    is_default      BIGINT DEFAULT 0,
    is_active       BIGINT DEFAULT 1,
    sort_order      BIGINT DEFAULT 0,
    sync_version    BIGINT DEFAULT 0,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_warehouse_code ON md_warehouse (tenant_id, warehouse_code);
CREATE INDEX IF NOT EXISTS idx_warehouse_tenant ON md_warehouse (tenant_id);

CREATE TABLE IF NOT EXISTS md_payment_method (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    method_name   VARCHAR(255) NOT NULL,
    method_code   VARCHAR(255) NOT NULL,
    is_active     BIGINT DEFAULT 1,
    sort_order    BIGINT DEFAULT 0,
    sync_version  BIGINT DEFAULT 0,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_payment_tenant ON md_payment_method (tenant_id);

INSERT IGNORE INTO md_unit (id, tenant_id, unit_name, sort_order) VALUES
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

INSERT IGNORE INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name, is_default, is_active) VALUES
    (1, 1, 'WH001', '主仓', 1, 1);

INSERT IGNORE INTO md_payment_method (id, tenant_id, method_name, method_code, is_active, sort_order) VALUES
    (1, 1, '现金',   'cash',         1, 1),
    (2, 1, '微信',   'wechat',       1, 2),
    (3, 1, '支付宝', 'alipay',       1, 3),
    (4, 1, '银行卡', 'bankcard',     1, 4),
    (5, 1, '储值卡', 'stored_value', 1, 5),
    (6, 1, '云闪付', 'unionpay',     1, 6);
