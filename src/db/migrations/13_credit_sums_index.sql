-- 0013 Credit sums by index
-- A customer's balance, the customer list and the shop's credit outstanding each sum credit
-- sales and repayments. This index holds every column those sums read, and only the payments
-- of customers, so they read neither the payments table nor the cash sales of passers-by.
CREATE INDEX payments_customer_sums
  ON payments (customer_id, method, sale_id, amount, created_at, shop_id, deleted_at)
  WHERE customer_id IS NOT NULL AND deleted_at IS NULL;
