-- Texts the program builds from other texts: a member sale's product summary (a JSON list of its
-- lines) and the record snapshots of the change log and its conflicts (records whose own texts reach
-- their columns' sizes). They outgrow VARCHAR(255) and TEXT; MEDIUMTEXT takes them whole.
ALTER TABLE mbr_consume_log MODIFY product_summary MEDIUMTEXT;
ALTER TABLE sync_changelog MODIFY data_snapshot MEDIUMTEXT;
ALTER TABLE sync_conflict_log MODIFY local_data MEDIUMTEXT;
ALTER TABLE sync_conflict_log MODIFY remote_data MEDIUMTEXT;
