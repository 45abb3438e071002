-- A refund reads what its sale's earlier refunds gave back to the member's stored value and points by
-- the refunds' numbers: looked up by tenant and number, so the cost stays that of the sale's own rows
-- whatever the tenant's journals hold.
CREATE INDEX IF NOT EXISTS idx_points_tenant_ref ON mbr_points_log (tenant_id, ref_no);
CREATE INDEX IF NOT EXISTS idx_recharge_tenant_ref ON mbr_recharge_log (tenant_id, ref_no);
