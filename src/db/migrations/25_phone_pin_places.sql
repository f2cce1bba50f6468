-- 0025 Phone PIN places
-- The addresses where each person typed the right PIN on a phone within the week: wrong PINs for
-- the person from such an address count on that address's own tally, so someone guessing from
-- elsewhere cannot lock her own phone. Kept here so a restart of this computer does not forget
-- them. Kept by this computer alone, never synced; at most 1,024 rows, the oldest going.
CREATE TABLE phone_pin_places (
  user_id TEXT NOT NULL,
  address TEXT NOT NULL,
  signed_in_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, address)
);
