-- What last moved a stock row, and the average it carried before the first movement of that operation:
-- an unaudit or void that finds its own audit still the last to have moved the row knows that nothing
-- else did since (whatever order other programs drew their ids in) and puts the row back exactly, its
-- average included. NULL: not known (a row last moved before this was kept).
ALTER TABLE inv_stock ADD COLUMN last_doc_no VARCHAR(255);
ALTER TABLE inv_stock ADD COLUMN avg_before_doc DOUBLE;
