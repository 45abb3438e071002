-- A till sale's finance event lists each of its payments with the method's name, and a sale may carry
-- any number of them: past some 60 payments of long names the event outgrew TEXT and the sale failed on
-- this engine alone. MEDIUMTEXT takes what a request can carry, here and in the failure log's copy.
ALTER TABLE event_outbox MODIFY event_data MEDIUMTEXT NOT NULL;
ALTER TABLE fin_event_fail_log MODIFY event_data MEDIUMTEXT;
