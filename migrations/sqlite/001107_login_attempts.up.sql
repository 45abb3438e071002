-- The login lock-out's counts, kept in the database as the cloud server keeps them. One row per login
-- key (the tenant or "platform", a colon and the user name as sent): the failures of its current count
-- since first_at, the moment the fifth of them locked it (locked_at, 0 when not locked), and the
-- password checks of the key under way (checking, void after checking_until). Times are milliseconds
-- since 1970.
CREATE TABLE IF NOT EXISTS sys_login_attempt (
    login_key      TEXT NOT NULL PRIMARY KEY,
    failures       INTEGER NOT NULL DEFAULT 0,
    first_at       INTEGER NOT NULL DEFAULT 0,
    locked_at      INTEGER NOT NULL DEFAULT 0,
    checking       INTEGER NOT NULL DEFAULT 0,
    checking_until INTEGER NOT NULL DEFAULT 0
);
