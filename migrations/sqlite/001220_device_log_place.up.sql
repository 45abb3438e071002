-- How far the server has taken a device's own change log: the highest of the device's versions it has
-- judged. A change sent again is known by its place in that log, never by equal content.
ALTER TABLE sync_device ADD COLUMN log_version INTEGER NOT NULL DEFAULT 0;
