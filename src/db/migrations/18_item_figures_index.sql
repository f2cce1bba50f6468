-- 0018 Item figures from one index
-- When a movement arrives dated before others of its item (a row pulled late from a till that
-- was offline, a restore), the running figures' trigger makes the item's figures again from the
-- item's rows. Those reads needed the shop and the reason of every row, which no index of the
-- item held, so each row was looked up again in the table, its page anywhere in the file. One
-- index now holds everything the item's reads take, in their order, and takes the place of the
-- two item indexes it extends. The trigger reads each row's reviewed cost once rather than once
-- per figure. What the trigger writes is unchanged.
CREATE INDEX stock_movements_item_figures
  ON stock_movements (item_id, created_at, id, type, qty, unit_cost, deleted_at, shop_id, reason);
DROP INDEX stock_movements_item_costs;
DROP INDEX stock_movements_item;

DROP TRIGGER item_stock_movement;

CREATE TRIGGER item_stock_movement AFTER INSERT ON stock_movements
WHEN NEW.deleted_at IS NULL
BEGIN
  UPDATE item_stock SET
    on_hand = CASE WHEN typeof(on_hand + NEW.qty) = 'integer' THEN on_hand + NEW.qty END,
    avg_cost = CASE WHEN typeof(on_hand + NEW.qty) <> 'integer' THEN NULL
      WHEN NEW.type IN ('receive', 'void') AND NEW.qty > 0
      THEN stock_average(avg_cost, on_hand, NEW.qty,
        COALESCE((SELECT r.unit_cost FROM cost_reviews r WHERE r.movement_id = NEW.id
                  AND r.deleted_at IS NULL), NEW.unit_cost))
      ELSE avg_cost END,
    last_count_at = CASE WHEN NEW.type = 'adjust' AND NEW.reason = 'count_correction'
      AND (last_count_at IS NULL OR last_count_at < NEW.created_at)
      THEN NEW.created_at ELSE last_count_at END
  WHERE shop_id = NEW.shop_id AND item_id = NEW.item_id
    AND NOT EXISTS (SELECT 1 FROM stock_movements m WHERE m.item_id = NEW.item_id
      AND +m.shop_id = NEW.shop_id AND m.deleted_at IS NULL
      AND (m.created_at, m.id) > (NEW.created_at, NEW.id));

  DELETE FROM item_stock WHERE shop_id = NEW.shop_id AND item_id = NEW.item_id
    AND EXISTS (SELECT 1 FROM stock_movements l WHERE l.item_id = NEW.item_id
      AND +l.shop_id = NEW.shop_id AND l.deleted_at IS NULL
      AND (l.created_at, l.id) > (NEW.created_at, NEW.id));

  -- A movement has at most one review (its id is unique there), so the join adds no row.
  INSERT INTO item_stock (shop_id, item_id, on_hand, avg_cost, last_count_at)
  SELECT NEW.shop_id, NEW.item_id,
    stock_on_hand(m.type, m.qty, COALESCE(r.unit_cost, m.unit_cost)
      ORDER BY m.created_at, m.id),
    stock_average_cost(m.type, m.qty, COALESCE(r.unit_cost, m.unit_cost)
      ORDER BY m.created_at, m.id),
    max(CASE WHEN m.type = 'adjust' AND m.reason = 'count_correction' THEN m.created_at END)
  FROM stock_movements m
    LEFT JOIN cost_reviews r ON r.movement_id = m.id AND r.deleted_at IS NULL
  WHERE m.item_id = NEW.item_id AND +m.shop_id = NEW.shop_id AND m.deleted_at IS NULL
    AND NOT EXISTS (SELECT 1 FROM item_stock s WHERE s.shop_id = NEW.shop_id
      AND s.item_id = NEW.item_id)
  HAVING count(*) > 0;
END;
