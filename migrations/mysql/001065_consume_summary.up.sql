-- A member sale's product summary (a JSON list of its lines) went back to TEXT with the report indexes,
-- which holds some 80 lines of long names: a larger sale was refused on this engine, and a desktop
-- backup holding one was refused at restore. MEDIUMTEXT takes any sale a request can carry whole (the
-- summary is cut to whole lines at its column beyond that).
ALTER TABLE mbr_consume_log MODIFY product_summary MEDIUMTEXT;
