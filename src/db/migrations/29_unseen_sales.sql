-- 0029 The sales this till saved that their person has not yet seen
-- A sale is written here in the same transaction as the sale itself, and leaves when a page of
-- its person says it has shown its receipt, or when its business day is closed. It is this
-- device's own record: no sync trigger, never sent, so another till's sales never appear here.
-- Sales saved before this step were answered by the page that sent them: none is added.
CREATE TABLE unseen_sales (
  seq INTEGER PRIMARY KEY,
  sale_id TEXT NOT NULL UNIQUE REFERENCES sales (id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  business_date TEXT NOT NULL
);
-- A person's unseen sales, newest first.
CREATE INDEX unseen_sales_of_user ON unseen_sales (user_id, seq);
