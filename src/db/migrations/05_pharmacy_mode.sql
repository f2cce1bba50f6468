-- 0005 Pharmacy mode
-- Indexes for stock per batch and first-expiry-first-out look-ups.

CREATE INDEX stock_movements_batch ON stock_movements (batch_id);

CREATE INDEX batches_expiry ON batches (shop_id, expiry_date) WHERE expiry_date IS NOT NULL AND deleted_at IS NULL;
