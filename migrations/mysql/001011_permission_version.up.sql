-- Every change of a tenant's role links (a user's roles, a role's permissions, a deleted role) raises
-- the tenant's permission version in the same transaction. A server keeps a user's permission codes
-- only while the version it read with them is still the tenant's, so a change made through one server
-- takes effect on every other at their next request.
CREATE TABLE IF NOT EXISTS sys_perm_version (
    tenant_id BIGINT NOT NULL PRIMARY KEY,
    version BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
