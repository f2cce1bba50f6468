-- 0009 Wholesale prices
-- Wholesale prices on items, the wholesale mark and its approval on sales, and the shop's switch
-- that lets cashiers sell wholesale.

-- Empty: the item sells at its normal price on a wholesale sale too.
ALTER TABLE items ADD COLUMN wholesale_price INTEGER CHECK (wholesale_price IS NULL OR wholesale_price > 0);

ALTER TABLE sales ADD COLUMN wholesale INTEGER NOT NULL DEFAULT 0 CHECK (wholesale IN (0, 1));
ALTER TABLE sales ADD COLUMN wholesale_approved_by TEXT REFERENCES users (id);

ALTER TABLE shops ADD COLUMN cashier_can_wholesale INTEGER NOT NULL DEFAULT 0 CHECK (cashier_can_wholesale IN (0, 1));
