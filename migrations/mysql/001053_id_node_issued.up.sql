-- What the holder of a node may have issued: the last millisecond (since 2025-01-01 UTC, as in the
-- identifiers) that its identifiers may carry until its term ends, raised at every renewal. The next
-- holder issues only after it, so a holder whose clock runs behind its predecessor's cannot repeat an
-- identifier. The nodes held before start from the end of their term on the database's clock.
ALTER TABLE sys_id_node ADD COLUMN issued_until BIGINT NOT NULL DEFAULT 0;
UPDATE sys_id_node SET issued_until = GREATEST(0, CAST(UNIX_TIMESTAMP(expires_at) * 1000 AS SIGNED) - 1735689600000)
WHERE issued_until = 0;
