-- Whether a tenant's books are opened (after which stock changes only through documents).

ALTER TABLE sys_tenant ADD COLUMN is_opened TINYINT DEFAULT 0;

ALTER TABLE sys_tenant ADD COLUMN opened_at DATETIME;
