-- Access tokens of the supplier portal. Expiry and creation stamps are local time.

CREATE TABLE IF NOT EXISTS supplier_token (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    tenant_id   INTEGER NOT NULL,
    partner_id  INTEGER NOT NULL,
    token       TEXT NOT NULL UNIQUE,
    expires_at  TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);

-- Issuing and revoking delete a partner's tokens.
CREATE INDEX IF NOT EXISTS idx_supplier_token_partner ON supplier_token (tenant_id, partner_id);
