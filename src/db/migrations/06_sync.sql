-- 0006 Sync
-- This till's sync settings and outbox, the triggers that queue its own writes to the synced
-- tables, and a close guard that lets sync mark a losing close as removed.

CREATE TABLE sync_state (
  key TEXT PRIMARY KEY,
  value TEXT
);

-- AUTOINCREMENT never reuses a number, so a re-queued row always goes behind every entry made
-- before it, and deleting a sent entry by seq never drops a change made while it was sent.
CREATE TABLE sync_outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  tbl TEXT NOT NULL,
  id TEXT NOT NULL,
  UNIQUE (tbl, id)
);

-- Each queues only this device's own writes, only once linked (a 'token' is stored), and never
-- while pulled rows are applied, so no change bounces between devices. INSERT OR REPLACE moves
-- an already queued row to the back.
CREATE TRIGGER sync_shops_insert AFTER INSERT ON shops
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('shops', NEW.id);
END;

CREATE TRIGGER sync_shops_update AFTER UPDATE ON shops
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('shops', NEW.id);
END;

CREATE TRIGGER sync_users_insert AFTER INSERT ON users
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('users', NEW.id);
END;

CREATE TRIGGER sync_users_update AFTER UPDATE ON users
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('users', NEW.id);
END;

CREATE TRIGGER sync_devices_insert AFTER INSERT ON devices
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('devices', NEW.id);
END;

CREATE TRIGGER sync_devices_update AFTER UPDATE ON devices
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('devices', NEW.id);
END;

CREATE TRIGGER sync_categories_insert AFTER INSERT ON categories
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('categories', NEW.id);
END;

CREATE TRIGGER sync_categories_update AFTER UPDATE ON categories
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('categories', NEW.id);
END;

CREATE TRIGGER sync_items_insert AFTER INSERT ON items
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('items', NEW.id);
END;

CREATE TRIGGER sync_items_update AFTER UPDATE ON items
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('items', NEW.id);
END;

CREATE TRIGGER sync_batches_insert AFTER INSERT ON batches
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('batches', NEW.id);
END;

CREATE TRIGGER sync_batches_update AFTER UPDATE ON batches
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('batches', NEW.id);
END;

CREATE TRIGGER sync_customers_insert AFTER INSERT ON customers
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('customers', NEW.id);
END;

CREATE TRIGGER sync_customers_update AFTER UPDATE ON customers
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('customers', NEW.id);
END;

CREATE TRIGGER sync_sales_insert AFTER INSERT ON sales
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('sales', NEW.id);
END;

CREATE TRIGGER sync_sales_update AFTER UPDATE ON sales
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('sales', NEW.id);
END;

CREATE TRIGGER sync_sale_items_insert AFTER INSERT ON sale_items
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('sale_items', NEW.id);
END;

CREATE TRIGGER sync_sale_items_update AFTER UPDATE ON sale_items
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('sale_items', NEW.id);
END;

CREATE TRIGGER sync_stock_movements_insert AFTER INSERT ON stock_movements
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('stock_movements', NEW.id);
END;

CREATE TRIGGER sync_stock_movements_update AFTER UPDATE ON stock_movements
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('stock_movements', NEW.id);
END;

CREATE TRIGGER sync_cost_reviews_insert AFTER INSERT ON cost_reviews
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('cost_reviews', NEW.id);
END;

CREATE TRIGGER sync_cost_reviews_update AFTER UPDATE ON cost_reviews
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('cost_reviews', NEW.id);
END;

CREATE TRIGGER sync_count_flags_insert AFTER INSERT ON count_flags
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('count_flags', NEW.id);
END;

CREATE TRIGGER sync_count_flags_update AFTER UPDATE ON count_flags
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('count_flags', NEW.id);
END;

CREATE TRIGGER sync_payments_insert AFTER INSERT ON payments
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('payments', NEW.id);
END;

CREATE TRIGGER sync_payments_update AFTER UPDATE ON payments
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('payments', NEW.id);
END;

CREATE TRIGGER sync_day_closes_insert AFTER INSERT ON day_closes
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('day_closes', NEW.id);
END;

CREATE TRIGGER sync_day_closes_update AFTER UPDATE ON day_closes
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('day_closes', NEW.id);
END;

CREATE TRIGGER sync_audit_log_insert AFTER INSERT ON audit_log
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('audit_log', NEW.id);
END;

CREATE TRIGGER sync_audit_log_update AFTER UPDATE ON audit_log
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('audit_log', NEW.id);
END;

DROP TRIGGER day_closes_only_explain;

-- Besides the one explanation, sync may mark a losing close as removed while it applies pulled
-- rows; never both in one update.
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
