-- 0016 One void of a sale
-- Two tills may void one sale before either hears of the other. Each writes the voided sale and
-- the rows that undo it (a negative payment per payment, a movement putting each line back),
-- under ids derived from what they undo, so both write the same rows, each with its own who,
-- when and why. Sync keeps the earlier void everywhere (the device id breaks a tie), and a till
-- that holds the other one takes the winner's version of those rows: the only change these
-- tables ever take besides the single void, made only while pulled rows are applied, and only
-- in the void's own columns and the bookkeeping. Amounts, quantities and everything else stay
-- as both voids wrote them.

DROP TRIGGER sales_only_void;

CREATE TRIGGER sales_only_void BEFORE UPDATE ON sales
WHEN (
  ((OLD.status = 'completed' AND NEW.status = 'voided')
    OR (OLD.status = 'voided' AND NEW.status = 'voided'
      AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') = '1'
      AND NEW.wholesale = OLD.wholesale
      AND NEW.wholesale_approved_by IS OLD.wholesale_approved_by))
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

DROP TRIGGER payments_no_update;

CREATE TRIGGER payments_no_update BEFORE UPDATE ON payments
WHEN (
  COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') = '1'
  AND OLD.reverses_id IS NOT NULL
  AND OLD.sale_id IS NOT NULL
  AND NEW.id = OLD.id
  AND NEW.shop_id = OLD.shop_id
  AND NEW.sale_id = OLD.sale_id
  AND NEW.customer_id IS OLD.customer_id
  AND NEW.method = OLD.method
  AND NEW.amount = OLD.amount
  AND NEW.tendered IS OLD.tendered
  AND NEW.reverses_id = OLD.reverses_id
  AND NEW.business_date = OLD.business_date
  AND NEW.deleted_at IS OLD.deleted_at
  AND NEW.provider IS OLD.provider
  AND NEW.reference IS OLD.reference
) IS NOT 1
BEGIN
  SELECT RAISE(ABORT, 'vantolo: payments cannot be changed');
END;

DROP TRIGGER stock_movements_no_update;

CREATE TRIGGER stock_movements_no_update BEFORE UPDATE ON stock_movements
WHEN (
  COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') = '1'
  AND OLD.type = 'void'
  AND OLD.reason IS NULL
  AND NEW.id = OLD.id
  AND NEW.shop_id = OLD.shop_id
  AND NEW.item_id = OLD.item_id
  AND NEW.batch_id = OLD.batch_id
  AND NEW.type = OLD.type
  AND NEW.qty = OLD.qty
  AND NEW.unit_cost = OLD.unit_cost
  AND NEW.reason IS OLD.reason
  AND NEW.note IS OLD.note
  AND NEW.cost_source IS OLD.cost_source
  AND NEW.ref_id IS OLD.ref_id
  AND NEW.deleted_at IS OLD.deleted_at
) IS NOT 1
BEGIN
  SELECT RAISE(ABORT, 'vantolo: stock movements cannot be changed; record a new one');
END;

-- The winner's movement may be dated before or after the one it replaces, and the running
-- average follows the ledger's date order: the item's figures are made again from its ledger.
CREATE TRIGGER item_stock_movement_update AFTER UPDATE ON stock_movements
BEGIN
  DELETE FROM item_stock WHERE shop_id = NEW.shop_id AND item_id = NEW.item_id;

  INSERT INTO item_stock (shop_id, item_id, on_hand, avg_cost, last_count_at)
  SELECT NEW.shop_id, NEW.item_id,
    stock_on_hand(m.type, m.qty, COALESCE((SELECT r.unit_cost FROM cost_reviews r
      WHERE r.movement_id = m.id AND r.deleted_at IS NULL), m.unit_cost)
      ORDER BY m.created_at, m.id),
    stock_average_cost(m.type, m.qty, COALESCE((SELECT r.unit_cost FROM cost_reviews r
      WHERE r.movement_id = m.id AND r.deleted_at IS NULL), m.unit_cost)
      ORDER BY m.created_at, m.id),
    max(CASE WHEN m.type = 'adjust' AND m.reason = 'count_correction' THEN m.created_at END)
  FROM stock_movements m
  WHERE m.item_id = NEW.item_id AND m.shop_id = NEW.shop_id AND m.deleted_at IS NULL
  HAVING count(*) > 0;
END;
