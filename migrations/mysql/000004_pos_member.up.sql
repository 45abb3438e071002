-- Till: sales and refunds, lines, payments, shifts, held orders. Members: levels, members and journals.

CREATE TABLE IF NOT EXISTS pos_transaction (
    id               BIGINT NOT NULL PRIMARY KEY,
    tenant_id        BIGINT NOT NULL,
    txn_no           VARCHAR(191) NOT NULL,
    store_id         BIGINT,
    warehouse_id     BIGINT,
    cashier_id       BIGINT,
    member_id        BIGINT,
    shift_id         BIGINT,
    txn_type         VARCHAR(255) DEFAULT 'sale',
    total_qty        DOUBLE DEFAULT 0,
    total_amount     DOUBLE DEFAULT 0,
    discount_amount  DOUBLE DEFAULT 0,
    paid_amount      DOUBLE DEFAULT 0,
    points_used      BIGINT DEFAULT 0,
    points_earned    BIGINT DEFAULT 0,
    ref_txn_no       VARCHAR(191),
    remark           TEXT,
    sync_version     BIGINT DEFAULT 0,
    device_id        VARCHAR(255),
    created_at       DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, txn_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_txn_cashier ON pos_transaction (tenant_id, cashier_id, created_at);
CREATE INDEX IF NOT EXISTS idx_txn_member ON pos_transaction (tenant_id, member_id);
CREATE INDEX IF NOT EXISTS idx_txn_shift ON pos_transaction (tenant_id, shift_id);
-- Refunds look up the sale they refund.
CREATE INDEX IF NOT EXISTS idx_txn_ref ON pos_transaction (tenant_id, ref_txn_no);

CREATE TABLE IF NOT EXISTS pos_transaction_line (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    txn_no          VARCHAR(191) NOT NULL,
    line_no         BIGINT NOT NULL,
    product_id      BIGINT NOT NULL,
    product_code    VARCHAR(255),
    product_name    VARCHAR(255),
    barcode         VARCHAR(255),
    spec            VARCHAR(255),
    unit            VARCHAR(255),
    qty             DOUBLE NOT NULL,
    original_price  DOUBLE,
    sell_price      DOUBLE,
    amount          DOUBLE,
    cost_price      DOUBLE,
    discount_rate   BIGINT DEFAULT 1000,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_txn_line ON pos_transaction_line (tenant_id, txn_no);
CREATE INDEX IF NOT EXISTS idx_txn_line_product ON pos_transaction_line (tenant_id, product_id);
-- Till reports over a period group the lines of that period.
CREATE INDEX IF NOT EXISTS idx_txn_line_created ON pos_transaction_line (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS pos_payment (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    txn_no         VARCHAR(191) NOT NULL,
    method_id      BIGINT,
    method_name    VARCHAR(255),
    amount         DOUBLE NOT NULL,
    change_amount  DOUBLE DEFAULT 0,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_payment_txn ON pos_payment (tenant_id, txn_no);
-- Payment-method reports and the dashboard sum the payments of a period.
CREATE INDEX IF NOT EXISTS idx_payment_created ON pos_payment (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS pos_shift (
    id               BIGINT NOT NULL PRIMARY KEY,
    tenant_id        BIGINT NOT NULL,
    shift_no         VARCHAR(191) NOT NULL,
    cashier_id       BIGINT NOT NULL,
    cashier_name     VARCHAR(255),
    store_id         BIGINT,
    start_time       VARCHAR(32) NOT NULL,
    end_time         VARCHAR(32),
    status           BIGINT DEFAULT 0,
    total_sales      DOUBLE DEFAULT 0,
    total_refunds    DOUBLE DEFAULT 0,
    total_txn_count  BIGINT DEFAULT 0,
    cash_expected    DOUBLE DEFAULT 0,
    cash_actual      DOUBLE,
    cash_diff        DOUBLE,
    remark           TEXT,
    sync_version     BIGINT DEFAULT 0,
    device_id        VARCHAR(255),
    created_at       DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, shift_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_shift_cashier ON pos_shift (tenant_id, cashier_id, created_at);
-- The shift list of all cashiers reads newest first.
CREATE INDEX IF NOT EXISTS idx_shift_created ON pos_shift (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS pos_pending_order (
    id          BIGINT NOT NULL PRIMARY KEY,
    tenant_id   BIGINT NOT NULL,
    pending_no  VARCHAR(191) NOT NULL,
    cashier_id  BIGINT,
    member_id   BIGINT,
    cart_data   TEXT NOT NULL,
    remark      TEXT,
    created_at  DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, pending_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_pending_cashier ON pos_pending_order (tenant_id, cashier_id);

CREATE TABLE IF NOT EXISTS mbr_level (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    level_name      VARCHAR(255) NOT NULL,
    min_amount      DOUBLE DEFAULT 0,
    discount_rate   BIGINT DEFAULT 1000,
    points_rate     DOUBLE DEFAULT 1.0,
    auto_upgrade    BIGINT DEFAULT 1,
    auto_downgrade  BIGINT DEFAULT 0,
    sort_order      BIGINT DEFAULT 0,
    sync_version    BIGINT DEFAULT 0,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_level_tenant ON mbr_level (tenant_id);

CREATE TABLE IF NOT EXISTS mbr_member (
    id               BIGINT NOT NULL PRIMARY KEY,
    tenant_id        BIGINT NOT NULL,
    card_no          VARCHAR(191),
    member_name      VARCHAR(255) NOT NULL,
    mobile           VARCHAR(191) NOT NULL,
    gender           BIGINT DEFAULT 0,
    birthday         VARCHAR(255),
    wechat           VARCHAR(255),
    level_id         BIGINT,
    points_balance   BIGINT DEFAULT 0,
    stored_balance   DOUBLE DEFAULT 0,
    total_amount     DOUBLE DEFAULT 0,
    total_count      BIGINT DEFAULT 0,
    last_consume_at  DATETIME,
    tags             VARCHAR(255),
    source           VARCHAR(255) DEFAULT 'manual',
    is_active        BIGINT DEFAULT 1,
    sync_version     BIGINT DEFAULT 0,
    device_id        VARCHAR(255),
    created_by       BIGINT,
    created_at       DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at       DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, mobile),
    UNIQUE (tenant_id, card_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_member_level ON mbr_member (tenant_id, level_id);
CREATE INDEX IF NOT EXISTS idx_member_active ON mbr_member (tenant_id, is_active);

CREATE TABLE IF NOT EXISTS mbr_points_log (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    member_id      BIGINT NOT NULL,
    change_type    VARCHAR(255) NOT NULL,
    change_points  BIGINT NOT NULL,
    before_points  BIGINT,
    after_points   BIGINT,
    ref_no         VARCHAR(191),
    remark         TEXT,
    operator_id    BIGINT,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_points_member ON mbr_points_log (tenant_id, member_id, created_at);
CREATE INDEX IF NOT EXISTS idx_points_ref ON mbr_points_log (ref_no);

CREATE TABLE IF NOT EXISTS mbr_recharge_log (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    member_id       BIGINT NOT NULL,
    change_type     VARCHAR(255) NOT NULL,
    change_amount   DOUBLE NOT NULL,
    bonus_amount    DOUBLE DEFAULT 0,
    before_balance  DOUBLE,
    after_balance   DOUBLE,
    ref_no          VARCHAR(191),
    remark          TEXT,
    operator_id     BIGINT,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_recharge_member ON mbr_recharge_log (tenant_id, member_id, created_at);
CREATE INDEX IF NOT EXISTS idx_recharge_ref ON mbr_recharge_log (ref_no);
-- Recharge reports sum the recharges of a period.
CREATE INDEX IF NOT EXISTS idx_recharge_tenant_created ON mbr_recharge_log (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS mbr_consume_log (
    id               BIGINT NOT NULL PRIMARY KEY,
    tenant_id        BIGINT NOT NULL,
    member_id        BIGINT NOT NULL,
    txn_no           VARCHAR(191),
    doc_no           VARCHAR(255),
    consume_type     VARCHAR(255) NOT NULL,
    consume_amount   DOUBLE NOT NULL,
    points_earned    BIGINT DEFAULT 0,
    points_used      BIGINT DEFAULT 0,
    stored_used      DOUBLE DEFAULT 0,
    product_summary  VARCHAR(255),
    created_at       DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_consume_member ON mbr_consume_log (tenant_id, member_id, created_at);
CREATE INDEX IF NOT EXISTS idx_consume_txn ON mbr_consume_log (txn_no);

INSERT IGNORE INTO mbr_level (id, tenant_id, level_name, min_amount, discount_rate, points_rate, sort_order) VALUES
    (1, 1, '普通会员', 0,     1000, 1.0, 1),
    (2, 1, '银卡会员', 2000,  980,  1.5, 2),
    (3, 1, '金卡会员', 5000,  950,  2.0, 3),
    (4, 1, '钻石会员', 10000, 900,  3.0, 4);
