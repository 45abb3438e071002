-- The desktop default user: its user name and its password are the four digits of the setting
-- seed.desktop_pin, the hash is made at the first start.

INSERT IGNORE INTO sys_user (id, tenant_id, username, password, real_name, status, created_at, updated_at) VALUES
    (2, 1, :desktop_pin, :desktop_pin_hash, '默认用户', 1, NOW(), NOW());

INSERT IGNORE INTO sys_user_role (user_id, role_id) VALUES (2, 1);
