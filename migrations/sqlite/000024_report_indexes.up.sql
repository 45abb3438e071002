-- The period stock summary and the stock turnover sum the stock log of a date range per product: an
-- index that holds every column they read lets them range-scan it without visiting the table.

CREATE INDEX IF NOT EXISTS idx_log_report ON inv_stock_log (tenant_id, product_id, biz_type, created_at, direction, qty, warehouse_id);
