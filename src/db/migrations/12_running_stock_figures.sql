-- 0012 Running stock figures
-- Each item's on-hand quantity, moving average cost and latest count, kept beside the ledger so
-- the item list need not read every movement. The triggers below keep them in the transaction
-- of every movement and cost review, whoever writes it: this till's commands or rows pulled from
-- another till. The table is this till's own and is never synced: each till keeps it from its
-- own copy of the ledger, and it can always be rebuilt from the ledger alone.
CREATE TABLE item_stock (
  shop_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  on_hand INTEGER,   -- NULL: the running sum left 64 bits
  avg_cost INTEGER,  -- NULL: the moving average (or the sum under it) did not fit
  last_count_at TEXT,
  PRIMARY KEY (shop_id, item_id)
) WITHOUT ROWID;

-- A movement after every other of its item (the usual case) moves the figures on by one step;
-- the first movement of an item, or one dated before another (a row pulled late from another
-- till), makes the item's figures again from its whole ledger. Rows are deleted and inserted,
-- never replaced: a writer's own conflict clause (INSERT OR IGNORE of pulled rows) would take
-- the place of the trigger's and silently keep the old figures.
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
      AND m.shop_id = NEW.shop_id AND m.deleted_at IS NULL
      AND (m.created_at, m.id) > (NEW.created_at, NEW.id));

  DELETE FROM item_stock WHERE shop_id = NEW.shop_id AND item_id = NEW.item_id
    AND EXISTS (SELECT 1 FROM stock_movements l WHERE l.item_id = NEW.item_id
      AND l.shop_id = NEW.shop_id AND l.deleted_at IS NULL
      AND (l.created_at, l.id) > (NEW.created_at, NEW.id));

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
    AND NOT EXISTS (SELECT 1 FROM item_stock s WHERE s.shop_id = NEW.shop_id
      AND s.item_id = NEW.item_id)
  HAVING count(*) > 0;
END;

-- A cost review, or its removal, changes the cost of a receipt already in the average: the
-- item's figures are made again from its ledger. A review that arrives before its movement
-- changes nothing here; the movement's own trigger reads it.
CREATE TRIGGER item_stock_review_insert AFTER INSERT ON cost_reviews
BEGIN
  DELETE FROM item_stock WHERE (shop_id, item_id) IN
    (SELECT shop_id, item_id FROM stock_movements WHERE id = NEW.movement_id);
  INSERT INTO item_stock (shop_id, item_id, on_hand, avg_cost, last_count_at)
  SELECT m.shop_id, m.item_id,
    stock_on_hand(m.type, m.qty, COALESCE((SELECT r.unit_cost FROM cost_reviews r
      WHERE r.movement_id = m.id AND r.deleted_at IS NULL), m.unit_cost)
      ORDER BY m.created_at, m.id),
    stock_average_cost(m.type, m.qty, COALESCE((SELECT r.unit_cost FROM cost_reviews r
      WHERE r.movement_id = m.id AND r.deleted_at IS NULL), m.unit_cost)
      ORDER BY m.created_at, m.id),
    max(CASE WHEN m.type = 'adjust' AND m.reason = 'count_correction' THEN m.created_at END)
  FROM stock_movements t JOIN stock_movements m ON m.item_id = t.item_id AND m.shop_id = t.shop_id
  WHERE t.id = NEW.movement_id AND m.deleted_at IS NULL
  GROUP BY m.shop_id, m.item_id;
END;

CREATE TRIGGER item_stock_review_delete AFTER DELETE ON cost_reviews
BEGIN
  DELETE FROM item_stock WHERE (shop_id, item_id) IN
    (SELECT shop_id, item_id FROM stock_movements WHERE id = OLD.movement_id);
  INSERT INTO item_stock (shop_id, item_id, on_hand, avg_cost, last_count_at)
  SELECT m.shop_id, m.item_id,
    stock_on_hand(m.type, m.qty, COALESCE((SELECT r.unit_cost FROM cost_reviews r
      WHERE r.movement_id = m.id AND r.deleted_at IS NULL), m.unit_cost)
      ORDER BY m.created_at, m.id),
    stock_average_cost(m.type, m.qty, COALESCE((SELECT r.unit_cost FROM cost_reviews r
      WHERE r.movement_id = m.id AND r.deleted_at IS NULL), m.unit_cost)
      ORDER BY m.created_at, m.id),
    max(CASE WHEN m.type = 'adjust' AND m.reason = 'count_correction' THEN m.created_at END)
  FROM stock_movements t JOIN stock_movements m ON m.item_id = t.item_id AND m.shop_id = t.shop_id
  WHERE t.id = OLD.movement_id AND m.deleted_at IS NULL
  GROUP BY m.shop_id, m.item_id;
END;

INSERT INTO item_stock (shop_id, item_id, on_hand, avg_cost, last_count_at)
SELECT m.shop_id, m.item_id,
  stock_on_hand(m.type, m.qty, COALESCE((SELECT r.unit_cost FROM cost_reviews r
    WHERE r.movement_id = m.id AND r.deleted_at IS NULL), m.unit_cost)
    ORDER BY m.created_at, m.id),
  stock_average_cost(m.type, m.qty, COALESCE((SELECT r.unit_cost FROM cost_reviews r
    WHERE r.movement_id = m.id AND r.deleted_at IS NULL), m.unit_cost)
    ORDER BY m.created_at, m.id),
  max(CASE WHEN m.type = 'adjust' AND m.reason = 'count_correction' THEN m.created_at END)
FROM stock_movements m
WHERE m.deleted_at IS NULL
GROUP BY m.shop_id, m.item_id;
