-- 0003 Selling
-- Customers, sales, sale lines and payments. Sales records are append-only: a void adds rows.

CREATE TABLE customers (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  name TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  credit_limit INTEGER NOT NULL DEFAULT 0 CHECK (credit_limit >= 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX customers_shop ON customers (shop_id);

CREATE TABLE sales (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  receipt_no TEXT NOT NULL,
  customer_id TEXT REFERENCES customers (id),
  user_id TEXT NOT NULL REFERENCES users (id),
  device_id TEXT NOT NULL,
  business_date TEXT NOT NULL,
  subtotal INTEGER NOT NULL CHECK (subtotal >= 0),
  discount INTEGER NOT NULL DEFAULT 0 CHECK (discount >= 0 AND discount <= subtotal),
  total INTEGER NOT NULL CHECK (total = subtotal - discount),
  discount_approved_by TEXT REFERENCES users (id),
  status TEXT NOT NULL DEFAULT 'completed' CHECK (status IN ('completed', 'voided')),
  voided_at TEXT,
  voided_by TEXT REFERENCES users (id),
  void_approved_by TEXT REFERENCES users (id),
  void_reason TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT,
  CHECK (status = 'completed' OR (voided_at IS NOT NULL AND voided_by IS NOT NULL AND void_reason IS NOT NULL))
);

-- Over every row, removed or not: a receipt number is never given twice.
CREATE UNIQUE INDEX sales_receipt ON sales (shop_id, receipt_no);
CREATE INDEX sales_day ON sales (shop_id, business_date);

CREATE TRIGGER sales_no_delete BEFORE DELETE ON sales
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a sale cannot be deleted; void it');
END;

-- The single void is the only change a sale may ever have; the void's own columns and the
-- bookkeeping may change with it. "IS NOT 1" rather than NOT: a comparison with a NULL (an id
-- set to NULL) is unknown, and an unknown must refuse, not let the update through.
CREATE TRIGGER sales_only_void BEFORE UPDATE ON sales
WHEN (
  OLD.status = 'completed' AND NEW.status = 'voided'
  AND NEW.id = OLD.id
  AND NEW.shop_id = OLD.shop_id
  AND NEW.receipt_no = OLD.receipt_no
  AND NEW.user_id = OLD.user_id
  AND NEW.device_id = OLD.device_id
  AND NEW.business_date = OLD.business_date
  AND NEW.subtotal = OLD.subtotal
  AND NEW.discount = OLD.discount
  AND NEW.total = OLD.total
  AND NEW.created_at = OLD.created_at
  AND NEW.customer_id IS OLD.customer_id
  AND NEW.discount_approved_by IS OLD.discount_approved_by
  AND NEW.deleted_at IS OLD.deleted_at
) IS NOT 1
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a sale cannot be changed, only voided once');
END;

CREATE TABLE sale_items (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  sale_id TEXT NOT NULL REFERENCES sales (id),
  item_id TEXT NOT NULL REFERENCES items (id),
  batch_id TEXT NOT NULL REFERENCES batches (id),
  name TEXT NOT NULL,
  qty INTEGER NOT NULL CHECK (qty > 0),
  unit_price INTEGER NOT NULL CHECK (unit_price >= 0),
  unit_cost INTEGER NOT NULL CHECK (unit_cost >= 0),
  line_total INTEGER NOT NULL CHECK (line_total = qty * unit_price),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX sale_items_sale ON sale_items (sale_id);
CREATE INDEX sale_items_item ON sale_items (item_id);

CREATE TRIGGER sale_items_no_update BEFORE UPDATE ON sale_items
BEGIN
  SELECT RAISE(ABORT, 'vantolo: sale lines cannot be changed');
END;

CREATE TRIGGER sale_items_no_delete BEFORE DELETE ON sale_items
BEGIN
  SELECT RAISE(ABORT, 'vantolo: sale lines cannot be changed');
END;

CREATE TABLE payments (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  sale_id TEXT REFERENCES sales (id),
  customer_id TEXT REFERENCES customers (id),
  method TEXT NOT NULL CHECK (method IN ('cash', 'mobile_money', 'credit')),
  amount INTEGER NOT NULL,
  tendered INTEGER,
  reverses_id TEXT REFERENCES payments (id),
  user_id TEXT NOT NULL REFERENCES users (id),
  device_id TEXT NOT NULL,
  business_date TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT,
  CHECK (sale_id IS NOT NULL OR customer_id IS NOT NULL),
  CHECK (method <> 'credit' OR customer_id IS NOT NULL)
);

CREATE INDEX payments_sale ON payments (sale_id);
CREATE INDEX payments_day ON payments (shop_id, business_date);
CREATE INDEX payments_customer ON payments (customer_id);

CREATE TRIGGER payments_no_update BEFORE UPDATE ON payments
BEGIN
  SELECT RAISE(ABORT, 'vantolo: payments cannot be changed');
END;

CREATE TRIGGER payments_no_delete BEFORE DELETE ON payments
BEGIN
  SELECT RAISE(ABORT, 'vantolo: payments cannot be changed');
END;
