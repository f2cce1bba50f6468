-- 0030 A page that shows a sale's receipt with its normal answer says so: the sale stays named to
-- its person until it is seen, as one whose receipt was shown, never as one whose answer was lost.
-- Rows of before are taken as never shown, as they were named until now.
ALTER TABLE unseen_sales ADD COLUMN shown INTEGER NOT NULL DEFAULT 0 CHECK (shown IN (0, 1));
-- A person's unseen sales, those never shown first, newest first.
CREATE INDEX unseen_sales_to_name ON unseen_sales (user_id, shown, seq DESC);
