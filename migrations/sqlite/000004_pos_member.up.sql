-- Till: sales and refunds, lines, payments, shifts, held orders. Members: levels, members and journals.

CREATE TABLE IF NOT EXISTS pos_transaction (
    id               INTEGER PRIMARY KEY,
    tenant_id        INTEGER NOT NULL,
    txn_no           TEXT NOT NULL,
    store_id         INTEGER,
    warehouse_id     INTEGER,
    cashier_id       INTEGER,
    member_id        INTEGER,
    shift_id         INTEGER,
    txn_type         TEXT DEFAULT 'sale',
    total_qty        REAL DEFAULT 0,
    total_amount     REAL DEFAULT 0,
    discount_amount  REAL DEFAULT 0,
    paid_amount      REAL DEFAULT 0,
    points_used      INTEGER DEFAULT 0,
    points_earned    INTEGER DEFAULT 0,
    ref_txn_no       TEXT,
    remark           TEXT,
    sync_version     INTEGER DEFAULT 0,
    device_id        TEXT,
    created_at       TEXT DEFAULT (datetime('now')),
    UNIQUE (tenant_id, txn_no)
);

CREATE INDEX IF NOT EXISTS idx_txn_cashier ON pos_transaction (tenant_id, cashier_id, created_at);
CREATE INDEX IF NOT EXISTS idx_txn_member ON pos_transaction (tenant_id, member_id);
CREATE INDEX IF NOT EXISTS idx_txn_shift ON pos_transaction (tenant_id, shift_id);
-- Refunds look up the sale they refund.
CREATE INDEX IF NOT EXISTS idx_txn_ref ON pos_transaction (tenant_id, ref_txn_no);

CREATE TABLE IF NOT EXISTS pos_transaction_line (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    txn_no          TEXT NOT NULL,
    line_no         INTEGER NOT NULL,
    product_id      INTEGER NOT NULL,
    product_code    TEXT,
    product_name    TEXT,
    barcode         TEXT,
    spec            TEXT,
    unit            TEXT,
    qty             REAL NOT NULL,
    original_price  REAL,
    sell_price      REAL,
    amount          REAL,
    cost_price      REAL,
    discount_rate   INTEGER DEFAULT 1000,
    created_at      TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_txn_line ON pos_transaction_line (tenant_id, txn_no);
CREATE INDEX IF NOT EXISTS idx_txn_line_product ON pos_transaction_line (tenant_id, product_id);
-- Till reports over a period group the lines of that period.
CREATE INDEX IF NOT EXISTS idx_txn_line_created ON pos_transaction_line (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS pos_payment (
    id             INTEGER PRIMARY KEY,
    tenant_id      INTEGER NOT NULL,
    txn_no         TEXT NOT NULL,
    method_id      INTEGER,
    method_name    TEXT,
    amount         REAL NOT NULL,
    change_amount  REAL DEFAULT 0,
    created_at     TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_payment_txn ON pos_payment (tenant_id, txn_no);
-- Payment-method reports and the dashboard sum the payments of a period.
CREATE INDEX IF NOT EXISTS idx_payment_created ON pos_payment (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS pos_shift (
    id               INTEGER PRIMARY KEY,
    tenant_id        INTEGER NOT NULL,
    shift_no         TEXT NOT NULL,
    cashier_id       INTEGER NOT NULL,
    cashier_name     TEXT,
    store_id         INTEGER,
    start_time       TEXT NOT NULL,
    end_time         TEXT,
    status           INTEGER DEFAULT 0,
    total_sales      REAL DEFAULT 0,
    total_refunds    REAL DEFAULT 0,
    total_txn_count  INTEGER DEFAULT 0,
    cash_expected    REAL DEFAULT 0,
    cash_actual      REAL,
    cash_diff        REAL,
    remark           TEXT,
    sync_version     INTEGER DEFAULT 0,
    device_id        TEXT,
    created_at       TEXT DEFAULT (datetime('now')),
    UNIQUE (tenant_id, shift_no)
);

CREATE INDEX IF NOT EXISTS idx_shift_cashier ON pos_shift (tenant_id, cashier_id, created_at);
-- The shift list of all cashiers reads newest first.
CREATE INDEX IF NOT EXISTS idx_shift_created ON pos_shift (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS pos_pending_order (
    id          INTEGER PRIMARY KEY,
    tenant_id   INTEGER NOT NULL,
    pending_no  TEXT NOT NULL,
    cashier_id  INTEGER,
    member_id   INTEGER,
    cart_data   TEXT NOT NULL,
    remark      TEXT,
    created_at  TEXT DEFAULT (datetime('now')),
    UNIQUE (tenant_id, pending_no)
);

CREATE INDEX IF NOT EXISTS idx_pending_cashier ON pos_pending_order (tenant_id, cashier_id);

CREATE TABLE IF NOT EXISTS mbr_level (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    level_name      TEXT NOT NULL,
    min_amount      REAL DEFAULT 0,
    discount_rate   INTEGER DEFAULT 1000,
    points_rate     REAL DEFAULT 1.0,
    auto_upgrade    INTEGER DEFAULT 1,
    auto_downgrade  INTEGER DEFAULT 0,
    sort_order      INTEGER DEFAULT 0,
    sync_version    INTEGER DEFAULT 0,
    created_at      TEXT DEFAULT (datetime('now')),
    updated_at      TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_level_tenant ON mbr_level (tenant_id);

CREATE TABLE IF NOT EXISTS mbr_member (
    id               INTEGER PRIMARY KEY,
    tenant_id        INTEGER NOT NULL,
    card_no          TEXT,
    member_name      TEXT NOT NULL,
    mobile           TEXT NOT NULL,
    gender           INTEGER DEFAULT 0,
    birthday         TEXT,
    wechat           TEXT,
    level_id         INTEGER,
    points_balance   INTEGER DEFAULT 0,
    stored_balance   REAL DEFAULT 0,
    total_amount     REAL DEFAULT 0,
    total_count      INTEGER DEFAULT 0,
    last_consume_at  TEXT,
    tags             TEXT,
    source           TEXT DEFAULT 'manual',
    is_active        INTEGER DEFAULT 1,
    sync_version     INTEGER DEFAULT 0,
    device_id        TEXT,
    created_by       INTEGER,
    created_at       TEXT DEFAULT (datetime('now')),
    updated_at       TEXT DEFAULT (datetime('now')),
    UNIQUE (tenant_id, mobile),
    UNIQUE (tenant_id, card_no)
);

CREATE INDEX IF NOT EXISTS idx_member_level ON mbr_member (tenant_id, level_id);
CREATE INDEX IF NOT EXISTS idx_member_active ON mbr_member (tenant_id, is_active);

CREATE TABLE IF NOT EXISTS mbr_points_log (
    id             INTEGER PRIMARY KEY,
    tenant_id      INTEGER NOT NULL,
    member_id      INTEGER NOT NULL,
    change_type    TEXT NOT NULL,
    change_points  INTEGER NOT NULL,
    before_points  INTEGER,
    after_points   INTEGER,
    ref_no         TEXT,
    remark         TEXT,
    operator_id    INTEGER,
    created_at     TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_points_member ON mbr_points_log (tenant_id, member_id, created_at);
CREATE INDEX IF NOT EXISTS idx_points_ref ON mbr_points_log (ref_no);

CREATE TABLE IF NOT EXISTS mbr_recharge_log (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    member_id       INTEGER NOT NULL,
    change_type     TEXT NOT NULL,
    change_amount   REAL NOT NULL,
    bonus_amount    REAL DEFAULT 0,
    before_balance  REAL,
    after_balance   REAL,
    ref_no          TEXT,
    remark          TEXT,
    operator_id     INTEGER,
    created_at      TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_recharge_member ON mbr_recharge_log (tenant_id, member_id, created_at);
CREATE INDEX IF NOT EXISTS idx_recharge_ref ON mbr_recharge_log (ref_no);
-- Recharge reports sum the recharges of a period.
CREATE INDEX IF NOT EXISTS idx_recharge_tenant_created ON mbr_recharge_log (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS mbr_consume_log (
    id               INTEGER PRIMARY KEY,
    tenant_id        INTEGER NOT NULL,
    member_id        INTEGER NOT NULL,
    txn_no           TEXT,
    doc_no           TEXT,
    consume_type     TEXT NOT NULL,
    consume_amount   REAL NOT NULL,
    points_earned    INTEGER DEFAULT 0,
    points_used      INTEGER DEFAULT 0,
    stored_used      REAL DEFAULT 0,
    product_summary  TEXT,
    created_at       TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_consume_member ON mbr_consume_log (tenant_id, member_id, created_at);
CREATE INDEX IF NOT EXISTS idx_consume_txn ON mbr_consume_log (txn_no);

INSERT OR IGNORE INTO mbr_level (id, tenant_id, level_name, min_amount, discount_rate, points_rate, sort_order) VALUES
    (1, 1, '普通会员', 0,     1000, 1.0, 1),
    (2, 1, '银卡会员', 2000,  980,  1.5, 2),
    (3, 1, '金卡会员', 5000,  950,  2.0, 3),
    (4, 1, '钻石会员', 10000, 900,  3.0, 4);
