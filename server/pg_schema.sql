-- The sync service's tables on PostgreSQL. Every statement is IF NOT EXISTS: the service runs this
-- file when it first reaches the database, so a database made by an earlier version keeps its rows
-- and gains what it lacks. An operator may also run it by hand (psql -f) before the first start.

-- The version of this file that last ran here: a service that knows only older versions refuses
-- the database rather than write into tables it does not know. One row; never lowered.
CREATE TABLE IF NOT EXISTS schema_version (
  one boolean PRIMARY KEY DEFAULT true CHECK (one),
  version integer NOT NULL
);
INSERT INTO schema_version (version) VALUES (1) ON CONFLICT (one) DO NOTHING;
UPDATE schema_version SET version = 1 WHERE version < 1;

CREATE TABLE IF NOT EXISTS registration_codes (
  code text PRIMARY KEY,
  used_at timestamptz,
  shop_id text
);

CREATE TABLE IF NOT EXISTS shops (
  id text PRIMARY KEY,
  name text NOT NULL
);

CREATE TABLE IF NOT EXISTS devices (
  id text PRIMARY KEY,
  shop_id text NOT NULL,
  name text NOT NULL,
  receipt_prefix text NOT NULL,
  token_hash text NOT NULL UNIQUE,
  last_seen bigint,
  revoked boolean NOT NULL DEFAULT false
);

CREATE TABLE IF NOT EXISTS pairing_codes (
  code text PRIMARY KEY,
  shop_id text NOT NULL,
  expires_at bigint NOT NULL,
  used_at bigint
);

-- Which device spent a code, so that the same request repeated after a lost reply is answered
-- again (kind is 'register' or 'pairing').
CREATE TABLE IF NOT EXISTS code_devices (
  kind text NOT NULL,
  code text NOT NULL,
  device_id text NOT NULL,
  claimed_at bigint NOT NULL,
  PRIMARY KEY (kind, code)
);

-- data is json, not jsonb: jsonb cannot hold U+0000 in a text, and json keeps the pushed text as
-- it came (the service reads it back into its own ordered map). The json operators cannot read
-- such a row either, so the service writes what the day-close lookup needs beside it: live_close
-- is the business date of a day close that is not removed, NULL for every other row.
CREATE TABLE IF NOT EXISTS sync_rows (
  shop_id text NOT NULL,
  tbl text NOT NULL,
  id text NOT NULL,
  data json NOT NULL,
  updated_by text NOT NULL,
  seq bigint NOT NULL,
  live_close text,
  PRIMARY KEY (shop_id, tbl, id)
);

CREATE INDEX IF NOT EXISTS sync_rows_live_close ON sync_rows (shop_id, live_close, seq)
  WHERE live_close IS NOT NULL;

-- Pulls walk a shop's rows in number order; updated_by rides along so the filter on it is read from
-- the index too.
CREATE INDEX IF NOT EXISTS sync_rows_pull ON sync_rows (shop_id, seq) INCLUDE (updated_by);

CREATE SEQUENCE IF NOT EXISTS sync_seq AS bigint;
