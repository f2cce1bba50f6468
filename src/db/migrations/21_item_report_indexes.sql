-- 0021 Items in id order, and the prescription-only items
-- The report values the shop's stock by walking its live items beside their running figures,
-- both in item id order, so each item meets its figures without a lookup and nothing is held
-- for the walk. The running figures are kept in that order already; this index holds the live
-- items of a shop in it with every column the walk reads, so no row of the table is read.
CREATE INDEX items_figures_order
  ON items (shop_id, id, name, category_id, active, deleted_at)
  WHERE deleted_at IS NULL;

-- The prescriptions register names the prescription-only items of each of its sales. Which
-- items those are is read once from this small index, rather than from the item row of every
-- line of every such sale.
CREATE INDEX items_prescription_only ON items (rx_only, id) WHERE rx_only = 1;
