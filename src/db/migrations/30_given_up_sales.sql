-- 0030 The sale ids this till has given up: a page unsure whether its cart was saved asked, and
-- the till had no sale with the id, so it closed the id in the same transaction as the answer.
-- A sale sent later with one of these ids (a call held in the network, from a page gone, after a
-- restart) is refused and saves nothing. It is this device's own record: no sync trigger, never
-- sent, since only this till is sent sales with the ids its own pages made.
CREATE TABLE given_up_sales (
  sale_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  given_up_at TEXT NOT NULL
) WITHOUT ROWID;
