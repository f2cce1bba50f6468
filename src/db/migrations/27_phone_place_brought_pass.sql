-- 0027 A phone place also takes the pass its phone brought to its last right PIN
-- A right PIN gives the phone a new pass, and the answer that carries it can be lost (the Wi-Fi
-- drops, the page is closed first): the phone then still holds the pass it brought. The place
-- takes that one too (`brought_pass_hash`, its SHA-256 hex) until its next right PIN, so one lost
-- answer never leaves the phone to the tally every phone without a place shares; a pass older than
-- that is worth nothing. Places made before this step take only their one pass, as before.
ALTER TABLE phone_places ADD COLUMN brought_pass_hash TEXT;
