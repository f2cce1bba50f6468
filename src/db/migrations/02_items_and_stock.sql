-- 0002 Items and stock
-- The catalogue and the stock ledger: categories, items, batches, movements, cost reviews, count flags.

CREATE TABLE categories (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE UNIQUE INDEX categories_name ON categories (shop_id, name COLLATE NOCASE) WHERE deleted_at IS NULL;

CREATE TABLE items (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  category_id TEXT REFERENCES categories (id),
  name TEXT NOT NULL,
  generic_name TEXT,
  strength TEXT,
  form TEXT,
  barcode TEXT,
  base_unit TEXT NOT NULL DEFAULT 'piece',
  pack_unit TEXT,
  pack_size INTEGER CHECK (pack_size IS NULL OR pack_size >= 1),
  cost_price INTEGER NOT NULL DEFAULT 0 CHECK (cost_price >= 0),
  sell_price INTEGER NOT NULL CHECK (sell_price >= 0),
  reorder_level INTEGER NOT NULL DEFAULT 0 CHECK (reorder_level >= 0),
  rx_only INTEGER NOT NULL DEFAULT 0 CHECK (rx_only IN (0, 1)),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX items_shop ON items (shop_id);

-- Items without a barcode, and removed items, never collide.
CREATE UNIQUE INDEX items_barcode ON items (shop_id, barcode) WHERE barcode IS NOT NULL AND deleted_at IS NULL;

CREATE TABLE batches (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  item_id TEXT NOT NULL REFERENCES items (id),
  batch_no TEXT,
  expiry_date TEXT,
  cost_price INTEGER,
  received_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX batches_item ON batches (item_id);

-- Stock on hand is the sum of this ledger, so a row once written must stay as written.
CREATE TABLE stock_movements (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  item_id TEXT NOT NULL REFERENCES items (id),
  batch_id TEXT NOT NULL REFERENCES batches (id),
  type TEXT NOT NULL CHECK (type IN ('receive', 'sale', 'void', 'adjust')),
  qty INTEGER NOT NULL,
  unit_cost INTEGER NOT NULL DEFAULT 0 CHECK (unit_cost >= 0),
  reason TEXT,
  note TEXT,
  cost_source TEXT CHECK (cost_source IN ('entered', 'last_cost')),
  ref_id TEXT,
  user_id TEXT NOT NULL REFERENCES users (id),
  device_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT,
  CHECK (type <> 'adjust' OR reason IN ('damaged', 'expired', 'count_correction', 'theft')),
  -- A movement of nothing exists only as a count that found the records right.
  CHECK (qty <> 0 OR (type = 'adjust' AND reason = 'count_correction'))
);

CREATE INDEX stock_movements_item ON stock_movements (item_id, created_at);
CREATE INDEX stock_movements_shop ON stock_movements (shop_id, created_at);

CREATE TRIGGER stock_movements_no_update BEFORE UPDATE ON stock_movements
BEGIN
  SELECT RAISE(ABORT, 'vantolo: stock movements cannot be changed; record a new one');
END;

CREATE TRIGGER stock_movements_no_delete BEFORE DELETE ON stock_movements
BEGIN
  SELECT RAISE(ABORT, 'vantolo: stock movements cannot be changed; record a new one');
END;

CREATE TABLE cost_reviews (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  movement_id TEXT NOT NULL UNIQUE REFERENCES stock_movements (id),
  unit_cost INTEGER NOT NULL CHECK (unit_cost >= 0),
  user_id TEXT NOT NULL REFERENCES users (id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE TRIGGER cost_reviews_no_update BEFORE UPDATE ON cost_reviews
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a cost review cannot be changed');
END;

-- A flag is cleared by any later count of its item, never by editing the flag.
CREATE TABLE count_flags (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  item_id TEXT NOT NULL REFERENCES items (id),
  reason TEXT NOT NULL,
  ref_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX count_flags_item ON count_flags (item_id, created_at);
