-- The period stock summary and the stock turnover sum the stock log per product and kind: this index
-- holds every column they read, in that order, so they read it without visiting the table or sorting.
CREATE INDEX IF NOT EXISTS idx_log_report ON inv_stock_log (tenant_id, product_id, biz_type, created_at, direction, qty, warehouse_id);
