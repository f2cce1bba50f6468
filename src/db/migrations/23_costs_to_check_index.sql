-- 0023 The costs to check from an index of their own
-- The stock page lists the receipts taken in at the last cost that the owner has not checked. The
-- shop's movement index held every movement, so finding those few read the whole ledger, row by
-- row. This index holds only the live movements at the last cost, in the order the page lists them.
CREATE INDEX stock_movements_costs_to_check ON stock_movements (shop_id, created_at)
  WHERE cost_source = 'last_cost' AND deleted_at IS NULL;
