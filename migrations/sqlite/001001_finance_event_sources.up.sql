-- The ledger rows the finance handlers book carry the outbox event they come from, under a unique key:
-- an event can book its rows only once, whatever the dispatchers of several servers do (a second
-- booking fails on the key and counts as already done). Rows entered by people keep NULL.
ALTER TABLE fin_receivable ADD COLUMN source_event_id INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_receivable_event ON fin_receivable (source_event_id);
ALTER TABLE fin_payable ADD COLUMN source_event_id INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_payable_event ON fin_payable (source_event_id);
-- A till sale books one cash-flow row per payment: the payment's place in the event tells them apart.
ALTER TABLE fin_cashflow ADD COLUMN source_event_id INTEGER;
ALTER TABLE fin_cashflow ADD COLUMN source_line INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_cashflow_event ON fin_cashflow (source_event_id, source_line);
-- What a return took off each open receivable or payable, one row per event and item.
CREATE TABLE IF NOT EXISTS fin_event_reduction (
    id              INTEGER PRIMARY KEY,
    tenant_id       INTEGER NOT NULL,
    source_event_id INTEGER NOT NULL,
    item_type       TEXT NOT NULL,
    item_id         INTEGER NOT NULL,
    item_no         TEXT NOT NULL,
    amount          REAL NOT NULL,
    created_at      TEXT DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_event_reduction ON fin_event_reduction (source_event_id, item_type, item_id);
CREATE INDEX IF NOT EXISTS idx_fin_event_reduction_item ON fin_event_reduction (tenant_id, item_type, item_id);
