-- A document audited again holds the goods a stock row keeps within the lowest and highest unit cost at
-- which goods came into it: both are read from the row's incoming movements through this index, one
-- lookup each, whatever the row's history holds.
CREATE INDEX IF NOT EXISTS idx_log_in_cost ON inv_stock_log (tenant_id, warehouse_id, product_id, direction, cost_price);
