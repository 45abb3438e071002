-- Texts the program builds from other texts: the product summary of a member sale (a JSON list of its
-- lines) and the record snapshots of the change log and of its conflicts (records whose own texts may
-- fill their columns). They outgrow VARCHAR(255) and TEXT, and MEDIUMTEXT takes them whole.
ALTER TABLE mbr_consume_log MODIFY product_summary MEDIUMTEXT;
ALTER TABLE sync_changelog MODIFY data_snapshot MEDIUMTEXT;
ALTER TABLE sync_conflict_log MODIFY local_data MEDIUMTEXT;
ALTER TABLE sync_conflict_log MODIFY remote_data MEDIUMTEXT;
