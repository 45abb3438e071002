-- Indexes of the dashboard, the member growth report and the member consumption ranking.

CREATE INDEX IF NOT EXISTS idx_txn_tenant_created ON pos_transaction (tenant_id, created_at);
CREATE INDEX IF NOT EXISTS idx_member_tenant_created ON mbr_member (tenant_id, created_at);
CREATE INDEX IF NOT EXISTS idx_consume_log_tenant_created ON mbr_consume_log (tenant_id, created_at);
