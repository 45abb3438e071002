-- Finance: receivables and payables with their receipts and payments, cash flow, expenses,
-- settlements and the failure log of the finance event handlers.
-- Numbers are unique per tenant: every tenant numbers its own items from the same daily counters.

CREATE TABLE IF NOT EXISTS fin_receivable (
    id             INTEGER PRIMARY KEY,
    tenant_id      INTEGER NOT NULL,
    receivable_no  TEXT NOT NULL,
    doc_no         TEXT,
    partner_id     INTEGER,
    partner_name   TEXT,
    total_amount   REAL NOT NULL,
    paid_amount    REAL DEFAULT 0,
    balance        REAL DEFAULT 0,
    status         INTEGER DEFAULT 0,
    due_date       TEXT,
    remark         TEXT,
    sync_version   INTEGER DEFAULT 0,
    created_at     TEXT DEFAULT (datetime('now')),
    updated_at     TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_recv_no ON fin_receivable (tenant_id, receivable_no);
CREATE INDEX IF NOT EXISTS idx_fin_recv_tenant ON fin_receivable (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_recv_doc ON fin_receivable (doc_no);
CREATE INDEX IF NOT EXISTS idx_fin_recv_partner ON fin_receivable (tenant_id, partner_id);
CREATE INDEX IF NOT EXISTS idx_fin_recv_created ON fin_receivable (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_payable (
    id             INTEGER PRIMARY KEY,
    tenant_id      INTEGER NOT NULL,
    payable_no     TEXT NOT NULL,
    doc_no         TEXT,
    partner_id     INTEGER,
    partner_name   TEXT,
    total_amount   REAL NOT NULL,
    paid_amount    REAL DEFAULT 0,
    balance        REAL DEFAULT 0,
    status         INTEGER DEFAULT 0,
    due_date       TEXT,
    remark         TEXT,
    sync_version   INTEGER DEFAULT 0,
    created_at     TEXT DEFAULT (datetime('now')),
    updated_at     TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_pay_no ON fin_payable (tenant_id, payable_no);
CREATE INDEX IF NOT EXISTS idx_fin_pay_tenant ON fin_payable (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_pay_doc ON fin_payable (doc_no);
CREATE INDEX IF NOT EXISTS idx_fin_pay_partner ON fin_payable (tenant_id, partner_id);
CREATE INDEX IF NOT EXISTS idx_fin_pay_created ON fin_payable (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_receipt (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    receipt_no      TEXT NOT NULL,
    partner_id      INTEGER,
    partner_name    TEXT,
    total_amount    REAL NOT NULL,
    payment_method  TEXT,
    operator_id     INTEGER,
    remark          TEXT,
    sync_version    INTEGER DEFAULT 0,
    created_at      TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_receipt_no ON fin_receipt (tenant_id, receipt_no);
CREATE INDEX IF NOT EXISTS idx_fin_receipt_tenant ON fin_receipt (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_receipt_created ON fin_receipt (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_receipt_line (
    id             INTEGER PRIMARY KEY,
    tenant_id      INTEGER NOT NULL,
    receipt_no     TEXT NOT NULL,
    receivable_id  INTEGER NOT NULL,
    receivable_no  TEXT,
    amount         REAL NOT NULL,
    created_at     TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_fin_rcptln_receipt ON fin_receipt_line (receipt_no);
CREATE INDEX IF NOT EXISTS idx_fin_rcptln_recv ON fin_receipt_line (receivable_id);

CREATE TABLE IF NOT EXISTS fin_payment (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    payment_no      TEXT NOT NULL,
    partner_id      INTEGER,
    partner_name    TEXT,
    total_amount    REAL NOT NULL,
    payment_method  TEXT,
    operator_id     INTEGER,
    remark          TEXT,
    sync_version    INTEGER DEFAULT 0,
    created_at      TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_payment_no ON fin_payment (tenant_id, payment_no);
CREATE INDEX IF NOT EXISTS idx_fin_payment_tenant ON fin_payment (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_payment_created ON fin_payment (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_payment_line (
    id           INTEGER PRIMARY KEY,
    tenant_id    INTEGER NOT NULL,
    payment_no   TEXT NOT NULL,
    payable_id   INTEGER NOT NULL,
    payable_no   TEXT,
    amount       REAL NOT NULL,
    created_at   TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_fin_pmtln_payment ON fin_payment_line (payment_no);
CREATE INDEX IF NOT EXISTS idx_fin_pmtln_pay ON fin_payment_line (payable_id);

CREATE TABLE IF NOT EXISTS fin_cashflow (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    flow_no         TEXT NOT NULL,
    flow_type       TEXT NOT NULL,
    category        TEXT,
    amount          REAL NOT NULL,
    payment_method  TEXT,
    ref_no          TEXT,
    partner_id      INTEGER,
    partner_name    TEXT,
    operator_id     INTEGER,
    remark          TEXT,
    flow_date       TEXT,
    sync_version    INTEGER DEFAULT 0,
    created_at      TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_cf_no ON fin_cashflow (tenant_id, flow_no);
CREATE INDEX IF NOT EXISTS idx_fin_cf_tenant ON fin_cashflow (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_cf_date ON fin_cashflow (tenant_id, flow_date);
CREATE INDEX IF NOT EXISTS idx_fin_cf_ref ON fin_cashflow (ref_no);
CREATE INDEX IF NOT EXISTS idx_fin_cf_created ON fin_cashflow (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_expense (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    expense_no      TEXT NOT NULL,
    category        TEXT NOT NULL,
    amount          REAL NOT NULL,
    payment_method  TEXT,
    expense_date    TEXT,
    operator_id     INTEGER,
    remark          TEXT,
    sync_version    INTEGER DEFAULT 0,
    created_at      TEXT DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_exp_no ON fin_expense (tenant_id, expense_no);
CREATE INDEX IF NOT EXISTS idx_fin_exp_tenant ON fin_expense (tenant_id);
CREATE INDEX IF NOT EXISTS idx_fin_exp_date ON fin_expense (tenant_id, expense_date);
CREATE INDEX IF NOT EXISTS idx_fin_exp_created ON fin_expense (tenant_id, created_at);

CREATE TABLE IF NOT EXISTS fin_settlement (
    id                INTEGER PRIMARY KEY,
    tenant_id         INTEGER NOT NULL,
    period_type       TEXT NOT NULL,
    period_key        TEXT NOT NULL,
    total_income      REAL DEFAULT 0,
    total_expense     REAL DEFAULT 0,
    total_receivable  REAL DEFAULT 0,
    total_payable     REAL DEFAULT 0,
    net_cashflow      REAL DEFAULT 0,
    status            INTEGER DEFAULT 0,
    settled_by        INTEGER,
    settled_at        TEXT,
    sync_version      INTEGER DEFAULT 0,
    created_at        TEXT DEFAULT (datetime('now')),
    UNIQUE (tenant_id, period_type, period_key)
);

CREATE TABLE IF NOT EXISTS fin_event_fail_log (
    id           INTEGER PRIMARY KEY,
    tenant_id    INTEGER NOT NULL,
    event_type   TEXT,
    event_data   TEXT,
    error_msg    TEXT,
    retry_count  INTEGER DEFAULT 0,
    status       INTEGER DEFAULT 0,
    created_at   TEXT DEFAULT (datetime('now')),
    updated_at   TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_fin_efl_status ON fin_event_fail_log (tenant_id, status);
