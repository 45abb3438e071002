-- The to-do list sums what is still owed (balance above zero): these read only the open items, with
-- every column the sums need, instead of visiting each receivable or payable the tenant ever had.
CREATE INDEX IF NOT EXISTS idx_fin_recv_open ON fin_receivable (tenant_id, balance, status, due_date);
CREATE INDEX IF NOT EXISTS idx_fin_pay_open ON fin_payable (tenant_id, balance, status, due_date);
