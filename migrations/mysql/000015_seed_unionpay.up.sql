-- Re-seeds payment method 6 and the default units with the identifiers of 000002.

INSERT IGNORE INTO md_payment_method (id, tenant_id, method_name, method_code, is_active, sort_order) VALUES
    (6, 1, '云闪付', 'unionpay', 1, 6);

INSERT IGNORE INTO md_unit (id, tenant_id, unit_name, sort_order) VALUES
    (1,  1, '个', 1),
    (2,  1, '件', 2),
    (3,  1, '箱', 3),
    (4,  1, '瓶', 4),
    (5,  1, '袋', 5),
    (6,  1, '包', 6),
    (7,  1, '盒', 7),
    (8,  1, '罐', 8),
    (9,  1, 'kg', 9),
    (10, 1, '斤', 10),
    (11, 1, '升', 11),
    (12, 1, '双', 12),
    (13, 1, '套', 13),
    (14, 1, '台', 14),
    (15, 1, '条', 15);
