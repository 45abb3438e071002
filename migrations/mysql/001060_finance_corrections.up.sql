-- An event the dispatcher gave up on stays pending, with the error of its last try, for people to see
-- (and to hand over again by resetting its retry_count).
ALTER TABLE event_outbox ADD COLUMN IF NOT EXISTS last_error TEXT NULL;
-- A return's reductions name the return, so that voiding or unauditing it puts back exactly what it
-- took, on the items it took it from, and restored marks a reduction already put back.
ALTER TABLE fin_event_reduction ADD COLUMN IF NOT EXISTS doc_no VARCHAR(191) NULL;
ALTER TABLE fin_event_reduction ADD COLUMN IF NOT EXISTS restored TINYINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_fin_event_reduction_doc ON fin_event_reduction (tenant_id, doc_no);
-- Reductions booked before name their return through the event that booked them.
UPDATE fin_event_reduction r JOIN event_outbox o ON o.id = r.source_event_id
SET r.doc_no = JSON_UNQUOTE(JSON_EXTRACT(o.event_data, '$.doc_no'))
WHERE r.doc_no IS NULL AND JSON_VALID(o.event_data);
