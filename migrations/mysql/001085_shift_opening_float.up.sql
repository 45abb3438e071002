-- The cash a shift starts with in the drawer, kept with the shift so that whoever closes it, wherever,
-- leaves it out of the takings. NULL: not known (a shift opened before this was kept).
ALTER TABLE pos_shift ADD COLUMN opening_float DOUBLE;
