-- A finance event whose booking failed for the database rather than for its own data holds every later
-- event of its tenant until it goes through (holds_tenant), so that the tenant's events are booked in
-- the order written. Every dispatcher reads the hold from the row.
ALTER TABLE event_outbox ADD COLUMN holds_tenant INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_outbox_tenant_hold ON event_outbox (holds_tenant, tenant_id);
-- Pending events that failed for anything but their own data before: they hold until their next try
-- says what they fail for now.
UPDATE event_outbox SET holds_tenant = 1
WHERE dispatched = 0 AND failures > retry_count AND retry_count < max_retries;
