-- The sessions of phased imports, kept in the database so that every server sharing it finds a session
-- whichever of them a phase reaches, and a restart keeps it. A session expires at expires_at
-- (milliseconds since 1970, one hour after its creation), phases_done holds one bit per phase in the
-- order of the phases, error the message of the latest failed phase.
CREATE TABLE IF NOT EXISTS mig_import_session (
    id CHAR(32) NOT NULL PRIMARY KEY,
    tenant_id BIGINT NOT NULL,
    phases_done INT NOT NULL DEFAULT 0,
    error TEXT NULL,
    created_at BIGINT NOT NULL,
    expires_at BIGINT NOT NULL,
    KEY idx_mig_import_session_expires (expires_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The old-to-new identifier tables of each session, written by a phase in its own transaction, so a
-- phase that fails leaves none of its entries behind.
CREATE TABLE IF NOT EXISTS mig_import_session_map (
    session_id CHAR(32) NOT NULL,
    map_id TINYINT NOT NULL,
    old_id BIGINT NOT NULL,
    new_id BIGINT NOT NULL,
    tenant_id BIGINT NOT NULL,
    PRIMARY KEY (session_id, map_id, old_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
