-- Goods that came in at cost 0 count among the costs goods came into a stock row at, settling rows (of
-- quantity 0, at cost 0) do not: with the quantity after the cost, the lookup of free goods passes over
-- the settling rows without reading them, however many a row holds. It replaces idx_log_in_cost, whose
-- lookups it serves as well.
CREATE INDEX IF NOT EXISTS idx_log_came_in ON inv_stock_log (tenant_id, warehouse_id, product_id, direction, cost_price, qty);
DROP INDEX IF EXISTS idx_log_in_cost;
