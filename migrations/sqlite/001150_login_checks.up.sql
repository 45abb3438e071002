-- The password checks of a login key under way, one row per key and program (holder: the text of the
-- program's live mark): how many of its checks run and until when they count at most. A check counts
-- only while its program runs, so one that ended in the middle of its checks holds nothing back after
-- a restart. The counts kept per key before (sys_login_attempt.checking, checking_until) are no longer
-- read.
CREATE TABLE IF NOT EXISTS sys_login_check (
    login_key      TEXT NOT NULL,
    holder         TEXT NOT NULL,
    checking       INTEGER NOT NULL DEFAULT 0,
    checking_until INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (login_key, holder)
);
UPDATE sys_login_attempt SET checking = 0, checking_until = 0 WHERE checking <> 0 OR checking_until <> 0;
