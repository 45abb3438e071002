-- A finance event whose booking fails is tried again after a wait that grows with its failed tries
-- (failures), never before next_try_at (milliseconds since 1970, UTC). Only a fault of the event's own
-- counts towards max_retries. doc_key names the document of an event that failed, and of the later
-- events of that document that wait behind it, so that a document's events stay in order.
ALTER TABLE event_outbox ADD COLUMN failures INTEGER NOT NULL DEFAULT 0;
ALTER TABLE event_outbox ADD COLUMN next_try_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE event_outbox ADD COLUMN doc_key TEXT;
CREATE INDEX IF NOT EXISTS idx_outbox_doc_key ON event_outbox (doc_key);
-- Events given up before for whatever failed (a missing table, a full disk), told apart by having no
-- failures counted, are handed over again.
UPDATE event_outbox SET retry_count = 0
WHERE dispatched = 0 AND retry_count >= max_retries AND failures = 0;
