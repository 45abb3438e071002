-- Business documents, their number counters, stock, the stock ledger, count sheets and price changes.

CREATE TABLE IF NOT EXISTS biz_doc_sequence (
    id           INTEGER PRIMARY KEY,
    tenant_id    INTEGER NOT NULL,
    doc_type     TEXT NOT NULL,
    date_key     TEXT NOT NULL,
    device_id    TEXT NOT NULL DEFAULT '0001',
    current_seq  INTEGER DEFAULT 0,
    UNIQUE (tenant_id, doc_type, date_key, device_id)
);

CREATE TABLE IF NOT EXISTS biz_doc_header (
    id                     INTEGER PRIMARY KEY,
    tenant_id              INTEGER NOT NULL,
    doc_no                 TEXT NOT NULL,
    doc_type               TEXT NOT NULL,
    doc_date               TEXT NOT NULL,
    doc_time               TEXT,
    partner_id             INTEGER,
    partner_name           TEXT,
    warehouse_id           INTEGER,
    warehouse_name         TEXT,
    target_warehouse_id    INTEGER,
    target_warehouse_name  TEXT,
    ref_doc_no             TEXT,
    operator_id            INTEGER,
    operator_name          TEXT,
    total_qty              REAL DEFAULT 0,
    total_amount           REAL DEFAULT 0,
    discount_amount        REAL DEFAULT 0,
    paid_amount            REAL DEFAULT 0,
    status                 INTEGER DEFAULT 0,
    audit_user_id          INTEGER,
    audit_time             TEXT,
    void_reason            TEXT,
    remark                 TEXT,
    sync_version           INTEGER DEFAULT 0,
    sync_status            INTEGER DEFAULT 0,
    device_id              TEXT,
    created_by             INTEGER,
    updated_by             INTEGER,
    created_at             TEXT DEFAULT (datetime('now')),
    updated_at             TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_doc_no ON biz_doc_header (tenant_id, doc_no);
CREATE INDEX IF NOT EXISTS idx_doc_type ON biz_doc_header (tenant_id, doc_type, status);
CREATE INDEX IF NOT EXISTS idx_doc_partner ON biz_doc_header (tenant_id, partner_id);
CREATE INDEX IF NOT EXISTS idx_doc_date ON biz_doc_header (tenant_id, doc_date);
-- Reports and the dashboard select audited documents of a type over a date range.
CREATE INDEX IF NOT EXISTS idx_doc_type_status_date ON biz_doc_header (tenant_id, doc_type, status, doc_date);
-- The document list reads newest first.
CREATE INDEX IF NOT EXISTS idx_doc_created ON biz_doc_header (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS biz_doc_line (
    id               INTEGER PRIMARY KEY,
    tenant_id        INTEGER NOT NULL,
    doc_no           TEXT NOT NULL,
    line_no          INTEGER NOT NULL,
    product_id       INTEGER NOT NULL,
    product_code     TEXT,
    product_name     TEXT,
    spec             TEXT,
    unit             TEXT,
    barcode          TEXT,
    qty              REAL NOT NULL,
    price            REAL,
    amount           REAL,
    cost_price       REAL,
    discount_rate    INTEGER DEFAULT 1000,
    discount_amount  REAL DEFAULT 0,
    remark           TEXT,
    batch_no         TEXT,
    expire_date      TEXT,
    sync_version     INTEGER DEFAULT 0,
    created_at       TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_line_doc_no ON biz_doc_line (tenant_id, doc_no);
CREATE INDEX IF NOT EXISTS idx_line_product ON biz_doc_line (tenant_id, product_id);

CREATE TABLE IF NOT EXISTS inv_stock (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    warehouse_id  INTEGER NOT NULL,
    product_id    INTEGER NOT NULL,
    qty           REAL DEFAULT 0,
    cost_amount   REAL DEFAULT 0,
    avg_cost      REAL DEFAULT 0,
    updated_at    TEXT DEFAULT (datetime('now')),
    UNIQUE (tenant_id, warehouse_id, product_id)
);

CREATE INDEX IF NOT EXISTS idx_stock_product ON inv_stock (tenant_id, product_id);

CREATE TABLE IF NOT EXISTS inv_stock_log (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    warehouse_id  INTEGER NOT NULL,
    product_id    INTEGER NOT NULL,
    doc_no        TEXT NOT NULL,
    biz_type      TEXT NOT NULL,
    direction     INTEGER NOT NULL,
    qty           REAL NOT NULL,
    cost_price    REAL,
    before_qty    REAL,
    after_qty     REAL,
    remark        TEXT,
    created_at    TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_log_doc_no ON inv_stock_log (doc_no);
CREATE INDEX IF NOT EXISTS idx_log_product ON inv_stock_log (tenant_id, warehouse_id, product_id);
CREATE INDEX IF NOT EXISTS idx_log_created ON inv_stock_log (tenant_id, created_at);
-- Ledger reads by document are tenant-scoped.
CREATE INDEX IF NOT EXISTS idx_log_tenant_doc ON inv_stock_log (tenant_id, doc_no);

CREATE TABLE IF NOT EXISTS inv_count_header (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    count_no        TEXT NOT NULL,
    warehouse_id    INTEGER NOT NULL,
    warehouse_name  TEXT,
    status          INTEGER DEFAULT 0,
    operator_id     INTEGER,
    operator_name   TEXT,
    remark          TEXT,
    created_at      TEXT DEFAULT (datetime('now')),
    updated_at      TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_count_no ON inv_count_header (tenant_id, count_no);

CREATE TABLE IF NOT EXISTS inv_count_line (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL,
    count_no      TEXT NOT NULL,
    product_id    INTEGER NOT NULL,
    product_code  TEXT,
    product_name  TEXT,
    system_qty    REAL,
    actual_qty    REAL,
    diff_qty      REAL,
    remark        TEXT,
    created_at    TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_count_line_no ON inv_count_line (tenant_id, count_no);

CREATE TABLE IF NOT EXISTS inv_price_change (
    id             INTEGER PRIMARY KEY,
    tenant_id      INTEGER NOT NULL,
    doc_no         TEXT,
    product_id     INTEGER NOT NULL,
    product_code   TEXT,
    product_name   TEXT,
    old_price      REAL,
    new_price      REAL,
    price_field    TEXT,
    operator_id    INTEGER,
    operator_name  TEXT,
    created_at     TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_pc_product ON inv_price_change (tenant_id, product_id);
CREATE INDEX IF NOT EXISTS idx_pc_created ON inv_price_change (tenant_id, created_at);
