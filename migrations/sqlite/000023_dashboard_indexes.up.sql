-- Indexes of the dashboard, the member growth report and the member consumption ranking.

CREATE INDEX IF NOT EXISTS idx_txn_tenant_created ON pos_transaction (tenant_id, created_at);
CREATE INDEX IF NOT EXISTS idx_member_tenant_created ON mbr_member (tenant_id, created_at);
CREATE INDEX IF NOT EXISTS idx_consume_log_tenant_created ON mbr_consume_log (tenant_id, created_at);

-- The period stock summary and the stock turnover sum the stock log per product and kind: this index
-- holds every column they read, in that order, so they read it without visiting the table or sorting.
CREATE INDEX IF NOT EXISTS idx_log_report ON inv_stock_log (tenant_id, product_id, biz_type, created_at, direction, qty, warehouse_id);
