-- 0004 Daily close
-- One close per shop and trading day, kept as it was made, and the refusal of new money rows
-- made on this device for a closed day.

CREATE TABLE day_closes (
  id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops (id),
  business_date TEXT NOT NULL,
  opening_float INTEGER NOT NULL CHECK (opening_float >= 0),
  cash_sales INTEGER NOT NULL,
  cash_repayments INTEGER NOT NULL,
  cash_refunds INTEGER NOT NULL,
  cash_expected INTEGER NOT NULL,
  cash_counted INTEGER NOT NULL CHECK (cash_counted >= 0),
  difference INTEGER NOT NULL CHECK (difference = cash_counted - cash_expected),
  cash_left INTEGER NOT NULL CHECK (cash_left >= 0 AND cash_left <= cash_counted),
  sales_count INTEGER NOT NULL,
  voids_count INTEGER NOT NULL,
  sales_total INTEGER NOT NULL,
  mobile_money INTEGER NOT NULL,
  credit INTEGER NOT NULL,
  mobile_money_repayments INTEGER NOT NULL,
  discounts INTEGER NOT NULL,
  note TEXT,
  closed_by TEXT NOT NULL REFERENCES users (id),
  closed_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  explanation TEXT,
  explained_by TEXT REFERENCES users (id),
  explained_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

-- The first close of a day wins; a close that lost to another till's is marked removed.
CREATE UNIQUE INDEX day_closes_date ON day_closes (shop_id, business_date) WHERE deleted_at IS NULL;

CREATE TRIGGER day_closes_no_delete BEFORE DELETE ON day_closes
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a closed day cannot be reopened');
END;

-- The figures are never recomputed, so late sales can show on the next close; the owner's
-- explanation of a difference is the one thing added afterwards, and only once. As for sales,
-- an unknown comparison (a NULL) refuses.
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
  AND OLD.explanation IS NULL AND NEW.explanation IS NOT NULL AND NEW.explained_by IS NOT NULL
  AND NEW.deleted_at IS OLD.deleted_at
) IS NOT 1
BEGIN
  SELECT RAISE(ABORT, 'vantolo: a closed day cannot be changed');
END;

-- Only rows made here are refused: another till's offline sale for the day still arrives by
-- sync and shows on the next close as a late arrival.
CREATE TRIGGER sales_not_in_closed_day BEFORE INSERT ON sales
WHEN NEW.device_id = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM day_closes
              WHERE shop_id = NEW.shop_id AND business_date = NEW.business_date
                AND deleted_at IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'vantolo: that day is closed');
END;

CREATE TRIGGER payments_not_in_closed_day BEFORE INSERT ON payments
WHEN NEW.device_id = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM day_closes
              WHERE shop_id = NEW.shop_id AND business_date = NEW.business_date
                AND deleted_at IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'vantolo: that day is closed');
END;
