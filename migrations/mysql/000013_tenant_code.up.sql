-- The short tenant code typed at login. Existing tenants get 100000 + id before the unique index exists.

ALTER TABLE sys_tenant ADD COLUMN tenant_code VARCHAR(191) NOT NULL DEFAULT '';

UPDATE sys_tenant SET tenant_code = LPAD(100000 + id, 6, '0') WHERE tenant_code IS NULL OR tenant_code = '';

CREATE UNIQUE INDEX IF NOT EXISTS idx_tenant_code ON sys_tenant (tenant_code);
