-- The ledger rows the finance handlers book carry the outbox event they come from, under a unique key:
-- an event can book its rows only once, whatever the dispatchers of several servers do (a second
-- booking fails on the key and counts as already done). Rows entered by people keep NULL.
ALTER TABLE fin_receivable ADD COLUMN source_event_id BIGINT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_receivable_event ON fin_receivable (source_event_id);
ALTER TABLE fin_payable ADD COLUMN source_event_id BIGINT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_payable_event ON fin_payable (source_event_id);
-- A till sale books one cash-flow row per payment: the payment's place in the event tells them apart.
ALTER TABLE fin_cashflow ADD COLUMN source_event_id BIGINT NULL;
ALTER TABLE fin_cashflow ADD COLUMN source_line INT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_cashflow_event ON fin_cashflow (source_event_id, source_line);
-- What a return took off each open receivable or payable, one row per event and item.
CREATE TABLE IF NOT EXISTS fin_event_reduction (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_id       BIGINT NOT NULL,
    source_event_id BIGINT NOT NULL,
    item_type       VARCHAR(16) NOT NULL,
    item_id         BIGINT NOT NULL,
    item_no         VARCHAR(191) NOT NULL,
    amount          DOUBLE NOT NULL,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
CREATE UNIQUE INDEX IF NOT EXISTS uk_fin_event_reduction ON fin_event_reduction (source_event_id, item_type, item_id);
CREATE INDEX IF NOT EXISTS idx_fin_event_reduction_item ON fin_event_reduction (tenant_id, item_type, item_id);
