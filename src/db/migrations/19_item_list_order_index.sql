-- 0019 Items in the list's order
-- The report counts the shop's stock item by item in the item list's order (by name without
-- regard to case, then by id) and read every live item to sort them itself. This index holds the
-- live items of a shop in that order with every column the count reads, so the items come out of
-- it already in order and no row of the table is read.
CREATE INDEX items_list_order
  ON items (shop_id, name COLLATE NOCASE, id, category_id, active, deleted_at)
  WHERE deleted_at IS NULL;
