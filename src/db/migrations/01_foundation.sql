-- 0001 Foundation
-- The shop, its people, its devices, the audit trail, and this device's own row and PIN counts.

CREATE TABLE shops (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  address TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  currency TEXT NOT NULL DEFAULT 'SLE',
  receipt_footer TEXT NOT NULL DEFAULT '',
  pharmacy_mode INTEGER NOT NULL DEFAULT 0 CHECK (pharmacy_mode IN (0, 1)),
  idle_lock_minutes INTEGER NOT NULL DEFAULT 5 CHECK (idle_lock_minutes BETWEEN 1 AND 60),
  cashier_discount_cap_pct INTEGER NOT NULL DEFAULT 0 CHECK (cashier_discount_cap_pct BETWEEN 0 AND 100),
  cashier_can_receive INTEGER NOT NULL DEFAULT 0 CHECK (cashier_can_receive IN (0, 1)),
  expiry_alert_days INTEGER NOT NULL DEFAULT 90 CHECK (expiry_alert_days BETWEEN 7 AND 365),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE TABLE users (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  name TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('owner', 'cashier')),
  pin_hash TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX users_shop ON users (shop_id);

CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  name TEXT NOT NULL,
  receipt_prefix TEXT NOT NULL,
  paired_at TEXT NOT NULL,
  last_sync_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

-- A removed device gives its letters back, so only live devices must differ.
CREATE UNIQUE INDEX devices_prefix ON devices (shop_id, receipt_prefix) WHERE deleted_at IS NULL;

CREATE TABLE audit_log (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  user_id TEXT REFERENCES users (id),
  device_id TEXT NOT NULL,
  action TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT,
  detail TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX audit_log_shop_time ON audit_log (shop_id, created_at);

CREATE TRIGGER audit_log_no_update BEFORE UPDATE ON audit_log
BEGIN
  SELECT RAISE(ABORT, 'vantolo: the audit log cannot be changed');
END;

CREATE TRIGGER audit_log_no_delete BEFORE DELETE ON audit_log
BEGIN
  SELECT RAISE(ABORT, 'vantolo: the audit log cannot be changed');
END;

CREATE TABLE device_local (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  device_id TEXT NOT NULL,
  shop_id TEXT REFERENCES shops (id),
  next_receipt_no INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE pin_attempts (
  user_id TEXT PRIMARY KEY,
  failures INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER
);
