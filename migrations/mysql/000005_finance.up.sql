-- Finance: receivables and payables with their receipts and payments, cash flow, expenses,
-- settlements and the failure log of the finance event handlers.
-- Numbers are unique per tenant: every tenant numbers its own items from the same daily counters.

CREATE TABLE IF NOT EXISTS fin_receivable (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    receivable_no  VARCHAR(191) NOT NULL,
    doc_no         VARCHAR(191),
    partner_id     BIGINT,
    partner_name   VARCHAR(255),
    total_amount   DOUBLE NOT NULL,
    paid_amount    DOUBLE DEFAULT 0,
    balance        DOUBLE DEFAULT 0,
    status         BIGINT DEFAULT 0,
    due_date       VARCHAR(32),
    remark         TEXT,
    sync_version   BIGINT DEFAULT 0,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at     DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_recv_no ON fin_receivable (tenant_id, receivable_no);
CREATE INDEX IF NOT EXISTS idx_fin_recv_tenant ON fin_receivable (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_recv_doc ON fin_receivable (doc_no);
CREATE INDEX IF NOT EXISTS idx_fin_recv_partner ON fin_receivable (tenant_id, partner_id);
CREATE INDEX IF NOT EXISTS idx_fin_recv_created ON fin_receivable (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_payable (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    payable_no     VARCHAR(191) NOT NULL,
    doc_no         VARCHAR(191),
    partner_id     BIGINT,
    partner_name   VARCHAR(255),
    total_amount   DOUBLE NOT NULL,
    paid_amount    DOUBLE DEFAULT 0,
    balance        DOUBLE DEFAULT 0,
    status         BIGINT DEFAULT 0,
    due_date       VARCHAR(32),
    remark         TEXT,
    sync_version   BIGINT DEFAULT 0,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at     DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_pay_no ON fin_payable (tenant_id, payable_no);
CREATE INDEX IF NOT EXISTS idx_fin_pay_tenant ON fin_payable (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_pay_doc ON fin_payable (doc_no);
CREATE INDEX IF NOT EXISTS idx_fin_pay_partner ON fin_payable (tenant_id, partner_id);
CREATE INDEX IF NOT EXISTS idx_fin_pay_created ON fin_payable (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_receipt (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    receipt_no      VARCHAR(191) NOT NULL,
    partner_id      BIGINT,
    partner_name    VARCHAR(255),
    total_amount    DOUBLE NOT NULL,
    payment_method  VARCHAR(255),
    operator_id     BIGINT,
    remark          TEXT,
    sync_version    BIGINT DEFAULT 0,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_receipt_no ON fin_receipt (tenant_id, receipt_no);
CREATE INDEX IF NOT EXISTS idx_fin_receipt_tenant ON fin_receipt (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_receipt_created ON fin_receipt (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_receipt_line (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    receipt_no     VARCHAR(191) NOT NULL,
    receivable_id  BIGINT NOT NULL,
    receivable_no  VARCHAR(191),
    amount         DOUBLE NOT NULL,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_fin_rcptln_receipt ON fin_receipt_line (receipt_no);
CREATE INDEX IF NOT EXISTS idx_fin_rcptln_recv ON fin_receipt_line (receivable_id);

CREATE TABLE IF NOT EXISTS fin_payment (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    payment_no      VARCHAR(191) NOT NULL,
    partner_id      BIGINT,
    partner_name    VARCHAR(255),
    total_amount    DOUBLE NOT NULL,
    payment_method  VARCHAR(255),
    operator_id     BIGINT,
    remark          TEXT,
    sync_version    BIGINT DEFAULT 0,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_payment_no ON fin_payment (tenant_id, payment_no);
CREATE INDEX IF NOT EXISTS idx_fin_payment_tenant ON fin_payment (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_payment_created ON fin_payment (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_payment_line (
    id           BIGINT NOT NULL PRIMARY KEY,
    tenant_id    BIGINT NOT NULL,
    payment_no   VARCHAR(191) NOT NULL,
    payable_id   BIGINT NOT NULL,
    payable_no   VARCHAR(191),
    amount       DOUBLE NOT NULL,
    created_at   DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_fin_pmtln_payment ON fin_payment_line (payment_no);
CREATE INDEX IF NOT EXISTS idx_fin_pmtln_pay ON fin_payment_line (payable_id);

CREATE TABLE IF NOT EXISTS fin_cashflow (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    flow_no         VARCHAR(191) NOT NULL,
    flow_type       VARCHAR(255) NOT NULL,
    category        VARCHAR(255),
    amount          DOUBLE NOT NULL,
    payment_method  VARCHAR(255),
    ref_no          VARCHAR(191),
    partner_id      BIGINT,
    partner_name    VARCHAR(255),
    operator_id     BIGINT,
    remark          TEXT,
    flow_date       VARCHAR(32),
    sync_version    BIGINT DEFAULT 0,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_cf_no ON fin_cashflow (tenant_id, flow_no);
CREATE INDEX IF NOT EXISTS idx_fin_cf_tenant ON fin_cashflow (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_cf_date ON fin_cashflow (tenant_id, flow_date);
CREATE INDEX IF NOT EXISTS idx_fin_cf_ref ON fin_cashflow (ref_no);
CREATE INDEX IF NOT EXISTS idx_fin_cf_created ON fin_cashflow (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_expense (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    expense_no      VARCHAR(191) NOT NULL,
    category        VARCHAR(255) NOT NULL,
    amount          DOUBLE NOT NULL,
    payment_method  VARCHAR(255),
    expense_date    VARCHAR(32),
    operator_id     BIGINT,
    remark          TEXT,
    sync_version    BIGINT DEFAULT 0,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_exp_no ON fin_expense (tenant_id, expense_no);
CREATE INDEX IF NOT EXISTS idx_fin_exp_tenant ON fin_expense (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_exp_date ON fin_expense (tenant_id, expense_date);
CREATE INDEX IF NOT EXISTS idx_fin_exp_created ON fin_expense (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_settlement (
    id                BIGINT NOT NULL PRIMARY KEY,
    tenant_id         BIGINT NOT NULL,
    period_type       VARCHAR(191) NOT NULL,
    period_key        VARCHAR(191) NOT NULL,
    total_income      DOUBLE DEFAULT 0,
    total_expense     DOUBLE DEFAULT 0,
    total_receivable  DOUBLE DEFAULT 0,
    total_payable     DOUBLE DEFAULT 0,
    net_cashflow      DOUBLE DEFAULT 0,
    status            BIGINT DEFAULT 0,
    settled_by        BIGINT,
    settled_at        DATETIME,
    sync_version      BIGINT DEFAULT 0,
    created_at        DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, period_type, period_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE TABLE IF NOT EXISTS fin_event_fail_log (
    id           BIGINT NOT NULL PRIMARY KEY,
    tenant_id    BIGINT NOT NULL,
    event_type   VARCHAR(255),
    event_data   TEXT,
    error_msg    VARCHAR(255),
    retry_count  BIGINT DEFAULT 0,
    status       BIGINT DEFAULT 0,
    created_at   DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at   DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_fin_efl_status ON fin_event_fail_log (tenant_id, status);
