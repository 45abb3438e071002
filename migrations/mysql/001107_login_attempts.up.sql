-- The login lock-out's counts, kept in the database so that every server sharing it counts the same
-- failures and holds the same locks. One row per login key (the tenant or "platform", a colon and the
-- user name as sent): the failures of its current count since first_at, the moment the fifth of them
-- locked it (locked_at, 0 when not locked), and the password checks of the key under way (checking,
-- void after checking_until, so a program that stopped in the middle of one holds nothing back). Times
-- are milliseconds since 1970.
CREATE TABLE IF NOT EXISTS sys_login_attempt (
    login_key VARCHAR(300) NOT NULL PRIMARY KEY,
    failures INT NOT NULL DEFAULT 0,
    first_at BIGINT NOT NULL DEFAULT 0,
    locked_at BIGINT NOT NULL DEFAULT 0,
    checking INT NOT NULL DEFAULT 0,
    checking_until BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
