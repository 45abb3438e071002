-- An event the dispatcher gave up on stays pending, with the error of its last try, for people to see
-- (and to hand over again by resetting its retry_count).
ALTER TABLE event_outbox ADD COLUMN last_error TEXT;
-- A return's reductions name the return, so that voiding or unauditing it puts back exactly what it
-- took, on the items it took it from, and restored marks a reduction already put back.
ALTER TABLE fin_event_reduction ADD COLUMN doc_no TEXT;
ALTER TABLE fin_event_reduction ADD COLUMN restored INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_fin_event_reduction_doc ON fin_event_reduction (tenant_id, doc_no);
-- Reductions booked before name their return through the event that booked them.
UPDATE fin_event_reduction SET doc_no = (
    SELECT json_extract(o.event_data, '$.doc_no') FROM event_outbox o
    WHERE o.id = fin_event_reduction.source_event_id AND json_valid(o.event_data))
WHERE doc_no IS NULL;
