-- A member's sale keeps a JSON list of its lines ({name, qty, amount} each). 255 characters held five
-- or six lines, and a longer sale failed as a whole: a text column holds any basket, as on SQLite.
ALTER TABLE mbr_consume_log MODIFY product_summary TEXT;
