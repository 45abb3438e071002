-- The sessions of phased imports, kept in the database so that a restart keeps them. A session expires
-- at expires_at (milliseconds since 1970, one hour after its creation), phases_done holds one bit per
-- phase in the order of the phases, error the message of the latest failed phase.
CREATE TABLE IF NOT EXISTS mig_import_session (
    id          TEXT NOT NULL PRIMARY KEY,
    tenant_id   INTEGER NOT NULL,
    phases_done INTEGER NOT NULL DEFAULT 0,
    error       TEXT,
    created_at  INTEGER NOT NULL,
    expires_at  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mig_import_session_expires ON mig_import_session (expires_at);

-- The old-to-new identifier tables of each session, written by a phase in its own transaction, so a
-- phase that fails leaves none of its entries behind.
CREATE TABLE IF NOT EXISTS mig_import_session_map (
    session_id TEXT NOT NULL,
    map_id     INTEGER NOT NULL,
    old_id     INTEGER NOT NULL,
    new_id     INTEGER NOT NULL,
    tenant_id  INTEGER NOT NULL,
    PRIMARY KEY (session_id, map_id, old_id)
);
