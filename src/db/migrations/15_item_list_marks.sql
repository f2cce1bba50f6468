-- 0015 Item list marks
-- The item list keeps each item's written entry between calls and asks, per call, only for the
-- items changed since: every change that alters what the list shows of an item stamps that item
-- here with a number above every stamp before it. Stamps only ever rise (a row is stamped again
-- in place, never removed), so "stamped above the last number seen", read in the same snapshot
-- as the rows, names exactly the items to read again. The table is this till's own and is never
-- synced; rows pulled from another till stamp it through the same triggers.
CREATE TABLE item_list_marks (
  shop_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  stamp INTEGER NOT NULL,
  PRIMARY KEY (shop_id, item_id)
) WITHOUT ROWID;

CREATE INDEX item_list_marks_stamp ON item_list_marks (stamp);

-- Inserting (shop_id, item_id) here stamps the item. The statements below meet no conflict, so
-- a writer's own conflict clause (INSERT OR IGNORE of pulled rows), which takes the place of a
-- trigger's, changes nothing.
CREATE VIEW item_list_touch (shop_id, item_id) AS SELECT shop_id, item_id FROM item_list_marks;

CREATE TRIGGER item_list_touch_insert INSTEAD OF INSERT ON item_list_touch
BEGIN
  UPDATE item_list_marks SET stamp = (SELECT max(stamp) + 1 FROM item_list_marks)
  WHERE shop_id = NEW.shop_id AND item_id = NEW.item_id;
  INSERT INTO item_list_marks (shop_id, item_id, stamp)
  SELECT NEW.shop_id, NEW.item_id, COALESCE((SELECT max(stamp) FROM item_list_marks), 0) + 1
  WHERE NOT EXISTS (SELECT 1 FROM item_list_marks
                    WHERE shop_id = NEW.shop_id AND item_id = NEW.item_id);
END;

-- The item row itself.
CREATE TRIGGER item_list_items_insert AFTER INSERT ON items
BEGIN
  INSERT INTO item_list_touch VALUES (NEW.shop_id, NEW.id);
END;
CREATE TRIGGER item_list_items_update AFTER UPDATE ON items
BEGIN
  INSERT INTO item_list_touch VALUES (NEW.shop_id, NEW.id);
  INSERT INTO item_list_touch SELECT OLD.shop_id, OLD.id
  WHERE OLD.shop_id IS NOT NEW.shop_id OR OLD.id IS NOT NEW.id;
END;
CREATE TRIGGER item_list_items_delete AFTER DELETE ON items
BEGIN
  INSERT INTO item_list_touch VALUES (OLD.shop_id, OLD.id);
END;

-- Its running figures: every movement and cost review reaches the list through them.
CREATE TRIGGER item_list_stock_insert AFTER INSERT ON item_stock
BEGIN
  INSERT INTO item_list_touch VALUES (NEW.shop_id, NEW.item_id);
END;
CREATE TRIGGER item_list_stock_update AFTER UPDATE ON item_stock
BEGIN
  INSERT INTO item_list_touch VALUES (NEW.shop_id, NEW.item_id);
  INSERT INTO item_list_touch SELECT OLD.shop_id, OLD.item_id
  WHERE OLD.shop_id IS NOT NEW.shop_id OR OLD.item_id IS NOT NEW.item_id;
END;
CREATE TRIGGER item_list_stock_delete AFTER DELETE ON item_stock
BEGIN
  INSERT INTO item_list_touch VALUES (OLD.shop_id, OLD.item_id);
END;

-- Its batches (their expiry dates and costs; their balances move with the figures above).
CREATE TRIGGER item_list_batches_insert AFTER INSERT ON batches
BEGIN
  INSERT INTO item_list_touch VALUES (NEW.shop_id, NEW.item_id);
END;
CREATE TRIGGER item_list_batches_update AFTER UPDATE ON batches
BEGIN
  INSERT INTO item_list_touch VALUES (NEW.shop_id, NEW.item_id);
  INSERT INTO item_list_touch SELECT OLD.shop_id, OLD.item_id
  WHERE OLD.shop_id IS NOT NEW.shop_id OR OLD.item_id IS NOT NEW.item_id;
END;
CREATE TRIGGER item_list_batches_delete AFTER DELETE ON batches
BEGIN
  INSERT INTO item_list_touch VALUES (OLD.shop_id, OLD.item_id);
END;

-- Its flags asking for a count.
CREATE TRIGGER item_list_flags_insert AFTER INSERT ON count_flags
BEGIN
  INSERT INTO item_list_touch VALUES (NEW.shop_id, NEW.item_id);
END;
CREATE TRIGGER item_list_flags_update AFTER UPDATE ON count_flags
BEGIN
  INSERT INTO item_list_touch VALUES (NEW.shop_id, NEW.item_id);
  INSERT INTO item_list_touch SELECT OLD.shop_id, OLD.item_id
  WHERE OLD.shop_id IS NOT NEW.shop_id OR OLD.item_id IS NOT NEW.item_id;
END;
CREATE TRIGGER item_list_flags_delete AFTER DELETE ON count_flags
BEGIN
  INSERT INTO item_list_touch VALUES (OLD.shop_id, OLD.item_id);
END;

-- Its picture (a picture's id is its item's).
CREATE TRIGGER item_list_photos_insert AFTER INSERT ON item_photos
BEGIN
  INSERT INTO item_list_touch VALUES (NEW.shop_id, NEW.id);
END;
CREATE TRIGGER item_list_photos_update AFTER UPDATE ON item_photos
BEGIN
  INSERT INTO item_list_touch VALUES (NEW.shop_id, NEW.id);
  INSERT INTO item_list_touch SELECT OLD.shop_id, OLD.id
  WHERE OLD.shop_id IS NOT NEW.shop_id OR OLD.id IS NOT NEW.id;
END;
CREATE TRIGGER item_list_photos_delete AFTER DELETE ON item_photos
BEGIN
  INSERT INTO item_list_touch VALUES (OLD.shop_id, OLD.id);
END;

-- Its category's name: every item of the category, found by an index of their own, since rows
-- of categories come in by the hundred when a till first joins its shop.
CREATE INDEX items_category ON items (category_id);

CREATE TRIGGER item_list_categories_insert AFTER INSERT ON categories
BEGIN
  INSERT INTO item_list_touch SELECT shop_id, id FROM items WHERE category_id = NEW.id;
END;
CREATE TRIGGER item_list_categories_update AFTER UPDATE ON categories
BEGIN
  INSERT INTO item_list_touch SELECT shop_id, id FROM items
  WHERE category_id = NEW.id OR category_id = OLD.id;
END;
CREATE TRIGGER item_list_categories_delete AFTER DELETE ON categories
BEGIN
  INSERT INTO item_list_touch SELECT shop_id, id FROM items WHERE category_id = OLD.id;
END;
