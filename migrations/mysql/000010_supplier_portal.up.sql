-- Access tokens of the supplier portal. Expiry and creation stamps are local time.

CREATE TABLE IF NOT EXISTS supplier_token (
    id          BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT,
    tenant_id   BIGINT NOT NULL,
    partner_id  BIGINT NOT NULL,
    token       TEXT NOT NULL UNIQUE,
    expires_at  DATETIME NOT NULL,
    created_at  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- Issuing and revoking delete a partner's tokens.
CREATE INDEX IF NOT EXISTS idx_supplier_token_partner ON supplier_token (tenant_id, partner_id);
