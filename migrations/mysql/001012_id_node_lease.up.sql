-- The identifier nodes that server programs sharing this database hold as leases: a row per node (1
-- to 4095) that was ever held, its holder (a random text of the claim) and the end of its term on the
-- database's clock. A program renews its term every few seconds and stops issuing identifiers before
-- the term could end, and another program takes a node only after its term has ended.
CREATE TABLE IF NOT EXISTS sys_id_node (
    node INT NOT NULL PRIMARY KEY,
    holder VARCHAR(64) NOT NULL,
    expires_at DATETIME(3) NOT NULL,
    KEY idx_id_node_expires (expires_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
