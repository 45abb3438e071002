-- The product and partner lists filter on tenant, active and not deleted, and page in the order
-- sort_order, id DESC. With these columns in that order the page is read straight off the index,
-- stopping after the page's rows instead of sorting every row of the tenant per request, and the
-- count is answered from the index alone. They cover everything the (tenant_id, is_active) indexes
-- served.
CREATE INDEX IF NOT EXISTS idx_product_list ON md_product (tenant_id, is_active, deleted_at, sort_order, id DESC);
DROP INDEX IF EXISTS idx_product_tenant;
CREATE INDEX IF NOT EXISTS idx_partner_list ON md_partner (tenant_id, is_active, deleted_at, sort_order, id DESC);
DROP INDEX IF EXISTS idx_partner_tenant;
