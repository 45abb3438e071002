-- Every stock-log row records the signed value it moved, to the cent, and a stock row's value is the sum of
-- its rows' amounts. Rows written before carried only a unit cost: their amount is quantity times cost
-- (rounded as a decimal: half away from zero). Only rows without one are filled, so a second run changes
-- nothing.
ALTER TABLE inv_stock_log ADD COLUMN IF NOT EXISTS amount DOUBLE;
UPDATE inv_stock_log SET amount = ROUND(CAST(direction * qty * COALESCE(cost_price, 0) AS DECIMAL(38, 8)), 2)
WHERE amount IS NULL;
-- Where a stock row's value differs from what its rows add up to (older rules re-based values without a
-- row), one settling row of value alone brings the ledger in line. It takes the stock row's identifier,
-- which no ledger row has.
INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, qty,
                           cost_price, amount, before_qty, after_qty, remark)
SELECT s.id, s.tenant_id, s.warehouse_id, s.product_id, 'SETTLE', 'SETTLE',
       CASE WHEN COALESCE(s.cost_amount, 0) - COALESCE(g.logged, 0) < 0 THEN -1 ELSE 1 END, 0, 0,
       ROUND(CAST(COALESCE(s.cost_amount, 0) - COALESCE(g.logged, 0) AS DECIMAL(38, 8)), 2), s.qty, s.qty,
       '库存金额结平'
FROM inv_stock s
LEFT JOIN (SELECT tenant_id, warehouse_id, product_id, SUM(COALESCE(amount, 0)) AS logged FROM inv_stock_log
           GROUP BY tenant_id, warehouse_id, product_id) g
  ON g.tenant_id = s.tenant_id AND g.warehouse_id = s.warehouse_id AND g.product_id = s.product_id
WHERE ABS(ROUND(CAST(COALESCE(s.cost_amount, 0) - COALESCE(g.logged, 0) AS DECIMAL(38, 8)), 2)) >= 0.005
  AND NOT EXISTS (SELECT 1 FROM inv_stock_log x WHERE x.id = s.id);
