-- The password checks of a login key under way, one row per key and program (holder: the text of the
-- program's live mark, db/live_mark.h): how many of its checks run and until when they count at most.
-- A check counts only while its program runs, so one that ended in the middle of its checks (killed,
-- say) holds nothing back, on its restart or on any other program. The counts kept per key before
-- (sys_login_attempt.checking, checking_until) are no longer read.
CREATE TABLE IF NOT EXISTS sys_login_check (
    login_key VARCHAR(300) NOT NULL,
    holder VARCHAR(64) NOT NULL,
    checking INT NOT NULL DEFAULT 0,
    checking_until BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (login_key, holder)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
UPDATE sys_login_attempt SET checking = 0, checking_until = 0 WHERE checking <> 0 OR checking_until <> 0;
