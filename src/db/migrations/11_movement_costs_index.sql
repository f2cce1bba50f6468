-- 0011 Movement costs by item
-- A sale reads each item's cost entries to price its stock. The movements of one item lie
-- scattered over the table's pages, so this index holds everything that read needs, in the
-- order it reads them.
CREATE INDEX stock_movements_item_costs
  ON stock_movements (item_id, created_at, id, type, qty, unit_cost, deleted_at);
