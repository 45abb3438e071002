-- Supplier tokens are kept as their SHA-256 from now on: tokens stored before cannot be looked up
-- any more and are removed. One token per partner, so issuing a new one replaces the old in a single
-- statement.
DELETE FROM supplier_token;
CREATE UNIQUE INDEX IF NOT EXISTS uq_supplier_token_partner ON supplier_token (tenant_id, partner_id);
