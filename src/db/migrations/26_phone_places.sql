-- 0026 Phone places held by the phones
-- A phone where a person typed the right PIN of late is her place for the week after: this
-- computer gave that phone a pass for her (a cookie), and wrong PINs for her sent with it count
-- on the place's own tally, so no one elsewhere, on her address or any other, can lock her phone.
-- Only the pass's SHA-256 is kept (`pass_hash`, hex); the pass itself is the phone's alone. `id`
-- names the place in its tally's key. Kept by this computer alone, never synced; at most 8 rows
-- a person and 4,096 in all.
-- The places by address before this step cannot become passes: they are dropped, with the
-- tallies counted at them, and those phones share the person's one phone tally until their next
-- right PIN there, which gives them a place of their own.
DROP TABLE phone_pin_places;
DELETE FROM pin_attempts WHERE user_id LIKE 'phone:%@%';
CREATE TABLE phone_places (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  pass_hash TEXT NOT NULL UNIQUE,
  signed_in_at INTEGER NOT NULL
);
CREATE INDEX phone_places_by_person ON phone_places (user_id, signed_in_at);
