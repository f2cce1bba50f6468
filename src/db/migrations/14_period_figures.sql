-- 0014 Period figures
-- The report's figures of one business date, or of one calendar month, as the report's own scan
-- of that period gave them, kept so a long range adds a few stored rows instead of reading every
-- sale again. A stored period holds exactly what a scan of its rows gives now: every write to a
-- row the report sums, made here or pulled from another till, drops the figures of the row's
-- date and month in the same transaction (the triggers below), and the close stores them again.
-- The tables are this till's own, never synced, and can always be made again from the ledgers.
-- Lists keep the order in which the scan first met each key (`ord`), so that ties in the
-- report's sorts come out as a scan of the whole range would give them.

CREATE TABLE period_figures (
  shop_id TEXT NOT NULL,
  span TEXT NOT NULL CHECK (span IN ('day', 'month')),
  period TEXT NOT NULL,  -- "YYYY-MM-DD" for a day, "YYYY-MM" for a month
  sales INTEGER NOT NULL,
  profit INTEGER NOT NULL,
  discounts INTEGER NOT NULL,
  count INTEGER NOT NULL,
  voids INTEGER NOT NULL,
  cash INTEGER NOT NULL,
  mobile_money INTEGER NOT NULL,
  credit INTEGER NOT NULL,
  supplier_paid INTEGER NOT NULL,
  returns INTEGER NOT NULL,
  PRIMARY KEY (shop_id, span, period)
) WITHOUT ROWID;

-- One row per business date of the period with a completed sale or a return.
CREATE TABLE period_series_figures (
  shop_id TEXT NOT NULL,
  span TEXT NOT NULL,
  period TEXT NOT NULL,
  business_date TEXT NOT NULL,
  sales INTEGER NOT NULL,
  profit INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (shop_id, span, period, business_date)
) WITHOUT ROWID;

-- part 0: the sums of the sale lines; part 1: what the returned lines take off.
CREATE TABLE period_item_figures (
  shop_id TEXT NOT NULL,
  span TEXT NOT NULL,
  period TEXT NOT NULL,
  part INTEGER NOT NULL CHECK (part IN (0, 1)),
  ord INTEGER NOT NULL,
  item_id TEXT NOT NULL,
  name TEXT NOT NULL,
  qty INTEGER NOT NULL,
  sales INTEGER NOT NULL,
  profit INTEGER NOT NULL,
  PRIMARY KEY (shop_id, span, period, part, ord)
) WITHOUT ROWID;

-- By the seller's id: the report names the row with the seller's name when it is read.
CREATE TABLE period_cashier_figures (
  shop_id TEXT NOT NULL,
  span TEXT NOT NULL,
  period TEXT NOT NULL,
  ord INTEGER NOT NULL,
  user_id TEXT NOT NULL,
  count INTEGER NOT NULL,
  sales INTEGER NOT NULL,
  PRIMARY KEY (shop_id, span, period, ord)
) WITHOUT ROWID;

CREATE TABLE period_expense_figures (
  shop_id TEXT NOT NULL,
  span TEXT NOT NULL,
  period TEXT NOT NULL,
  category TEXT NOT NULL,
  amount INTEGER NOT NULL,
  PRIMARY KEY (shop_id, span, period, category)
) WITHOUT ROWID;

-- A period's lists go with its figures: the triggers below drop only the period's main row.
CREATE TRIGGER period_figures_drop AFTER DELETE ON period_figures
BEGIN
  DELETE FROM period_series_figures
    WHERE shop_id = OLD.shop_id AND span = OLD.span AND period = OLD.period;
  DELETE FROM period_item_figures
    WHERE shop_id = OLD.shop_id AND span = OLD.span AND period = OLD.period;
  DELETE FROM period_cashier_figures
    WHERE shop_id = OLD.shop_id AND span = OLD.span AND period = OLD.period;
  DELETE FROM period_expense_figures
    WHERE shop_id = OLD.shop_id AND span = OLD.span AND period = OLD.period;
END;

-- Every table whose rows the stored figures sum. Insert, update and delete alike (a pulled void
-- is an update of the sale; the old and the new date both lose their figures), so no writer,
-- this till's commands or a sync round, can leave a stored period behind its rows. A line has
-- no date of its own: it takes its sale's, or its return's; a line that arrives before its sale
-- is not in any period until the sale comes, and the sale's own trigger drops that period then.
-- Each drop is an equality on the figures' key (a lookup of the parent row by its id for a
-- line), never an IN over a subquery or a list: those build a temporary table per row written,
-- which made every sale line many times dearer.
CREATE TRIGGER period_figures_sales_insert AFTER INSERT ON sales
BEGIN
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'day'
    AND period = NEW.business_date;
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'month'
    AND period = substr(NEW.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_sales_update AFTER UPDATE ON sales
BEGIN
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'day'
    AND period = OLD.business_date;
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'month'
    AND period = substr(OLD.business_date, 1, 7);
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'day'
    AND period = NEW.business_date;
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'month'
    AND period = substr(NEW.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_sales_delete AFTER DELETE ON sales
BEGIN
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'day'
    AND period = OLD.business_date;
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'month'
    AND period = substr(OLD.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_payments_insert AFTER INSERT ON payments
BEGIN
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'day'
    AND period = NEW.business_date;
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'month'
    AND period = substr(NEW.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_payments_update AFTER UPDATE ON payments
BEGIN
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'day'
    AND period = OLD.business_date;
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'month'
    AND period = substr(OLD.business_date, 1, 7);
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'day'
    AND period = NEW.business_date;
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'month'
    AND period = substr(NEW.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_payments_delete AFTER DELETE ON payments
BEGIN
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'day'
    AND period = OLD.business_date;
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'month'
    AND period = substr(OLD.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_returns_insert AFTER INSERT ON sale_returns
BEGIN
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'day'
    AND period = NEW.business_date;
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'month'
    AND period = substr(NEW.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_returns_update AFTER UPDATE ON sale_returns
BEGIN
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'day'
    AND period = OLD.business_date;
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'month'
    AND period = substr(OLD.business_date, 1, 7);
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'day'
    AND period = NEW.business_date;
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'month'
    AND period = substr(NEW.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_returns_delete AFTER DELETE ON sale_returns
BEGIN
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'day'
    AND period = OLD.business_date;
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'month'
    AND period = substr(OLD.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_expenses_insert AFTER INSERT ON expenses
BEGIN
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'day'
    AND period = NEW.business_date;
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'month'
    AND period = substr(NEW.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_expenses_update AFTER UPDATE ON expenses
BEGIN
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'day'
    AND period = OLD.business_date;
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'month'
    AND period = substr(OLD.business_date, 1, 7);
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'day'
    AND period = NEW.business_date;
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'month'
    AND period = substr(NEW.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_expenses_delete AFTER DELETE ON expenses
BEGIN
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'day'
    AND period = OLD.business_date;
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'month'
    AND period = substr(OLD.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_supplier_entries_insert AFTER INSERT ON supplier_entries
BEGIN
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'day'
    AND period = NEW.business_date;
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'month'
    AND period = substr(NEW.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_supplier_entries_update AFTER UPDATE ON supplier_entries
BEGIN
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'day'
    AND period = OLD.business_date;
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'month'
    AND period = substr(OLD.business_date, 1, 7);
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'day'
    AND period = NEW.business_date;
  DELETE FROM period_figures WHERE shop_id = NEW.shop_id AND span = 'month'
    AND period = substr(NEW.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_supplier_entries_delete AFTER DELETE ON supplier_entries
BEGIN
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'day'
    AND period = OLD.business_date;
  DELETE FROM period_figures WHERE shop_id = OLD.shop_id AND span = 'month'
    AND period = substr(OLD.business_date, 1, 7);
END;

CREATE TRIGGER period_figures_sale_items_insert AFTER INSERT ON sale_items
BEGIN
  DELETE FROM period_figures WHERE span = 'day'
    AND shop_id = (SELECT shop_id FROM sales WHERE id = NEW.sale_id)
    AND period = (SELECT business_date FROM sales WHERE id = NEW.sale_id);
  DELETE FROM period_figures WHERE span = 'month'
    AND shop_id = (SELECT shop_id FROM sales WHERE id = NEW.sale_id)
    AND period = (SELECT substr(business_date, 1, 7) FROM sales WHERE id = NEW.sale_id);
END;

CREATE TRIGGER period_figures_sale_items_update AFTER UPDATE ON sale_items
BEGIN
  DELETE FROM period_figures WHERE span = 'day'
    AND shop_id = (SELECT shop_id FROM sales WHERE id = OLD.sale_id)
    AND period = (SELECT business_date FROM sales WHERE id = OLD.sale_id);
  DELETE FROM period_figures WHERE span = 'month'
    AND shop_id = (SELECT shop_id FROM sales WHERE id = OLD.sale_id)
    AND period = (SELECT substr(business_date, 1, 7) FROM sales WHERE id = OLD.sale_id);
  DELETE FROM period_figures WHERE span = 'day'
    AND shop_id = (SELECT shop_id FROM sales WHERE id = NEW.sale_id)
    AND period = (SELECT business_date FROM sales WHERE id = NEW.sale_id);
  DELETE FROM period_figures WHERE span = 'month'
    AND shop_id = (SELECT shop_id FROM sales WHERE id = NEW.sale_id)
    AND period = (SELECT substr(business_date, 1, 7) FROM sales WHERE id = NEW.sale_id);
END;

CREATE TRIGGER period_figures_sale_items_delete AFTER DELETE ON sale_items
BEGIN
  DELETE FROM period_figures WHERE span = 'day'
    AND shop_id = (SELECT shop_id FROM sales WHERE id = OLD.sale_id)
    AND period = (SELECT business_date FROM sales WHERE id = OLD.sale_id);
  DELETE FROM period_figures WHERE span = 'month'
    AND shop_id = (SELECT shop_id FROM sales WHERE id = OLD.sale_id)
    AND period = (SELECT substr(business_date, 1, 7) FROM sales WHERE id = OLD.sale_id);
END;

CREATE TRIGGER period_figures_return_items_insert AFTER INSERT ON sale_return_items
BEGIN
  DELETE FROM period_figures WHERE span = 'day'
    AND shop_id = (SELECT shop_id FROM sale_returns WHERE id = NEW.return_id)
    AND period = (SELECT business_date FROM sale_returns WHERE id = NEW.return_id);
  DELETE FROM period_figures WHERE span = 'month'
    AND shop_id = (SELECT shop_id FROM sale_returns WHERE id = NEW.return_id)
    AND period = (SELECT substr(business_date, 1, 7) FROM sale_returns WHERE id = NEW.return_id);
END;

CREATE TRIGGER period_figures_return_items_update AFTER UPDATE ON sale_return_items
BEGIN
  DELETE FROM period_figures WHERE span = 'day'
    AND shop_id = (SELECT shop_id FROM sale_returns WHERE id = OLD.return_id)
    AND period = (SELECT business_date FROM sale_returns WHERE id = OLD.return_id);
  DELETE FROM period_figures WHERE span = 'month'
    AND shop_id = (SELECT shop_id FROM sale_returns WHERE id = OLD.return_id)
    AND period = (SELECT substr(business_date, 1, 7) FROM sale_returns WHERE id = OLD.return_id);
  DELETE FROM period_figures WHERE span = 'day'
    AND shop_id = (SELECT shop_id FROM sale_returns WHERE id = NEW.return_id)
    AND period = (SELECT business_date FROM sale_returns WHERE id = NEW.return_id);
  DELETE FROM period_figures WHERE span = 'month'
    AND shop_id = (SELECT shop_id FROM sale_returns WHERE id = NEW.return_id)
    AND period = (SELECT substr(business_date, 1, 7) FROM sale_returns WHERE id = NEW.return_id);
END;

CREATE TRIGGER period_figures_return_items_delete AFTER DELETE ON sale_return_items
BEGIN
  DELETE FROM period_figures WHERE span = 'day'
    AND shop_id = (SELECT shop_id FROM sale_returns WHERE id = OLD.return_id)
    AND period = (SELECT business_date FROM sale_returns WHERE id = OLD.return_id);
  DELETE FROM period_figures WHERE span = 'month'
    AND shop_id = (SELECT shop_id FROM sale_returns WHERE id = OLD.return_id)
    AND period = (SELECT substr(business_date, 1, 7) FROM sale_returns WHERE id = OLD.return_id);
END;

-- A stored period never counts a sale whose seller is missing (it is not stored then), so a
-- seller's row arriving later changes nothing; a seller's row removed would.
CREATE TRIGGER period_figures_users_delete AFTER DELETE ON users
BEGIN
  DELETE FROM period_figures;
END;

-- Indexes that hold every column the report and the close read, in the order they read them,
-- so neither looks a row up in its table nor sorts. Each takes the place of the narrower index
-- it begins with.
CREATE INDEX sales_report
  ON sales (shop_id, business_date, status, deleted_at, id, user_id, total, discount);
DROP INDEX sales_day;

CREATE INDEX sale_items_report
  ON sale_items (sale_id, id, item_id, name, qty, per, line_total, unit_cost);
DROP INDEX sale_items_sale;

CREATE INDEX payments_report
  ON payments (shop_id, business_date, method, sale_id, deleted_at, amount);
DROP INDEX payments_day;

CREATE INDEX expenses_report
  ON expenses (shop_id, business_date, category, method, deleted_at, amount);
DROP INDEX expenses_day;

CREATE INDEX supplier_entries_report
  ON supplier_entries (shop_id, business_date, kind, method, deleted_at, amount);
DROP INDEX supplier_entries_day;

CREATE INDEX sale_returns_report ON sale_returns (shop_id, business_date, id, deleted_at, amount);
DROP INDEX sale_returns_day;

CREATE INDEX sale_return_items_report
  ON sale_return_items (return_id, id, deleted_at, sale_item_id, item_id, qty, line_total,
                        unit_cost, restocked);
DROP INDEX sale_return_items_return;

-- The customer list reads every live customer of the shop, in id order for its grouping.
CREATE INDEX customers_list ON customers (shop_id, deleted_at, id, name, phone, credit_limit);
DROP INDEX customers_shop;
