-- 0022 Batch balances from one index
-- A batch's stock is the sum of its live movements. The batch index held only the batch, so
-- each of its movements was read again from the table, its page anywhere in the file: the
-- expiry report, which sums every batch in its window, read a page per movement. This index
-- holds everything the sum reads and takes the place of the batch index it extends.
CREATE INDEX stock_movements_batch_qty ON stock_movements (batch_id, deleted_at, qty);
DROP INDEX stock_movements_batch;
