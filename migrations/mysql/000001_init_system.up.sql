-- System tables: tenants, users, roles, permissions, settings, audit trail, outbox.
-- Never put a semicolon inside a literal or a comment: the runner splits the file at each one.

CREATE TABLE IF NOT EXISTS sys_tenant (
    id              BIGINT NOT NULL PRIMARY KEY,
    tenant_name     VARCHAR(255) NOT NULL,
    contact_name    VARCHAR(255),
    contact_mobile  VARCHAR(255),
    billing_email   VARCHAR(255),
    product_count   BIGINT DEFAULT 0,
    user_count      BIGINT DEFAULT 0,
    status          BIGINT DEFAULT 1,
    created_at      DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at      DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE TABLE IF NOT EXISTS sys_user (
    id           BIGINT NOT NULL PRIMARY KEY,
    tenant_id    BIGINT NOT NULL,
    username     VARCHAR(191) NOT NULL,
    password     VARCHAR(255) NOT NULL,
    real_name    VARCHAR(255),
    mobile       VARCHAR(191),
    email        VARCHAR(255),
    avatar_url   TEXT,
    employee_no  VARCHAR(191),
    status       BIGINT DEFAULT 1,
    last_login   DATETIME,
    created_by   BIGINT,
    created_at   DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at   DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- Login by mobile number looks across tenants.
CREATE INDEX IF NOT EXISTS idx_user_mobile ON sys_user (mobile);

CREATE TABLE IF NOT EXISTS sys_role (
    id          BIGINT NOT NULL PRIMARY KEY,
    tenant_id   BIGINT NOT NULL,
    role_name   VARCHAR(255) NOT NULL,
    role_code   VARCHAR(191) NOT NULL,
    data_scope  TEXT DEFAULT ('SELF'),
    remark      TEXT,
    is_system   BIGINT DEFAULT 0,
    created_at  DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at  DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, role_code)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE TABLE IF NOT EXISTS sys_permission (
    id          BIGINT NOT NULL PRIMARY KEY,
    perm_code   VARCHAR(255) NOT NULL UNIQUE,
    perm_name   VARCHAR(255) NOT NULL,
    module      VARCHAR(255),
    sort_order  BIGINT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE TABLE IF NOT EXISTS sys_user_role (
    user_id  BIGINT NOT NULL,
    role_id  BIGINT NOT NULL,
    PRIMARY KEY (user_id, role_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_user_role_role ON sys_user_role (role_id);

CREATE TABLE IF NOT EXISTS sys_role_permission (
    role_id  BIGINT NOT NULL,
    perm_id  BIGINT NOT NULL,
    PRIMARY KEY (role_id, perm_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE TABLE IF NOT EXISTS sys_config (
    id            BIGINT NOT NULL PRIMARY KEY,
    tenant_id     BIGINT NOT NULL,
    config_key    VARCHAR(191) NOT NULL,
    config_value  TEXT,
    config_type   VARCHAR(255) DEFAULT 'string',
    description   TEXT,
    sync_version  BIGINT DEFAULT 0,
    updated_at    DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, config_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE TABLE IF NOT EXISTS sys_audit_log (
    id           BIGINT NOT NULL PRIMARY KEY,
    tenant_id    BIGINT NOT NULL,
    user_id      BIGINT,
    username     VARCHAR(191),
    action       VARCHAR(255) NOT NULL,
    module       VARCHAR(255),
    target_type  VARCHAR(191),
    target_id    VARCHAR(191),
    detail       TEXT,
    ip           VARCHAR(255),
    user_agent   VARCHAR(255),
    created_at   DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_audit_user ON sys_audit_log (tenant_id, user_id, created_at);
CREATE INDEX IF NOT EXISTS idx_audit_target ON sys_audit_log (tenant_id, target_type, target_id);
-- The audit lists read newest first, per tenant or across all tenants.
CREATE INDEX IF NOT EXISTS idx_audit_tenant_created ON sys_audit_log (tenant_id, created_at);
CREATE INDEX IF NOT EXISTS idx_audit_created ON sys_audit_log (created_at);

CREATE TABLE IF NOT EXISTS sys_employee (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    user_id        BIGINT,
    employee_no    VARCHAR(191),
    employee_name  VARCHAR(255) NOT NULL,
    mobile         VARCHAR(191),
    position       VARCHAR(255),
    department     VARCHAR(255),
    store_id       BIGINT,
    hire_date      VARCHAR(32),
    leave_date     VARCHAR(32),
    status         BIGINT DEFAULT 1,
    remark         TEXT,
    sync_version   BIGINT DEFAULT 0,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at     DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, employee_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_employee_user ON sys_employee (tenant_id, user_id);
CREATE INDEX IF NOT EXISTS idx_employee_store ON sys_employee (tenant_id, store_id);

CREATE TABLE IF NOT EXISTS sys_token_blacklist (
    id          BIGINT NOT NULL PRIMARY KEY,
    tenant_id   BIGINT NOT NULL,
    token_jti   VARCHAR(191) NOT NULL,
    user_id     BIGINT,
    reason      VARCHAR(255),
    expire_at   DATETIME NOT NULL,
    created_at  DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, token_jti)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_blacklist_expire ON sys_token_blacklist (expire_at);

CREATE TABLE IF NOT EXISTS event_outbox (
    id             BIGINT NOT NULL PRIMARY KEY,
    tenant_id      BIGINT NOT NULL,
    event_type     VARCHAR(255) NOT NULL,
    event_data     TEXT NOT NULL,
    dispatched     BIGINT DEFAULT 0,
    retry_count    BIGINT DEFAULT 0,
    max_retries    BIGINT DEFAULT 5,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP,
    dispatched_at  DATETIME
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

CREATE INDEX IF NOT EXISTS idx_outbox_pending ON event_outbox (tenant_id, dispatched, created_at);
-- The dispatcher reads the oldest pending events of all tenants.
CREATE INDEX IF NOT EXISTS idx_outbox_dispatch ON event_outbox (dispatched, created_at);

-- Permission catalogue, codes 1 to 47.
INSERT INTO sys_permission (id, perm_code, perm_name, module, sort_order) VALUES
    (1,  'SystemUserView',       '查看用户',       'system',    1),
    (2,  'SystemUserManage',     '管理用户',       'system',    2),
    (3,  'SystemRoleManage',     '管理角色',       'system',    3),
    (4,  'SystemConfigManage',   '系统设置',       'system',    4),
    (5,  'SystemAuditView',      '查看审计日志',   'system',    5),
    (6,  'SystemBackup',         '数据备份',       'system',    6),
    (7,  'GoodsView',            '查看商品',       'goods',     7),
    (8,  'GoodsManage',          '管理商品',       'goods',     8),
    (9,  'GoodsImport',          '导入商品',       'goods',     9),
    (10, 'GoodsExport',          '导出商品',       'goods',     10),
    (11, 'GoodsPriceView',       '查看成本价',     'goods',     11),
    (12, 'PartnerView',          '查看友商',       'partner',   12),
    (13, 'PartnerManage',        '管理友商',       'partner',   13),
    (14, 'PartnerImport',        '导入友商',       'partner',   14),
    (15, 'PartnerExport',        '导出友商',       'partner',   15),
    (16, 'PurchaseView',         '查看采购单',     'purchase',  16),
    (17, 'PurchaseCreate',       '创建采购单',     'purchase',  17),
    (18, 'PurchaseEdit',         '编辑采购单',     'purchase',  18),
    (19, 'PurchaseAudit',        '审核采购单',     'purchase',  19),
    (20, 'PurchaseVoid',         '作废采购单',     'purchase',  20),
    (21, 'SalesView',            '查看销售单',     'sales',     21),
    (22, 'SalesCreate',          '创建销售单',     'sales',     22),
    (23, 'SalesEdit',            '编辑销售单',     'sales',     23),
    (24, 'SalesAudit',           '审核销售单',     'sales',     24),
    (25, 'SalesVoid',            '作废销售单',     'sales',     25),
    (26, 'SalesPriceOverride',   '销售改价',       'sales',     26),
    (27, 'InventoryView',        '查看库存',       'inventory', 27),
    (28, 'InventoryAdjust',      '库存调整',       'inventory', 28),
    (29, 'InventoryCount',       '盘点',           'inventory', 29),
    (30, 'InventoryTransfer',    '调拨',           'inventory', 30),
    (31, 'InventoryPriceChange', '调价',           'inventory', 31),
    (32, 'PosRetail',            'POS收银',        'pos',       32),
    (33, 'PosRefund',            'POS退货',        'pos',       33),
    (34, 'PosDiscount',          'POS打折',        'pos',       34),
    (35, 'PosShiftView',         '查看班次',       'pos',       35),
    (36, 'MemberView',           '查看会员',       'member',    36),
    (37, 'MemberManage',         '管理会员',       'member',    37),
    (38, 'MemberRecharge',       '会员充值',       'member',    38),
    (39, 'FinanceView',          '查看财务',       'finance',   39),
    (40, 'FinanceManage',        '财务操作',       'finance',   40),
    (41, 'FinanceCostView',      '查看成本/毛利',  'finance',   41),
    (42, 'ReportView',           '查看报表',       'report',    42),
    (43, 'ReportExport',         '导出报表',       'report',    43),
    (44, 'ReportDashboard',      '经营看板',       'report',    44),
    (45, 'PromotionView',        '查看促销',       'promotion', 45),
    (46, 'PromotionManage',      '管理促销',       'promotion', 46),
    (47, 'PrintManage',          '打印管理',       'print',     47);

INSERT INTO sys_tenant (id, tenant_name, status) VALUES (1, '默认租户', 1);

INSERT INTO sys_role (id, tenant_id, role_name, role_code, data_scope, is_system) VALUES
    (1, 1, '超级管理员', 'super_admin',      'ALL',   1),
    (2, 1, '店长',       'store_manager',    'STORE', 1),
    (3, 1, '收银员',     'cashier',          'SELF',  1),
    (4, 1, '仓管',       'warehouse_keeper', 'STORE', 1);

INSERT INTO sys_role_permission (role_id, perm_id) SELECT 1, id FROM sys_permission ORDER BY id;

-- The administrator's password hash is made at the first start from the setting seed.admin_password.
INSERT INTO sys_user (id, tenant_id, username, password, real_name, status) VALUES
    (1, 1, 'admin', :admin_password_hash, '系统管理员', 1);

INSERT INTO sys_user_role (user_id, role_id) VALUES (1, 1);
