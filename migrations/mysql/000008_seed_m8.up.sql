-- Permissions of the platform features, granted to the super administrator role of tenant 1.

INSERT IGNORE INTO sys_permission (id, perm_code, perm_name, module, sort_order) VALUES
    (48, 'TenantAdmin',      '租户管理',        'saas', 48),
    (49, 'NotificationView', '查看通知',        'saas', 49),
    (50, 'APIKeyManage',     'API Key管理',     'saas', 50),
    (51, 'WebhookManage',    'Webhook管理',     'saas', 51);

INSERT IGNORE INTO sys_role_permission (role_id, perm_id) VALUES
    (1, 48),
    (1, 49),
    (1, 50),
    (1, 51);
