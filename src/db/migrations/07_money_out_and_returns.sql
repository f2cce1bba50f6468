-- 0007 Money out and returns
-- Expenses, suppliers and their entries, returns, prescriptions; mobile money details, pack
-- sales and cash paid out on earlier tables; the close guard for the new column; sync triggers.

-- An expense made in error is cancelled by a negative row naming it, never edited.
CREATE TABLE expenses (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  business_date TEXT NOT NULL,
  category TEXT NOT NULL,
  note TEXT,
  method TEXT NOT NULL CHECK (method IN ('cash', 'mobile_money')),
  amount INTEGER NOT NULL CHECK (amount <> 0),
  reverses_id TEXT REFERENCES expenses (id),
  user_id TEXT NOT NULL REFERENCES users (id),
  device_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT,
  CHECK ((amount > 0) = (reverses_id IS NULL))
);

CREATE INDEX expenses_day ON expenses (shop_id, business_date);
CREATE UNIQUE INDEX expenses_one_cancel ON expenses (reverses_id) WHERE reverses_id IS NOT NULL;

CREATE TRIGGER expenses_no_update BEFORE UPDATE ON expenses
BEGIN
  SELECT RAISE(ABORT, 'vantolo: an expense cannot be changed; cancel it');
END;

CREATE TRIGGER expenses_no_delete BEFORE DELETE ON expenses
BEGIN
  SELECT RAISE(ABORT, 'vantolo: an expense cannot be changed; cancel it');
END;

CREATE TRIGGER expenses_not_in_closed_day BEFORE INSERT ON expenses
WHEN NEW.device_id = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM day_closes
              WHERE shop_id = NEW.shop_id AND business_date = NEW.business_date
                AND deleted_at IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'vantolo: that day is closed');
END;

CREATE TABLE suppliers (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  name TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  note TEXT,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX suppliers_shop ON suppliers (shop_id);

-- A bill adds to what the shop owes the supplier, a payment takes off it; cancelled like expenses.
CREATE TABLE supplier_entries (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  supplier_id TEXT NOT NULL REFERENCES suppliers (id),
  business_date TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('bill', 'payment')),
  amount INTEGER NOT NULL CHECK (amount <> 0),
  method TEXT CHECK (method IN ('cash', 'mobile_money', 'bank')),
  note TEXT,
  ref_id TEXT,
  reverses_id TEXT REFERENCES supplier_entries (id),
  user_id TEXT NOT NULL REFERENCES users (id),
  device_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT,
  CHECK ((kind = 'payment') = (method IS NOT NULL)),
  CHECK ((amount > 0) = (reverses_id IS NULL))
);

CREATE INDEX supplier_entries_supplier ON supplier_entries (supplier_id, created_at);
CREATE INDEX supplier_entries_day ON supplier_entries (shop_id, business_date);
CREATE UNIQUE INDEX supplier_entries_one_cancel ON supplier_entries (reverses_id) WHERE reverses_id IS NOT NULL;

CREATE TRIGGER supplier_entries_no_update BEFORE UPDATE ON supplier_entries
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a supplier entry cannot be changed; cancel it');
END;

CREATE TRIGGER supplier_entries_no_delete BEFORE DELETE ON supplier_entries
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a supplier entry cannot be changed; cancel it');
END;

CREATE TRIGGER supplier_entries_not_in_closed_day BEFORE INSERT ON supplier_entries
WHEN NEW.device_id = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM day_closes
              WHERE shop_id = NEW.shop_id AND business_date = NEW.business_date
                AND deleted_at IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'vantolo: that day is closed');
END;

-- The sale stays as it was: the money given back is also a negative payment on the sale, and
-- restocked units go back as a 'void' movement with reason 'return'.
CREATE TABLE sale_returns (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  sale_id TEXT NOT NULL REFERENCES sales (id),
  business_date TEXT NOT NULL,
  amount INTEGER NOT NULL CHECK (amount >= 0),
  method TEXT NOT NULL CHECK (method IN ('cash', 'mobile_money', 'credit')),
  reason TEXT NOT NULL,
  approved_by TEXT REFERENCES users (id),
  user_id TEXT NOT NULL REFERENCES users (id),
  device_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX sale_returns_sale ON sale_returns (sale_id);
CREATE INDEX sale_returns_day ON sale_returns (shop_id, business_date);

CREATE TABLE sale_return_items (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  return_id TEXT NOT NULL REFERENCES sale_returns (id),
  sale_item_id TEXT NOT NULL REFERENCES sale_items (id),
  item_id TEXT NOT NULL REFERENCES items (id),
  qty INTEGER NOT NULL CHECK (qty > 0),
  unit_price INTEGER NOT NULL CHECK (unit_price >= 0),
  unit_cost INTEGER NOT NULL CHECK (unit_cost >= 0),
  line_total INTEGER NOT NULL CHECK (line_total = qty * unit_price),
  restocked INTEGER NOT NULL CHECK (restocked IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX sale_return_items_return ON sale_return_items (return_id);
CREATE INDEX sale_return_items_line ON sale_return_items (sale_item_id);

CREATE TRIGGER sale_returns_no_update BEFORE UPDATE ON sale_returns
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a return cannot be changed');
END;

CREATE TRIGGER sale_returns_no_delete BEFORE DELETE ON sale_returns
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a return cannot be changed');
END;

CREATE TRIGGER sale_return_items_no_update BEFORE UPDATE ON sale_return_items
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a return cannot be changed');
END;

CREATE TRIGGER sale_return_items_no_delete BEFORE DELETE ON sale_return_items
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a return cannot be changed');
END;

-- The lines have no date of their own: the return's row carries the guard.
CREATE TRIGGER sale_returns_not_in_closed_day BEFORE INSERT ON sale_returns
WHEN NEW.device_id = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM day_closes
              WHERE shop_id = NEW.shop_id AND business_date = NEW.business_date
                AND deleted_at IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'vantolo: that day is closed');
END;

CREATE TABLE prescriptions (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  sale_id TEXT NOT NULL UNIQUE REFERENCES sales (id),
  patient TEXT NOT NULL,
  prescriber TEXT NOT NULL,
  reference TEXT,
  user_id TEXT NOT NULL REFERENCES users (id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE TRIGGER prescriptions_no_update BEFORE UPDATE ON prescriptions
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a prescription record cannot be changed');
END;

CREATE TRIGGER prescriptions_no_delete BEFORE DELETE ON prescriptions
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a prescription record cannot be changed');
END;

ALTER TABLE payments ADD COLUMN provider TEXT;
ALTER TABLE payments ADD COLUMN reference TEXT;

-- Not unique: the selling code checks that a reference is not used twice.
CREATE INDEX payments_reference ON payments (shop_id, reference) WHERE reference IS NOT NULL;

ALTER TABLE items ADD COLUMN pack_price INTEGER CHECK (pack_price IS NULL OR pack_price >= 0);
ALTER TABLE sale_items ADD COLUMN per INTEGER NOT NULL DEFAULT 1 CHECK (per >= 1);

ALTER TABLE day_closes ADD COLUMN cash_paid_out INTEGER NOT NULL DEFAULT 0;

DROP TRIGGER day_closes_only_explain;

-- As before, with the cash paid out kept among the close's figures.
CREATE TRIGGER day_closes_only_explain BEFORE UPDATE ON day_closes
WHEN (
  NEW.id = OLD.id
  AND NEW.shop_id = OLD.shop_id
  AND NEW.business_date = OLD.business_date
  AND NEW.opening_float = OLD.opening_float
  AND NEW.cash_sales = OLD.cash_sales
  AND NEW.cash_repayments = OLD.cash_repayments
  AND NEW.cash_refunds = OLD.cash_refunds
  AND NEW.cash_expected = OLD.cash_expected
  AND NEW.cash_counted = OLD.cash_counted
  AND NEW.difference = OLD.difference
  AND NEW.cash_left = OLD.cash_left
  AND NEW.sales_count = OLD.sales_count
  AND NEW.voids_count = OLD.voids_count
  AND NEW.sales_total = OLD.sales_total
  AND NEW.mobile_money = OLD.mobile_money
  AND NEW.credit = OLD.credit
  AND NEW.mobile_money_repayments = OLD.mobile_money_repayments
  AND NEW.discounts = OLD.discounts
  AND NEW.closed_by = OLD.closed_by
  AND NEW.closed_at = OLD.closed_at
  AND NEW.note IS OLD.note
  AND NEW.cash_paid_out = OLD.cash_paid_out
  AND (
    (OLD.explanation IS NULL AND NEW.explanation IS NOT NULL AND NEW.explained_by IS NOT NULL
     AND NEW.deleted_at IS OLD.deleted_at)
    OR (OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL
        AND NEW.explanation IS OLD.explanation
        AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') = '1')
  )
) IS NOT 1
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a closed day cannot be changed');
END;

-- Expenses, supplier entries, returns, their lines and prescriptions are never updated, so
-- they have no update trigger.
CREATE TRIGGER sync_expenses_insert AFTER INSERT ON expenses
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('expenses', NEW.id);
END;

CREATE TRIGGER sync_suppliers_insert AFTER INSERT ON suppliers
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('suppliers', NEW.id);
END;

CREATE TRIGGER sync_suppliers_update AFTER UPDATE ON suppliers
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('suppliers', NEW.id);
END;

CREATE TRIGGER sync_supplier_entries_insert AFTER INSERT ON supplier_entries
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('supplier_entries', NEW.id);
END;

CREATE TRIGGER sync_sale_returns_insert AFTER INSERT ON sale_returns
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('sale_returns', NEW.id);
END;

CREATE TRIGGER sync_sale_return_items_insert AFTER INSERT ON sale_return_items
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('sale_return_items', NEW.id);
END;

CREATE TRIGGER sync_prescriptions_insert AFTER INSERT ON prescriptions
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('prescriptions', NEW.id);
END;

