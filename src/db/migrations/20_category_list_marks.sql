-- 0020 Category list marks
-- A category's name shows on every item of it in the item list. Rather than stamping each of
-- those items when the category changes (thousands of rows for one rename), the category itself
-- is stamped here, once, and the list reads again the items that name a category stamped above
-- the last number it saw. These stamps rise on a count of their own, beside the item marks', and
-- the table is this till's own, never synced, stamped by the triggers below for rows pulled from
-- another till too. A category is marked by its id alone, as its items name it.
CREATE TABLE category_list_marks (
  category_id TEXT NOT NULL PRIMARY KEY,
  stamp INTEGER NOT NULL
) WITHOUT ROWID;

CREATE INDEX category_list_marks_stamp ON category_list_marks (stamp);

-- Inserting a category's id here stamps it; as with the item marks, no statement below meets a
-- conflict, so a writer's own conflict clause changes nothing.
CREATE VIEW category_list_touch (category_id) AS SELECT category_id FROM category_list_marks;

CREATE TRIGGER category_list_touch_insert INSTEAD OF INSERT ON category_list_touch
BEGIN
  UPDATE category_list_marks SET stamp = (SELECT max(stamp) + 1 FROM category_list_marks)
  WHERE category_id = NEW.category_id;
  INSERT INTO category_list_marks (category_id, stamp)
  SELECT NEW.category_id, COALESCE((SELECT max(stamp) FROM category_list_marks), 0) + 1
  WHERE NOT EXISTS (SELECT 1 FROM category_list_marks WHERE category_id = NEW.category_id);
END;

DROP TRIGGER item_list_categories_insert;
DROP TRIGGER item_list_categories_update;
DROP TRIGGER item_list_categories_delete;

CREATE TRIGGER category_list_categories_insert AFTER INSERT ON categories
BEGIN
  INSERT INTO category_list_touch VALUES (NEW.id);
END;
CREATE TRIGGER category_list_categories_update AFTER UPDATE ON categories
BEGIN
  INSERT INTO category_list_touch VALUES (NEW.id);
  INSERT INTO category_list_touch SELECT OLD.id WHERE OLD.id IS NOT NEW.id;
END;
CREATE TRIGGER category_list_categories_delete AFTER DELETE ON categories
BEGIN
  INSERT INTO category_list_touch VALUES (OLD.id);
END;
