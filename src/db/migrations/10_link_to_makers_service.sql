-- 0010 Link to the maker's service
-- This device's own tables for the link: items waiting for a check-in, the link's settings and
-- the maker's notices. Never synced.

-- AUTOINCREMENT: ids keep growing after the table is emptied, so "ORDER BY id" is arrival order.
CREATE TABLE hub_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  data TEXT NOT NULL,
  at TEXT NOT NULL
);

CREATE TABLE hub_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE hub_notices (
  id TEXT PRIMARY KEY,
  text TEXT NOT NULL,
  received_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  dismissed_at TEXT
);
