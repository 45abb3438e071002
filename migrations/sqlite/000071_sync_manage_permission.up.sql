-- The manual sync trigger and the device exchange need a code that roles can hold: add it to the
-- catalogue and grant it to the super administrator roles.

INSERT OR IGNORE INTO sys_permission (id, perm_code, perm_name, module, sort_order) VALUES
    (52, 'SyncManage', '同步管理', 'system', 52);

INSERT OR IGNORE INTO sys_role_permission (role_id, perm_id)
    SELECT id, 52 FROM sys_role WHERE role_code = 'super_admin';
