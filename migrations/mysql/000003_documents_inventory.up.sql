-- Business documents, their number counters, stock, the stock ledger, count sheets and price changes.

CREATE TABLE IF NOT EXISTS biz_doc_sequence (
    id           BIGINT NOT NULL PRIMARY KEY,
    tenant_id    BIGINT NOT NULL,
    doc_type     VARCHAR(191) NOT NULL,
    date_key     VARCHAR(191) NOT NULL,
    device_id    VARCHAR(191) NOT NULL DEFAULT '0001',
    current_seq  BIGINT DEFAULT 0,
    UNIQUE (tenant_id, doc_type, date_key, device_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE TABLE IF NOT EXISTS biz_doc_header (
    id                     BIGINT NOT NULL PRIMARY KEY,
    tenant_id              BIGINT NOT NULL,
    doc_no                 VARCHAR(191) NOT NULL,
    doc_type               VARCHAR(191) NOT NULL,
    doc_date               VARCHAR(32) NOT NULL,
    doc_time               VARCHAR(32),
    partner_id             BIGINT,
    partner_name           VARCHAR(255),
    warehouse_id           BIGINT,
    warehouse_name         VARCHAR(255),
    target_warehouse_id    BIGINT,
    target_warehouse_name  VARCHAR(255),
    ref_doc_no             VARCHAR(255),
    operator_id            BIGINT,
    operator_name          VARCHAR(255),
    total_qty              DOUBLE DEFAULT 0,
    total_amount           DOUBLE DEFAULT 0,
    discount_amount        DOUBLE DEFAULT 0,
    paid_amount            DOUBLE DEFAULT 0,
    status                 BIGINT DEFAULT 0,
    audit_user_id          BIGINT,
    audit_time             VARCHAR(32),
    void_reason            VARCHAR(255),
    remark                 TEXT,
    sync_version           BIGINT DEFAULT 0,
    sync_status            BIGINT DEFAULT 0,
    device_id              VARCHAR(191),
    created_by             BIGINT,
    updated_by             BIGINT,
    created_at             DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at             DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_doc_no ON biz_doc_header (tenant_id, doc_no);
CREATE INDEX IF NOT EXISTS idx_doc_type ON biz_doc_header (tenant_id, doc_type, status);
CREATE INDEX IF NOT EXISTS idx_doc_partner ON biz_doc_header (tenant_id, partner_id);
CREATE INDEX IF NOT EXISTS idx_doc_date ON biz_doc_header (tenant_id, doc_date);
-- Reports and the dashboard select audited documents of a type over a date range.
CREATE INDEX IF NOT EXISTS idx_doc_type_status_date ON biz_doc_header (tenant_id, doc_type, status, doc_date);
-- The document list reads newest first.
CREATE INDEX IF NOT EXISTS idx_doc_created ON biz_doc_header (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS biz_doc_line (
    id               BIGINT NOT NULL PRIMARY KEY,
    tenant_id        BIGINT NOT NULL,
    doc_no           VARCHAR(191) NOT NULL,
    line_no          BIGINT NOT NULL,
    product_id       BIGINT NOT NULL,
    product_code     VARCHAR(255),
    product_name     VARCHAR(255),
    spec             VARCHAR(255),
    unit             VARCHAR(255),
    barcode          VARCHAR(255),
    qty              DOUBLE NOT NULL,
    price            DOUBLE,
    amount           DOUBLE,
    cost_price       DOUBLE,
    discount_rate    BIGINT DEFAULT 1000,
    discount_amount  DOUBLE DEFAULT 0,
    remark           TEXT,
    batch_no         VARCHAR(255),
    expire_date      VARCHAR(32),
    sync_version     BIGINT DEFAULT 0,
    created_at       DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_line_doc_no ON biz_doc_line (tenant_id, doc_no);
CREATE INDEX IF NOT EXISTS idx_line_product ON biz_doc_line (tenant_id, product_id);

CREATE TABLE IF NOT EXISTS inv_stock (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    warehouse_id  BIGINT NOT NULL,
    product_id    BIGINT NOT NULL,
    qty           DOUBLE DEFAULT 0,
    cost_amount   DOUBLE DEFAULT 0,
    avg_cost      DOUBLE DEFAULT 0,
    updated_at    DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, warehouse_id, product_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_stock_product ON inv_stock (tenant_id, product_id);

CREATE TABLE IF NOT EXISTS inv_stock_log (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    warehouse_id  BIGINT NOT NULL,
    product_id    BIGINT NOT NULL,
    doc_no        VARCHAR(191) NOT NULL,
    biz_type      VARCHAR(255) NOT NULL,
    direction     BIGINT NOT NULL,
    qty           DOUBLE NOT NULL,
    cost_price    DOUBLE,
    before_qty    DOUBLE,
    after_qty     DOUBLE,
    remark        TEXT,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_log_doc_no ON inv_stock_log (doc_no);
CREATE INDEX IF NOT EXISTS idx_log_product ON inv_stock_log (tenant_id, warehouse_id, product_id);
CREATE INDEX IF NOT EXISTS idx_log_created ON inv_stock_log (tenant_id, created_at);
-- Ledger reads by document are tenant-scoped.
CREATE INDEX IF NOT EXISTS idx_log_tenant_doc ON inv_stock_log (tenant_id, doc_no);

CREATE TABLE IF NOT EXISTS inv_count_header (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    count_no        VARCHAR(191) NOT NULL,
    warehouse_id    BIGINT NOT NULL,
    warehouse_name  VARCHAR(255),
    status          BIGINT DEFAULT 0,
    operator_id     BIGINT,
    operator_name   VARCHAR(255),
    remark          TEXT,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_count_no ON inv_count_header (tenant_id, count_no);

CREATE TABLE IF NOT EXISTS inv_count_line (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    count_no      VARCHAR(191) NOT NULL,
    product_id    BIGINT NOT NULL,
    product_code  VARCHAR(255),
    product_name  VARCHAR(255),
    system_qty    DOUBLE,
    actual_qty    DOUBLE,
    diff_qty      DOUBLE,
    remark        TEXT,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_count_line_no ON inv_count_line (tenant_id, count_no);

CREATE TABLE IF NOT EXISTS inv_price_change (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    doc_no         VARCHAR(191),
    product_id     BIGINT NOT NULL,
    product_code   VARCHAR(255),
    product_name   VARCHAR(255),
    old_price      DOUBLE,
    new_price      DOUBLE,
    price_field    VARCHAR(255),
    operator_id    BIGINT,
    operator_name  VARCHAR(255),
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_pc_product ON inv_price_change (tenant_id, product_id);
CREATE INDEX IF NOT EXISTS idx_pc_created ON inv_price_change (tenant_id, created_at);
