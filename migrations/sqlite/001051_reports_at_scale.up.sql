-- Reports over a busy shop's year read a period's audited documents of one type and then their lines.
-- The documents come off this index in report order (newest date first, then number) with the columns
-- the reports show of them, so a page of detail stops after its documents and the summaries by day and
-- by customer never visit the table.
CREATE INDEX IF NOT EXISTS idx_doc_report ON biz_doc_header (tenant_id, doc_type, status, doc_date DESC, doc_no, partner_id, partner_name, total_amount);
-- Each document's lines in line order with every figure the reports sum or show.
CREATE INDEX IF NOT EXISTS idx_line_report ON biz_doc_line (tenant_id, doc_no, line_no, product_id, product_name, qty, price, amount, cost_price);
-- They cover what these narrower indexes of the same leading columns served (which the planner would
-- otherwise pick for being small, then visit the table for every row).
DROP INDEX IF EXISTS idx_doc_type;
DROP INDEX IF EXISTS idx_doc_type_status_date;
DROP INDEX IF EXISTS idx_line_doc_no;
