-- Product names are looked up within a tenant (the duplicate-name check of create, update and the CSV
-- import): an index keeps each lookup at the same cost however large the catalogue grows.
CREATE INDEX IF NOT EXISTS idx_product_name ON md_product (tenant_id, product_name);
