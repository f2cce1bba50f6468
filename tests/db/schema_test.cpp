// The till's schema after the real migration steps: its shape, the guard triggers that keep the
// shop's records append-only, its constraints, and the sync triggers that fill the outbox.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "db/query.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

using core::AppError;
using testing::TempDir;

// Builds databases through the real migration steps, then checks by running SQL against them what
// the schema contains, refuses, accepts and queues for sync. Many tests loop over a table of
// cases, each with some setup, a statement and an expected outcome, using the small helpers below.
// The guard, constraint and sync cases refer to the rows of kSeed by id and depend on its amounts
// and dates, so a changed seed value can alter what they prove. Cases that change a shared
// database undo their work with a savepoint, or run in an order that allows for what stays behind.
constexpr const char* kOwnDevice = "dev-own";

// One of every kind of shop record, each written by this device; the day 2026-10-05 is closed,
// 2026-10-06 is open. Rows go in the order their foreign keys need.
constexpr const char* kSeed = R"sql(
INSERT INTO device_local (id, device_id) VALUES (1, 'dev-own');
INSERT INTO shops (id, name, created_at, updated_at, updated_by)
  VALUES ('shop1', 'Corner Shop', '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
UPDATE device_local SET shop_id = 'shop1';
INSERT INTO users (id, shop_id, name, role, pin_hash, created_at, updated_at, updated_by) VALUES
  ('own1', 'shop1', 'Ama', 'owner', 'h', '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own'),
  ('cash1', 'shop1', 'Kojo', 'cashier', 'h', '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO devices (id, shop_id, name, receipt_prefix, paired_at, created_at, updated_at, updated_by)
  VALUES ('dev-own', 'shop1', 'Till A', 'A', '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z',
          '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO categories (id, shop_id, name, created_at, updated_at, updated_by)
  VALUES ('cat1', 'shop1', 'Drinks', '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO items (id, shop_id, category_id, name, barcode, sell_price, created_at, updated_at, updated_by)
  VALUES ('item1', 'shop1', 'cat1', 'Water', '111', 500, '2026-10-06T10:00:00.000Z',
          '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO item_photos (id, shop_id, photo, created_at, updated_at, updated_by)
  VALUES ('item1', 'shop1', 'data:image/jpeg;base64,AAAA', '2026-10-06T10:00:00.000Z',
          '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at, updated_by)
  VALUES ('bat1', 'shop1', 'item1', '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z',
          '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO customers (id, shop_id, name, created_at, updated_at, updated_by)
  VALUES ('cust1', 'shop1', 'Kofi', '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO suppliers (id, shop_id, name, created_at, updated_at, updated_by)
  VALUES ('sup1', 'shop1', 'Wholesaler', '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO sales (id, shop_id, receipt_no, customer_id, user_id, device_id, business_date, subtotal,
                   discount, total, created_at, updated_at, updated_by)
  VALUES ('sale1', 'shop1', 'A-1', 'cust1', 'cash1', 'dev-own', '2026-10-06', 1000, 0, 1000,
          '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, name, qty, unit_price, unit_cost,
                        line_total, created_at, updated_at, updated_by)
  VALUES ('line1', 'shop1', 'sale1', 'item1', 'bat1', 'Water', 2, 500, 2000, 1000,
          '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, cost_source, user_id,
                             device_id, created_at, updated_at, updated_by)
  VALUES ('mov1', 'shop1', 'item1', 'bat1', 'receive', 10, 2000, 'last_cost', 'cash1', 'dev-own',
          '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO cost_reviews (id, shop_id, movement_id, unit_cost, user_id, created_at, updated_at, updated_by)
  VALUES ('rev1', 'shop1', 'mov1', 2500, 'own1', '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z',
          'dev-own');
INSERT INTO count_flags (id, shop_id, item_id, reason, created_at, updated_at, updated_by)
  VALUES ('flag1', 'shop1', 'item1', 'sold_at_zero', '2026-10-06T10:00:00.000Z',
          '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO payments (id, shop_id, sale_id, method, amount, tendered, user_id, device_id, business_date,
                      created_at, updated_at, updated_by)
  VALUES ('pay1', 'shop1', 'sale1', 'cash', 1000, 2000, 'cash1', 'dev-own', '2026-10-06',
          '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO prescriptions (id, shop_id, sale_id, patient, prescriber, user_id, created_at, updated_at,
                           updated_by)
  VALUES ('rx1', 'shop1', 'sale1', 'Yaa', 'Dr Mensah', 'cash1', '2026-10-06T10:00:00.000Z',
          '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO sale_returns (id, shop_id, sale_id, business_date, amount, method, reason, user_id,
                          device_id, created_at, updated_at, updated_by)
  VALUES ('ret1', 'shop1', 'sale1', '2026-10-06', 500, 'cash', 'broken seal', 'cash1', 'dev-own',
          '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO sale_return_items (id, shop_id, return_id, sale_item_id, item_id, qty, unit_price, unit_cost,
                               line_total, restocked, created_at, updated_at, updated_by)
  VALUES ('rli1', 'shop1', 'ret1', 'line1', 'item1', 1, 500, 2000, 500, 1, '2026-10-06T10:00:00.000Z',
          '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO expenses (id, shop_id, business_date, category, method, amount, user_id, device_id,
                      created_at, updated_at, updated_by)
  VALUES ('exp1', 'shop1', '2026-10-06', 'rent', 'cash', 1000, 'own1', 'dev-own',
          '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO supplier_entries (id, shop_id, supplier_id, business_date, kind, amount, user_id, device_id,
                              created_at, updated_at, updated_by)
  VALUES ('ent1', 'shop1', 'sup1', '2026-10-06', 'bill', 5000, 'own1', 'dev-own',
          '2026-10-06T10:00:00.000Z', '2026-10-06T10:00:00.000Z', 'dev-own');
INSERT INTO day_closes (id, shop_id, business_date, opening_float, cash_sales, cash_repayments,
                        cash_refunds, cash_expected, cash_counted, difference, cash_left, sales_count,
                        voids_count, sales_total, mobile_money, credit, mobile_money_repayments,
                        discounts, closed_by, closed_at, device_id, created_at, updated_at, updated_by)
  VALUES ('close1', 'shop1', '2026-10-05', 0, 1000, 0, 0, 1000, 900, -100, 500, 1, 0, 1000, 0, 0, 0, 0,
          'own1', '2026-10-05T18:00:00.000Z', 'dev-own', '2026-10-05T18:00:00.000Z',
          '2026-10-05T18:00:00.000Z', 'dev-own');
INSERT INTO audit_log (id, shop_id, user_id, device_id, action, entity, entity_id, created_at,
                       updated_at, updated_by)
  VALUES ('aud1', 'shop1', 'own1', 'dev-own', 'sign_in', 'user', 'own1', '2026-10-06T10:00:00.000Z',
          '2026-10-06T10:00:00.000Z', 'dev-own');
)sql";

// The (table, id) of every row kSeed writes to a synced table: one per synced table.
const std::vector<std::pair<std::string, std::string>> kSeededSyncedRows = {
    {"shops", "shop1"},
    {"users", "own1"},
    {"users", "cash1"},
    {"devices", "dev-own"},
    {"categories", "cat1"},
    {"items", "item1"},
    {"item_photos", "item1"},
    {"batches", "bat1"},
    {"customers", "cust1"},
    {"suppliers", "sup1"},
    {"sales", "sale1"},
    {"sale_items", "line1"},
    {"stock_movements", "mov1"},
    {"cost_reviews", "rev1"},
    {"count_flags", "flag1"},
    {"payments", "pay1"},
    {"prescriptions", "rx1"},
    {"sale_returns", "ret1"},
    {"sale_return_items", "rli1"},
    {"expenses", "exp1"},
    {"supplier_entries", "ent1"},
    {"day_closes", "close1"},
    {"audit_log", "aud1"},
};

// Runs a query and collects the first column of its rows as text, in the order the query gives
// them. It reports with EXPECT because gtest's ASSERT macros need a function that returns void, so
// it has to leave by itself: a failed prepare gives an empty list, and a failed step gives the
// rows read up to then.
std::vector<std::string> strings(db::Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql << ": " << st.error().debug();
  std::vector<std::string> out;
  // EXPECT_TRUE above records the failure but does not stop the function. Without this return the
  // loop would step a statement that was never made.
  if (!st) return out;
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row) << row.error().debug();
    // A step has two answers: whether it ran, and whether it found a row. Both end the loop, so a
    // failing step is not read as a row, and the normal end after the last row is not reported as
    // a failure.
    if (!row || !*row) break;
    // value() needs a text to be there, so a query given to this helper must not yield NULL in its
    // first column. With the queries that join columns by ||, one NULL part would make the whole
    // result NULL.
    out.push_back(db::col_text(*st, 0).value());
  }
  return out;
}

int64_t count(db::Db& db, const std::string& sql) {
  auto n = db.query_int(sql);
  EXPECT_TRUE(n && *n) << sql;
  return n && *n ? **n : -1;
}

// Runs SQL that has to succeed, one statement or several separated by semicolons. ASSERT_TRUE
// returns from this helper, not from the test that called it, so after a failure the test is
// marked as failed but carries on with its next line. An empty string, as many cases have for
// their setup, must count as success.
void must(db::Db& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << sql << "\n-> " << r.error().debug();
}

// Joins a table's column names in their declared order, for example "id,name,address". The table
// name is put into the SQL text as it stands, so it has to be a plain literal from the test.
// SQLite gives no rows for an unknown table, and the result is then an empty string.
std::string columns_of(db::Db& db, const std::string& table) {
  std::string out;
  for (const auto& c :
       strings(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    // The comma goes before every name but the first, which is recognized by out still being
    // empty.
    if (!out.empty()) out += ",";
    out += c;
  }
  return out;
}

// Outbox entries in queue order, as "table/id".
std::vector<std::string> outbox(db::Db& db) {
  // The order by seq is what the tests rely on: it shows whether a changed row moved behind the
  // others, not just whether it is queued.
  return strings(db, "SELECT tbl || '/' || id FROM sync_outbox ORDER BY seq");
}

// Gives each of its tests a fresh database with all migration steps and the seed rows. The seed
// puts nothing in sync_state, so the till is not linked while seeding and a test that needs the
// outbox filled has to add the token row itself.
class Schema : public ::testing::Test {
 protected:
  // The seed runs through must, so a failing statement is a fatal failure during SetUp, and gtest
  // then skips the test body instead of running it on a half-filled database.
  void SetUp() override {
    db_ = testing::make_test_db(dir_.path());
    must(db_, kSeed);
  }
  // Declared before db_ on purpose of order: members are destroyed in reverse, so the database
  // object goes first and the directory holding its file goes after it.
  TempDir dir_;
  db::Db db_;
};

// ---- Shape -----------------------------------------------------------------------------------

TEST(SchemaShape, ThirtyOneStepsMakeVersionThirtyOneWithFortyOneTablesAndThirtyNineSyncTriggers) {
  // Works on an empty database, since this test reads just the schema: names in sqlite_schema, the
  // text of the triggers and the version number.
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  // Two separate facts have to agree: user_version is the number stored in the database after the
  // steps ran, while the size of MIGRATIONS() is the number of steps in the list. A new step
  // changes both, together with the number in the test's name.
  EXPECT_EQ(count(db, "PRAGMA user_version"), 31);
  EXPECT_EQ(db::MIGRATIONS().size(), 31u);

  // Kept in the byte order that ORDER BY name gives, because the two lists are compared position
  // by position. An underscore sorts before a lower-case letter, so item_stock stands before items
  // and sale_returns before sales.
  const std::vector<std::string> tables = {"audit_log",
                                           "batches",
                                           "categories",
                                           "category_list_marks",
                                           "cost_reviews",
                                           "count_flags",
                                           "customers",
                                           "day_closes",
                                           "device_local",
                                           "devices",
                                           "expenses",
                                           "given_up_sales",
                                           "hub_notices",
                                           "hub_outbox",
                                           "hub_settings",
                                           "item_list_generation",
                                           "item_list_marks",
                                           "item_photos",
                                           "item_stock",
                                           "items",
                                           "payments",
                                           "period_cashier_figures",
                                           "period_expense_figures",
                                           "period_figures",
                                           "period_item_figures",
                                           "period_series_figures",
                                           "phone_places",
                                           "pin_attempts",
                                           "prescriptions",
                                           "sale_items",
                                           "sale_return_items",
                                           "sale_returns",
                                           "sales",
                                           "shops",
                                           "stock_movements",
                                           "supplier_entries",
                                           "suppliers",
                                           "sync_outbox",
                                           "sync_state",
                                           "unseen_sales",
                                           "users"};
  // Names starting with sqlite are left out because SQLite adds tables of its own, such as
  // sqlite_sequence for AUTOINCREMENT keys. Comparing whole lists catches an extra table as well
  // as one that is gone.
  EXPECT_EQ(
      strings(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite%' "
                  "ORDER BY name"),
      tables);
  // Ties the list to the number in the test's name, so that adding a table to the list alone is
  // not enough.
  EXPECT_EQ(tables.size(), 41u);

  // Each sync trigger is named after its table and event and fires after that event.
  const std::vector<std::pair<const char*, bool>> synced = {
      {"shops", true},          {"users", true},
      {"devices", true},        {"categories", true},
      {"items", true},          {"batches", true},
      {"customers", true},      {"sales", true},
      {"sale_items", true},     {"stock_movements", true},
      {"cost_reviews", true},   {"count_flags", true},
      {"payments", true},       {"day_closes", true},
      {"audit_log", true},      {"expenses", false},
      {"suppliers", true},      {"supplier_entries", false},
      {"sale_returns", false},  {"sale_return_items", false},
      {"prescriptions", false}, {"item_photos", true}};
  // Turns the pairs into the same "name|table|event" text the query below builds. The flag says
  // whether a table also has an update trigger: 22 tables give 22 insert entries, and the 17
  // marked true add 17 update entries, which makes the 39 checked at the end. For expenses, marked
  // false, there is just sync_expenses_insert.
  std::vector<std::string> expected;
  for (const auto& [t, upd] : synced) {
    expected.push_back(std::string("sync_") + t + "_insert|" + t + "|AFTER INSERT");
    if (upd) expected.push_back(std::string("sync_") + t + "_update|" + t + "|AFTER UPDATE");
  }
  // The pairs above stand in no special order, and each table's insert and update entries were
  // added side by side. Sorting the finished strings gives the same byte order as ORDER BY 1 on
  // the joined text.
  std::sort(expected.begin(), expected.end());
  // The event is read from the trigger's own SQL, so a trigger whose name says insert but which
  // fires after an update shows up as a difference. One that matches neither pattern becomes '?',
  // which equals no expected entry. The escape makes the underscore in 'sync\_%' a literal
  // character; in LIKE a bare one matches any character.
  EXPECT_EQ(
      strings(db, "SELECT name || '|' || tbl_name || '|' || "
                  "  CASE WHEN sql LIKE '%AFTER INSERT ON%' THEN 'AFTER INSERT' "
                  "       WHEN sql LIKE '%AFTER UPDATE ON%' THEN 'AFTER UPDATE' ELSE '?' END "
                  "FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'sync\\_%' ESCAPE '\\' "
                  "ORDER BY 1"),
      expected);
  // Checks the expectation built above, not the database: 22 insert entries and 17 update entries.
  // A pair added or a flag switched has to be matched by this number and by the test's name.
  EXPECT_EQ(expected.size(), 39u);

  // The device's own tables never queue anything.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name IN "
                      "('device_local', 'pin_attempts', 'phone_places', 'sync_state', "
                      "'sync_outbox', 'hub_outbox', 'unseen_sales', 'given_up_sales', "
                      "'hub_settings', 'hub_notices')"),
            0);
  // The report's stored figures: one trigger that drops a period's lists with it, and 22 that drop
  // the periods of every row written to the tables they sum; then the item list's 16 marks of
  // items and 4 of categories; and the one that makes an item's figures again when a void's
  // movement takes another till's copy.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"),
            39 + 28 + 3 + 23 + 16 + 4 + 1);
}

// The credit sums of a customer's balance, the customer list and the shop's outstanding credit
// (which names the index, as the planner would otherwise walk every payment of the shop) read
// the customer payments index alone, never the payments table.
TEST(SchemaShape, CreditSumsReadOnlyTheCustomerPaymentsIndex) {
  // No rows are needed, as the test asks SQLite for its query plans and never runs the queries
  // themselves.
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  // Two sums in one pass over the payments: the amounts put on credit, and the amounts of payments
  // that belong to no sale, which are repayments by a customer. The index can answer this alone
  // just as long as it holds method, amount and sale_id besides the columns the conditions use.
  const std::string sums = "COALESCE(SUM(CASE WHEN p.method = 'credit' THEN p.amount END), 0), "
                           "COALESCE(SUM(CASE WHEN p.sale_id IS NULL THEN p.amount END), 0)";
  // The three forms are one customer, every customer through a LEFT JOIN, and a whole shop. In the
  // first, NULL takes the place of a time limit: NULL IS NULL is true, so the condition lets every
  // payment through. In the last, INDEXED BY makes the prepare itself fail if the named index is
  // gone or cannot be used.
  const std::vector<std::string> queries = {
      "SELECT " + sums +
          " FROM payments p WHERE p.customer_id = 'c' AND p.deleted_at IS NULL AND "
          "(NULL IS NULL OR p.created_at <= NULL)",
      "SELECT c.id, c.name, " + sums +
          ", MAX(p.created_at) FROM customers c LEFT JOIN payments p ON p.customer_id = c.id AND "
          "p.deleted_at IS NULL WHERE c.shop_id = 's' AND c.deleted_at IS NULL GROUP BY c.id",
      "SELECT " + sums +
          " FROM payments p INDEXED BY payments_customer_sums WHERE p.shop_id = 's' AND "
          "p.customer_id IS NOT NULL AND "
          "p.deleted_at IS NULL"};
  for (const auto& q : queries) {
    // EXPLAIN QUERY PLAN makes SQLite describe how it would read the tables without reading them.
    // Preparing it also checks that every table, column and index the query names exists in the
    // migrated schema.
    auto st = db.prepare("EXPLAIN QUERY PLAN " + q);
    ASSERT_TRUE(st) << st.error().debug();
    // Collects the plan's steps, one per line. A plan row consists of id, parent, an unused column
    // and the description, so the text wanted is column 3 counted from 0.
    std::string plan;
    while (*st->step()) plan += *db::col_text(*st, 3) + "\n";
    // SQLite writes COVERING just when the index holds every column the query needs from that
    // table. If a query came to use a column outside the index, the plan would say USING INDEX and
    // this search would find nothing.
    EXPECT_NE(plan.find("USING COVERING INDEX payments_customer_sums"), std::string::npos)
        << q << "\n"
        << plan;
  }
}

// The report's scans and the close's figures read each table through one index that holds
// every column they use, in the order they ask for: no row looked up in its table, no sort.
// (A returned line still looks up its sale line's name and pack size: returns are few, and a
// wider index on every sale line would cost each sale more than it saves.)
TEST(SchemaShape, ReportStatementsReadCoveringIndexesInOrder) {
  // Like the test before it, this one needs the schema alone: the plans are made for an empty
  // database.
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  // A half-open range of days: 'a' is included and 'b' is not, so neighbouring ranges share no
  // day. Where a query puts "h." in front of it, the alias reaches shop_id alone, and
  // business_date stays without one, which works because that query reads a single table.
  const std::string range = "shop_id = 's' AND business_date >= 'a' AND business_date < 'b'";
  // A statement with the indexes its plan has to name. A join lists one index for each table whose
  // index matters here; the other checks in the loop apply to the whole plan, so they also cover a
  // joined table that is not listed, such as users.
  struct Case {
    std::string sql;
    std::vector<std::string> indexes;
  };
  // The unary plus in +s.status and +s.deleted_at keeps SQLite from using those terms to pick an
  // index, so the search goes by shop and day. The ORDER BY and GROUP BY lists follow the order of
  // the index columns, which is what makes a separate sort needless. Changing the order of either
  // an index or such a list can bring the sort back.
  const std::vector<Case> cases = {
      {"SELECT s.id, s.business_date, s.total, s.discount, s.user_id, u.id IS NOT NULL FROM sales "
       "s LEFT JOIN users u ON u.id = s.user_id WHERE s.shop_id = 's' AND s.business_date >= 'a' "
       "AND s.business_date < 'b' AND +s.status = 'completed' AND +s.deleted_at IS NULL ORDER BY "
       "s.business_date, s.status, s.deleted_at, s.id",
       {"sales_report"}},
      {"SELECT i.sale_id, i.id, i.item_id, i.name, i.qty * i.per, i.line_total, i.unit_cost FROM "
       "sales s JOIN sale_items i ON i.sale_id = s.id WHERE s.shop_id = 's' AND s.business_date "
       ">= 'a' AND s.business_date < 'b' AND +s.status = 'completed' AND +s.deleted_at IS NULL "
       "ORDER BY "
       "s.business_date, s.status, s.deleted_at, s.id",
       {"sales_report", "sale_items_report"}},
      {"SELECT h.id, h.business_date, h.amount FROM sale_returns h WHERE h." + range +
           " AND h.deleted_at IS NULL ORDER BY h.business_date, h.id",
       {"sale_returns_report"}},
      {"SELECT count(*) FROM sales WHERE " + range + " AND status = 'voided'", {"sales_report"}},
      {"SELECT COALESCE(SUM(CASE WHEN method = 'cash' THEN amount END), 0) FROM payments WHERE " +
           range + " AND sale_id IS NOT NULL AND deleted_at IS NULL",
       {"payments_report"}},
      {"SELECT category, SUM(amount) FROM expenses WHERE " + range +
           " AND deleted_at IS NULL GROUP BY business_date, category",
       {"expenses_report"}},
      {"SELECT COALESCE(SUM(amount), 0) FROM supplier_entries WHERE shop_id = 's' AND kind = "
       "'payment' AND business_date >= 'a' AND business_date < 'b' AND deleted_at IS NULL",
       {"supplier_entries_report"}},
      {"SELECT COALESCE(SUM(CASE WHEN kind = 'bill' THEN amount ELSE -amount END), 0) FROM "
       "supplier_entries WHERE shop_id = 's' AND deleted_at IS NULL",
       {"supplier_entries_report"}},
      {"SELECT COALESCE(SUM(CASE WHEN method = 'cash' THEN amount END), 0) FROM payments WHERE "
       "shop_id = 's' AND business_date = 'a' AND deleted_at IS NULL",
       {"payments_report"}},
      {"SELECT c.id, c.name, c.phone, c.credit_limit, COALESCE(SUM(CASE WHEN p.method = 'credit' "
       "THEN p.amount END), 0), MAX(p.created_at) FROM customers c LEFT JOIN payments p ON "
       "p.customer_id = c.id AND p.deleted_at IS NULL WHERE c.shop_id = 's' AND c.deleted_at IS "
       "NULL GROUP BY c.id",
       {"customers_list", "payments_customer_sums"}},
  };
  // Each plan has to pass two kinds of check: the expected indexes appear in it, and none of three
  // phrases that mean extra work does. Finding the right index is not enough, as the same plan
  // could still sort its result or look rows up in another table.
  for (const auto& c : cases) {
    auto st = db.prepare("EXPLAIN QUERY PLAN " + c.sql);
    ASSERT_TRUE(st) << st.error().debug();
    std::string plan;
    while (*st->step()) plan += *db::col_text(*st, 3) + "\n";
    // A join has a plan line for each table, so the indexes are searched one by one in the joined
    // text. Their order in the list does not matter.
    for (const auto& index : c.indexes)
      EXPECT_NE(plan.find("USING COVERING INDEX " + index), std::string::npos) << c.sql << "\n"
                                                                               << plan;
    // SQLite names a TEMP B-TREE when it has to sort rows for an ORDER BY or GROUP BY because the
    // index does not deliver them in that order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.sql << "\n" << plan;
    // This phrase stands for an index that finds the row but lacks some column, so the table is
    // read as well. It does not match a covering index, whose text has the word COVERING between
    // USING and INDEX.
    EXPECT_EQ(plan.find("USING INDEX "), std::string::npos) << c.sql << "\n" << plan;
    // SCAN is SQLite's word for walking a whole table or index, also a covering one; SEARCH means
    // it jumps to the matching part. Requiring no SCAN thus demands that shop, day or the joined
    // key narrows every table that is read.
    EXPECT_EQ(plan.find("SCAN "), std::string::npos) << c.sql << "\n" << plan;
  }
}

// Compares full column lists, since a column's position matters wherever an INSERT gives no column
// names. The cases below that copy a row of day_closes do this: they select a value for each
// position and end with 0 for cash_paid_out, the last column. ALTER TABLE ADD COLUMN also puts a
// new column at the end, so a column that came later stands behind updated_by here.
TEST(SchemaShape, ColumnsAddedByLaterStepsComeLastInTheirTables) {
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  struct Case {
    const char* table;
    const char* columns;
  };
  const Case cases[] = {
      {"shops",
       "id,name,address,phone,currency,receipt_footer,pharmacy_mode,idle_lock_minutes,"
       "cashier_discount_cap_pct,cashier_can_receive,expiry_alert_days,created_at,updated_at,"
       "deleted_at,updated_by,cashier_can_wholesale"},
      {"items",
       "id,shop_id,category_id,name,generic_name,strength,form,barcode,base_unit,pack_unit,pack_"
       "size,"
       "cost_price,sell_price,reorder_level,rx_only,active,created_at,updated_at,deleted_at,"
       "updated_by,pack_price,wholesale_price"},
      {"sales",
       "id,shop_id,receipt_no,customer_id,user_id,device_id,business_date,subtotal,discount,total,"
       "discount_approved_by,status,voided_at,voided_by,void_approved_by,void_reason,created_at,"
       "updated_at,deleted_at,updated_by,wholesale,wholesale_approved_by"},
      {"sale_items",
       "id,shop_id,sale_id,item_id,batch_id,name,qty,unit_price,unit_cost,line_total,created_at,"
       "updated_at,deleted_at,updated_by,per"},
      {"payments",
       "id,shop_id,sale_id,customer_id,method,amount,tendered,reverses_id,user_id,device_id,"
       "business_date,created_at,updated_at,deleted_at,updated_by,provider,reference"},
      {"day_closes",
       "id,shop_id,business_date,opening_float,cash_sales,cash_repayments,cash_refunds,cash_"
       "expected,"
       "cash_counted,difference,cash_left,sales_count,voids_count,sales_total,mobile_money,credit,"
       "mobile_money_repayments,discounts,note,closed_by,closed_at,device_id,explanation,"
       "explained_by,explained_at,created_at,updated_at,deleted_at,updated_by,cash_paid_out"},
  };
  // The table name is added to the message because the loop sets no trace, and two long column
  // lists alone would not say which table differs.
  for (const auto& c : cases) EXPECT_EQ(columns_of(db, c.table), c.columns) << c.table;
}

// Gives just the columns a shop must have and reads the rest back as one text. The expected
// "SLE|5|0|90|000|" means currency SLE, idle lock 5, discount cap 0, expiry alert 90, three
// switches at 0, and address, phone and receipt footer empty.
TEST(SchemaShape, NewShopGetsItsDefaults) {
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  must(db, "INSERT INTO shops (id, name, created_at, updated_at) VALUES ('s', 'S', 't', 't')");
  auto row = db.query_text(
      "SELECT currency || '|' || idle_lock_minutes || '|' || cashier_discount_cap_pct || '|' || "
      "expiry_alert_days || '|' || pharmacy_mode || cashier_can_receive || cashier_can_wholesale "
      "|| '|' || "
      "address || phone || receipt_footer FROM shops");
  // Joining with || gives NULL as soon as one part is NULL, so this line also proves that none of
  // the defaults read above is NULL: an empty text and NULL are different here.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, "SLE|5|0|90|000|");
}

// Rows written before step 7 read the new columns' defaults after it.
TEST(SchemaShape, RowsFromBeforeStepSevenReadPerOneAndNoCashPaidOut) {
  // Takes a database at step 6, fills it as a till of that time could, and then runs the remaining
  // steps over it. The other tests seed after the last step, so they would not notice what a step
  // does to rows that are already there.
  TempDir dir;
  auto db = testing::make_test_db(dir.path(), 6);
  // kSeed writes step-7 and step-8 tables: keep only what exists at step 6.
  std::string seed = kSeed;
  // Removes the text from the start of the photo's INSERT up to the start of the next one, for
  // batches. This relies on the two standing next to each other in kSeed: a statement placed
  // between them would be cut out as well.
  const auto cut = seed.find("INSERT INTO item_photos");
  const auto resume = seed.find("INSERT INTO batches");
  seed.erase(cut, resume - cut);
  for (const char* later :
       {"INSERT INTO suppliers", "INSERT INTO prescriptions", "INSERT INTO sale_returns",
        "INSERT INTO sale_return_items", "INSERT INTO expenses", "INSERT INTO supplier_entries"}) {
    // The search text tells similar names apart: "suppliers" does not match supplier_entries, and
    // "sale_returns" does not match sale_return_items. The check that follows stops the test when
    // a statement is no longer found, as erasing from npos would throw.
    const auto at = seed.find(later);
    ASSERT_NE(at, std::string::npos) << later;
    // Removes one whole statement, from its first letter through the semicolon and line break that
    // end it. With the end found at position e, the length is e + 2 - at, where the 2 counts those
    // two characters. This needs every statement in the list to end its line with its semicolon.
    seed.erase(at, seed.find(";\n", at) + 2 - at);
  }
  must(db, seed);
  must(db, "PRAGMA foreign_keys = OFF");
  // The last argument is the version the database stands at, so the run goes on with step 7. It
  // has to match the number given to make_test_db above.
  auto ran = db::run_migrations(db, db::MIGRATIONS(), 6);
  ASSERT_TRUE(ran) << ran.error().debug();
  must(db, "PRAGMA foreign_keys = ON");
  // Uses the constant rather than a number, so this test goes on working when steps are added.
  EXPECT_EQ(count(db, "PRAGMA user_version"), db::SCHEMA_VERSION);
  // The seed names none of the columns read here, and at step 6 they did not exist. The values
  // therefore come from the steps: 1 for per, so that an old line counts one unit for each piece
  // sold, and 0 for the cash paid out and the wholesale marks.
  EXPECT_EQ(count(db, "SELECT per FROM sale_items WHERE id = 'line1'"), 1);
  EXPECT_EQ(count(db, "SELECT cash_paid_out FROM day_closes WHERE id = 'close1'"), 0);
  EXPECT_EQ(count(db, "SELECT wholesale FROM sales WHERE id = 'sale1'"), 0);
  EXPECT_EQ(count(db, "SELECT cashier_can_wholesale FROM shops"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// The step that adds the unseen-sales record changes no row of the records before it: every
// table keeps its count, no sale of before is named unseen, and the sync outbox gains nothing.
TEST(SchemaShape, TheUnseenSalesStepKeepsEveryCountAndNamesNoEarlierSale) {
  // Starts at step 28, where every table that kSeed writes exists already, so the seed goes in
  // uncut, unlike in the test from step 6.
  TempDir dir;
  auto db = testing::make_test_db(dir.path(), 28);
  must(db, kSeed);
  // Lists every table as "name=count", asking the database for the names each time. The comparison
  // thus also notices a table that came or went during the steps. unseen_sales and given_up_sales
  // are left out because the first call runs before they exist; they are checked by themselves
  // further down.
  const auto counts = [&] {
    std::vector<std::string> out;
    for (const auto& t : strings(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                                     "name NOT LIKE 'sqlite%' AND name NOT IN ('unseen_sales', "
                                     "'given_up_sales') "
                                     "ORDER BY name"))
      out.push_back(t + "=" + std::to_string(count(db, "SELECT count(*) FROM " + t)));
    return out;
  };
  const auto before = counts();
  // Without a sale from before the step, the check that unseen_sales is empty would pass without
  // proving anything.
  ASSERT_GT(count(db, "SELECT count(*) FROM sales"), 0);
  auto ran = db::run_migrations(db, db::MIGRATIONS(), 28);
  ASSERT_TRUE(ran) << ran.error().debug();
  EXPECT_EQ(count(db, "PRAGMA user_version"), db::SCHEMA_VERSION);
  // Equal lists mean equal counts for each table, including sync_outbox, where a step that touched
  // synced rows could otherwise leave entries.
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(count(db, "SELECT count(*) FROM unseen_sales"), 0);
  // Nor does any sale id of before come out given up.
  EXPECT_EQ(count(db, "SELECT count(*) FROM given_up_sales"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// ---- Guard triggers --------------------------------------------------------------------------

struct GuardCase {
  // Goes into the trace of a failure. The cases run in one loop, so without it a message would not
  // say which one failed.
  const char* name;
  // Brings the row into the state the guard should see, for instance already voided. It is undone
  // together with the case, so the cases do not depend on their order.
  const char* setup;  // run first, in the same savepoint; must succeed
  const char* sql;    // refused by a guard
  const char* text;   // the guard's text after "vantolo: "
};

// A void's rows that undo sale1: its negative payment and the movement putting its line back.
#define VOID_ROWS                                                                                  \
  "INSERT INTO payments (id, shop_id, sale_id, method, amount, reverses_id, user_id, device_id, "  \
  "business_date, created_at, updated_at, updated_by) VALUES ('pay1v', 'shop1', 'sale1', 'cash', " \
  "-1000, 'pay1', 'cash1', 'dev-own', '2026-10-06', 't', 't', 'dev-own');"                         \
  "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, ref_id, "    \
  "user_id, device_id, created_at, updated_at, updated_by) VALUES ('mov1v', 'shop1', 'item1', "    \
  "'bat1', 'void', 2, 2000, 'sale1', 'cash1', 'dev-own', 't', 't', 'dev-own');"
// The void's rows are needed in two forms, with and without the applying mark. The shared part is
// a macro because neighbouring string literals are joined when compiled, which does not work with
// a named constant.
constexpr const char* kVoidRows = VOID_ROWS;
// The mark is set after the two inserts, so the rows are written as an ordinary void on this
// device would write them, and just the statement under test runs in the applying state.
constexpr const char* kVoidRowsApplying =
    VOID_ROWS "INSERT INTO sync_state VALUES ('applying', '1')";
#undef VOID_ROWS

// The statements are built so that the guard is the part that refuses them. Changing a sale's
// subtotal to 900 also sets the total to 900, since the table demands total = subtotal - discount;
// a void with a discount of 100 gives 1000 - 100 = 900. Likewise, a close counted at 1000 against
// 1000 expected gets difference 0. The applying cases show how narrow that exception is: it needs
// the value '1' and covers certain columns of certain rows.
const GuardCase kGuardCases[] = {
    {"audit row's deleted_at changed", "",
     "UPDATE audit_log SET deleted_at = 'x' WHERE id = 'aud1'", "the audit log cannot be changed"},
    {"audit row deleted", "", "DELETE FROM audit_log", "the audit log cannot be changed"},
    {"stock movement changed", "", "UPDATE stock_movements SET note = 'n'",
     "stock movements cannot be changed; record a new one"},
    {"stock movement deleted", "", "DELETE FROM stock_movements",
     "stock movements cannot be changed; record a new one"},
    {"cost review changed", "", "UPDATE cost_reviews SET unit_cost = 1",
     "a cost review cannot be changed"},
    {"sale deleted", "", "DELETE FROM sales", "a sale cannot be deleted; void it"},
    {"sale total changed", "", "UPDATE sales SET subtotal = 900, total = 900",
     "a sale cannot be changed, only voided once"},
    {"completed sale set completed again", "", "UPDATE sales SET status = 'completed'",
     "a sale cannot be changed, only voided once"},
    {"void that also changes the discount", "",
     "UPDATE sales SET status = 'voided', voided_at = 'x', voided_by = 'own1', void_reason = 'r', "
     "discount = 100, total = 900",
     "a sale cannot be changed, only voided once"},
    {"void that also drops the customer", "",
     "UPDATE sales SET status = 'voided', voided_at = 'x', voided_by = 'own1', void_reason = 'r', "
     "customer_id = NULL",
     "a sale cannot be changed, only voided once"},
    {"void that also removes the sale", "",
     "UPDATE sales SET status = 'voided', voided_at = 'x', voided_by = 'own1', void_reason = 'r', "
     "deleted_at = 'x'",
     "a sale cannot be changed, only voided once"},
    {"second void",
     "UPDATE sales SET status = 'voided', voided_at = 'x', voided_by = 'own1', void_reason = 'r'",
     "UPDATE sales SET void_reason = 'again'", "a sale cannot be changed, only voided once"},
    {"second void while applying that also changes the total",
     "UPDATE sales SET status = 'voided', voided_at = 'x', voided_by = 'own1', void_reason = 'r';"
     "INSERT INTO sync_state VALUES ('applying', '1')",
     "UPDATE sales SET void_reason = 'again', subtotal = 900, total = 900",
     "a sale cannot be changed, only voided once"},
    {"second void while applying that also changes the wholesale flag",
     "UPDATE sales SET status = 'voided', voided_at = 'x', voided_by = 'own1', void_reason = 'r';"
     "INSERT INTO sync_state VALUES ('applying', '1')",
     "UPDATE sales SET void_reason = 'again', wholesale = 1",
     "a sale cannot be changed, only voided once"},
    {"completed sale's bookkeeping while applying",
     "INSERT INTO sync_state VALUES ('applying', '1')", "UPDATE sales SET updated_by = 'dev-other'",
     "a sale cannot be changed, only voided once"},
    {"sale line changed", "", "UPDATE sale_items SET name = 'n'", "sale lines cannot be changed"},
    {"sale line deleted", "", "DELETE FROM sale_items", "sale lines cannot be changed"},
    {"payment changed", "", "UPDATE payments SET amount = 1", "payments cannot be changed"},
    {"payment deleted", "", "DELETE FROM payments", "payments cannot be changed"},
    {"sale's own payment while applying", "INSERT INTO sync_state VALUES ('applying', '1')",
     "UPDATE payments SET device_id = 'dev-other'", "payments cannot be changed"},
    {"void's payment while not applying", kVoidRows,
     "UPDATE payments SET device_id = 'dev-other' WHERE id = 'pay1v'",
     "payments cannot be changed"},
    {"void's payment amount while applying", kVoidRowsApplying,
     "UPDATE payments SET amount = -1, device_id = 'dev-other' WHERE id = 'pay1v'",
     "payments cannot be changed"},
    {"received movement while applying", "INSERT INTO sync_state VALUES ('applying', '1')",
     "UPDATE stock_movements SET device_id = 'dev-other' WHERE id = 'mov1'",
     "stock movements cannot be changed; record a new one"},
    {"void's movement while not applying", kVoidRows,
     "UPDATE stock_movements SET device_id = 'dev-other' WHERE id = 'mov1v'",
     "stock movements cannot be changed; record a new one"},
    {"void's movement quantity while applying", kVoidRowsApplying,
     "UPDATE stock_movements SET qty = 1, device_id = 'dev-other' WHERE id = 'mov1v'",
     "stock movements cannot be changed; record a new one"},
    {"close deleted", "", "DELETE FROM day_closes", "a closed day cannot be reopened"},
    {"close figure changed", "", "UPDATE day_closes SET cash_counted = 1000, difference = 0",
     "a closed day cannot be changed"},
    {"explanation that changes the note", "",
     "UPDATE day_closes SET explanation = 'e', explained_by = 'own1', note = 'n'",
     "a closed day cannot be changed"},
    {"explanation without who", "", "UPDATE day_closes SET explanation = 'e'",
     "a closed day cannot be changed"},
    {"second explanation", "UPDATE day_closes SET explanation = 'e', explained_by = 'own1'",
     "UPDATE day_closes SET explanation = 'f'", "a closed day cannot be changed"},
    {"removal while not applying", "", "UPDATE day_closes SET deleted_at = 'x'",
     "a closed day cannot be changed"},
    {"removal with applying '0'", "INSERT INTO sync_state VALUES ('applying', '0')",
     "UPDATE day_closes SET deleted_at = 'x'", "a closed day cannot be changed"},
    {"explanation and removal in one update while applying",
     "INSERT INTO sync_state VALUES ('applying', '1')",
     "UPDATE day_closes SET explanation = 'e', explained_by = 'own1', deleted_at = 'x'",
     "a closed day cannot be changed"},
    {"explanation that changes the cash paid out", "",
     "UPDATE day_closes SET explanation = 'e', explained_by = 'own1', cash_paid_out = 5",
     "a closed day cannot be changed"},
    {"sale of this device on a closed day", "",
     "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
     "total, "
     "created_at, updated_at) VALUES ('s2', 'shop1', 'A-2', 'cash1', 'dev-own', '2026-10-05', 0, "
     "0, 't', 't')",
     "that day is closed"},
    {"payment of this device on a closed day", "",
     "INSERT INTO payments (id, shop_id, customer_id, method, amount, user_id, device_id, "
     "business_date, "
     "created_at, updated_at) VALUES ('p2', 'shop1', 'cust1', 'cash', 100, 'cash1', 'dev-own', "
     "'2026-10-05', 't', 't')",
     "that day is closed"},
    {"expense of this device on a closed day", "",
     "INSERT INTO expenses (id, shop_id, business_date, category, method, amount, user_id, "
     "device_id, "
     "created_at, updated_at) VALUES ('e2', 'shop1', '2026-10-05', 'rent', 'cash', 100, 'own1', "
     "'dev-own', 't', 't')",
     "that day is closed"},
    {"supplier entry of this device on a closed day", "",
     "INSERT INTO supplier_entries (id, shop_id, supplier_id, business_date, kind, amount, "
     "user_id, "
     "device_id, created_at, updated_at) VALUES ('n2', 'shop1', 'sup1', '2026-10-05', 'bill', 100, "
     "'own1', 'dev-own', 't', 't')",
     "that day is closed"},
    {"return of this device on a closed day", "",
     "INSERT INTO sale_returns (id, shop_id, sale_id, business_date, amount, method, reason, "
     "user_id, "
     "device_id, created_at, updated_at) VALUES ('r2', 'shop1', 'sale1', '2026-10-05', 0, 'cash', "
     "'x', "
     "'cash1', 'dev-own', 't', 't')",
     "that day is closed"},
    {"expense changed", "", "UPDATE expenses SET note = 'n'",
     "an expense cannot be changed; cancel it"},
    {"expense deleted", "", "DELETE FROM expenses", "an expense cannot be changed; cancel it"},
    {"supplier entry changed", "", "UPDATE supplier_entries SET note = 'n'",
     "a supplier entry cannot be changed; cancel it"},
    {"supplier entry deleted", "", "DELETE FROM supplier_entries",
     "a supplier entry cannot be changed; cancel it"},
    {"return changed", "", "UPDATE sale_returns SET reason = 'n'", "a return cannot be changed"},
    {"return deleted", "", "DELETE FROM sale_returns", "a return cannot be changed"},
    {"return line changed", "", "UPDATE sale_return_items SET restocked = 0",
     "a return cannot be changed"},
    {"return line deleted", "", "DELETE FROM sale_return_items", "a return cannot be changed"},
    {"prescription changed", "", "UPDATE prescriptions SET patient = 'n'",
     "a prescription record cannot be changed"},
    {"prescription deleted", "", "DELETE FROM prescriptions",
     "a prescription record cannot be changed"},
};

// Runs every case on one seeded database and expects the exact text, because the wrong guard could
// refuse a statement too. The till has no token row here, and the next test repeats the cases with
// one.
TEST_F(Schema, GuardsRefuseWithTheirTexts) {
  for (const auto& c : kGuardCases) {
    SCOPED_TRACE(c.name);
    // The savepoint covers setup and statement, so each case starts from the plain seed, though
    // the database is made just once.
    must(db_, "SAVEPOINT c");
    must(db_, c.setup);
    // Taken after the setup, so that anything the setup itself might queue is not blamed on the
    // refused statement.
    const int64_t outbox_before = count(db_, "SELECT count(*) FROM sync_outbox");
    auto r = db_.exec(c.sql);
    // Stops the whole test at the first accepted statement, since there is no error to read from a
    // success.
    ASSERT_FALSE(r) << "accepted: " << c.sql;
    // The kind separates a guard from a table constraint: a constraint failure comes back as
    // Kind::Db, as the constraints test below expects. A case that broke a CHECK by accident would
    // therefore fail here.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid) << r.error().debug();
    // The guard's text arrives without its "vantolo: " prefix, so it must equal the case's text in
    // full.
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(count(db_, "SELECT count(*) FROM sync_outbox"), outbox_before);
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to close it
    // before the next case opens its own. This works as long as a guard's refusal undoes just its
    // own statement: if it ended the whole transaction, the savepoint would be gone and this line
    // would fail.
    must(db_, "ROLLBACK TO c; RELEASE c");
  }
}

// A refused write is rolled back before any sync trigger runs, so a linked till queues nothing.
TEST_F(Schema, RefusedWriteQueuesNothing) {
  // The token row links the till, which is the state in which a change by this device is queued.
  // It is added after the seed, so the seeded rows themselves are not in the outbox.
  must(db_, "INSERT INTO sync_state VALUES ('token', 't')");
  for (const auto& c : kGuardCases) {
    SCOPED_TRACE(c.name);
    must(db_, "SAVEPOINT c");
    must(db_, c.setup);
    // Some setups are accepted changes, such as a first void, and on a linked till they queue an
    // entry of their own. Emptying the outbox here leaves just what the refused statement could
    // add; the rollback undoes this too.
    must(db_, "DELETE FROM sync_outbox");
    EXPECT_FALSE(db_.exec(c.sql));
    EXPECT_EQ(count(db_, "SELECT count(*) FROM sync_outbox"), 0);
    must(db_, "ROLLBACK TO c; RELEASE c");
  }
}

// The void and the explanation may change nothing else that was recorded: each kept column,
// changed alongside them, makes the guard refuse.
TEST_F(Schema, VoidAndExplanationKeepEveryRecordedColumn) {
  // Pairs the one permitted update of a table with the changes that must not travel along with it.
  // Since the permitted part alone would pass, a refusal can be put down to the added change.
  struct Case {
    const char* allowed;  // the one allowed update
    // Serves twice: as the expected message, and further down to tell which table the case
    // updates.
    const char* text;
    std::vector<const char*> changes;
  };
  // Changing id to NULL is listed beside changing it to another value because the comparison <>
  // gives NULL, not true, when one side is NULL, so a guard has to compare in another way to
  // notice. Some entries, such as total = 999 alone or difference = 0 alone, break a CHECK as
  // well; expecting the guard's text for them demands that the guard acts first.
  const Case cases[] = {
      {"status = 'voided', voided_at = 'x', voided_by = 'own1', void_reason = 'r'",
       "a sale cannot be changed, only voided once",
       {"id = 'sale2'", "id = NULL", "shop_id = 'shop2'", "receipt_no = 'A-7'", "user_id = 'own1'",
        "device_id = 'dev-x'", "business_date = '2026-10-07'", "subtotal = 2000, total = 2000",
        "discount = 1, total = 999", "total = 999", "created_at = 'c'", "customer_id = NULL",
        "discount_approved_by = 'own1'", "deleted_at = 'x'"}},
      {"explanation = 'e', explained_by = 'own1'",
       "a closed day cannot be changed",
       {"id = 'close2'",
        "id = NULL",
        "shop_id = 'shop2'",
        "business_date = '2026-10-04'",
        "opening_float = 1",
        "cash_sales = 1",
        "cash_repayments = 1",
        "cash_refunds = 1",
        "cash_expected = 900, difference = 0",
        "cash_counted = 1000, difference = 0",
        "difference = 0",
        "cash_left = 400",
        "sales_count = 2",
        "voids_count = 1",
        "sales_total = 1",
        "mobile_money = 1",
        "credit = 1",
        "mobile_money_repayments = 1",
        "discounts = 1",
        "closed_by = 'cash1'",
        "closed_at = 'c'",
        "note = 'n'",
        "cash_paid_out = 1"}},
  };
  for (const auto& c : cases) {
    // Both texts in use start differently: "a sale cannot be changed..." leads to sales, the other
    // to day_closes. A further case for a third table would need more than this test of the text.
    const std::string table = std::string(c.text).starts_with("a sale") ? "sales" : "day_closes";
    for (const char* change : c.changes) {
      SCOPED_TRACE(table + ": " + change);
      // No WHERE is needed, as the seed has one sale and one close. No savepoint is needed either:
      // a refused update changes nothing, and an accepted one ends the test on the next line, so
      // every change is tried on the untouched row.
      auto r = db_.exec("UPDATE " + table + " SET " + c.allowed + ", " + change);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

// The counterpart of GuardCase: the statement must pass, and a query then confirms that it took
// effect. Without the query, an update that matched no row would count as a success.
struct AllowedCase {
  const char* name;
  const char* setup;
  const char* sql;
  const char* check;  // a query that must answer 1 afterwards
};

// Several cases mark where a guard must stop. A sale with no customer can be voided, so NULL has
// to count as unchanged. Another device's sale or payment may arrive for a day that is closed
// here. Once a close is removed, it blocks neither a sale nor a new close of its day. The checks
// for count 2 add the new row to the one from the seed. The copied close fills its columns by
// position.
const AllowedCase kAllowedCases[] = {
    {"the single void, with its columns, bookkeeping and wholesale marks", "",
     "UPDATE sales SET status = 'voided', voided_at = 'v', voided_by = 'own1', void_approved_by = "
     "'own1', "
     "void_reason = 'r', updated_at = 'u', updated_by = 'dev-other', wholesale = 1, "
     "wholesale_approved_by = 'own1'",
     "SELECT status = 'voided' AND void_reason = 'r' FROM sales"},
    {"void of a sale with no customer",
     "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
     "discount, "
     "total, created_at, updated_at) VALUES ('s0', 'shop1', 'A-9', 'cash1', 'dev-own', "
     "'2026-10-06', "
     "500, 500, 0, 't', 't')",
     "UPDATE sales SET status = 'voided', voided_at = 'v', voided_by = 'own1', void_reason = 'r' "
     "WHERE id = 's0'",
     "SELECT status = 'voided' FROM sales WHERE id = 's0'"},
    {"explanation added once", "",
     "UPDATE day_closes SET explanation = 'e', explained_by = 'own1', explained_at = 'x', "
     "updated_at = 'u'",
     "SELECT explanation = 'e' FROM day_closes"},
    {"losing close removed while applying", "INSERT INTO sync_state VALUES ('applying', '1')",
     "UPDATE day_closes SET deleted_at = 'x', updated_at = 'u'",
     "SELECT deleted_at = 'x' FROM day_closes"},
    {"removed close no longer blocks a sale of this device",
     "INSERT INTO sync_state VALUES ('applying', '1'); UPDATE day_closes SET deleted_at = 'x'",
     "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
     "total, "
     "created_at, updated_at) VALUES ('s2', 'shop1', 'A-2', 'cash1', 'dev-own', '2026-10-05', 0, "
     "0, 't', 't')",
     "SELECT count(*) = 2 FROM sales"},
    {"removed close no longer blocks a new close of the day",
     "INSERT INTO sync_state VALUES ('applying', '1'); UPDATE day_closes SET deleted_at = 'x'",
     "INSERT INTO day_closes SELECT 'close2', shop_id, business_date, opening_float, cash_sales, "
     "cash_repayments, cash_refunds, cash_expected, cash_counted, difference, cash_left, "
     "sales_count, "
     "voids_count, sales_total, mobile_money, credit, mobile_money_repayments, discounts, note, "
     "closed_by, "
     "closed_at, device_id, NULL, NULL, NULL, created_at, updated_at, NULL, updated_by, 0 FROM "
     "day_closes",
     "SELECT count(*) = 2 FROM day_closes"},
    {"payment of another device on a closed day", "",
     "INSERT INTO payments (id, shop_id, customer_id, method, amount, user_id, device_id, "
     "business_date, "
     "created_at, updated_at) VALUES ('p2', 'shop1', 'cust1', 'cash', 100, 'cash1', 'dev-other', "
     "'2026-10-05', 't', 't')",
     "SELECT count(*) = 2 FROM payments"},
    {"sale of another device on a closed day", "",
     "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
     "total, "
     "created_at, updated_at) VALUES ('s2', 'shop1', 'B-1', 'cash1', 'dev-other', '2026-10-05', 0, "
     "0, 't', 't')",
     "SELECT count(*) = 2 FROM sales"},
    {"cost review deleted (no guard on delete)", "", "DELETE FROM cost_reviews",
     "SELECT count(*) = 0 FROM cost_reviews"},
    {"supplier edited and removed", "", "UPDATE suppliers SET name = 'N', deleted_at = 'x'",
     "SELECT name = 'N' FROM suppliers"},
};

// Shows that the guards are not too strict, which the refusal tests cannot: a guard that refused
// everything would pass those. Statement and check run in the same savepoint, so the check sees
// the change before it is undone.
TEST_F(Schema, GuardsLetTheAllowedChangesThrough) {
  for (const auto& c : kAllowedCases) {
    SCOPED_TRACE(c.name);
    must(db_, "SAVEPOINT c");
    must(db_, c.setup);
    must(db_, c.sql);
    // The check is a comparison, which SQLite answers with 1 when it holds. If the update had no
    // effect, it gives 0.
    EXPECT_EQ(count(db_, c.check), 1);
    must(db_, "ROLLBACK TO c; RELEASE c");
  }
}

// The day-close guard as each of its three versions left it: after steps 4, 6 and 10.
TEST(SchemaCloseGuard, EachVersionAllowsOnlyItsUpdates) {
  // One update with its expected outcome at each of three schema steps, kept in one row so that
  // the change from one guard to the next is easy to see. Removal while applying, for example, is
  // refused at step 4 and allowed from step 6.
  struct Case {
    const char* name;
    const char* sql;
    bool applying;       // set 'applying' to '1' first (only where sync_state exists)
    bool allowed_at[3];  // at steps 4, 6, 10
  };
  const Case cases[] = {
      {"explanation",
       "UPDATE day_closes SET explanation = 'e', explained_by = 'u1'",
       false,
       {true, true, true}},
      {"removal while applying",
       "UPDATE day_closes SET deleted_at = 'x'",
       true,
       {false, true, true}},
      {"removal not applying",
       "UPDATE day_closes SET deleted_at = 'x'",
       false,
       {false, false, false}},
      {"explanation and removal",
       "UPDATE day_closes SET explanation = 'e', explained_by = 'u1', deleted_at = 'x'",
       true,
       {false, false, false}},
      {"figure changed", "UPDATE day_closes SET sales_count = 2", false, {false, false, false}},
  };
  // The position in this list is also the position in allowed_at, so the two have to be kept in
  // the same order.
  const int steps[] = {4, 6, 10};
  for (int v = 0; v < 3; ++v) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at step " + std::to_string(steps[v]));
      // Every combination gets its own database, 3 steps by 5 cases, because the guard under test
      // depends on the step at which the migration stops, and an accepted update would change the
      // row for the next case.
      TempDir dir;
      auto db = testing::make_test_db(dir.path(), steps[v]);
      // Writes its own few rows and not kSeed, which uses tables that do not exist yet at step 4.
      // The columns are named, so the same text works at all three steps, whatever columns come
      // later. The figures fit the table's rules: counted 0 less expected 0 gives difference 0.
      must(db, "INSERT INTO shops (id, name, created_at, updated_at) VALUES ('s', 'S', 't', 't');"
               "INSERT INTO users (id, shop_id, name, role, pin_hash, created_at, updated_at) "
               "  VALUES ('u1', 's', 'A', 'owner', 'h', 't', 't');"
               "INSERT INTO day_closes (id, shop_id, business_date, opening_float, cash_sales, "
               "cash_repayments, "
               "  cash_refunds, cash_expected, cash_counted, difference, cash_left, sales_count, "
               "voids_count, "
               "  sales_total, mobile_money, credit, mobile_money_repayments, discounts, "
               "closed_by, closed_at, "
               "  device_id, created_at, updated_at) "
               "  VALUES ('c', 's', '2026-10-05', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, "
               "'u1', 't', 'd', 't', 't')");
      // At step 4 the mark cannot be set, as the table for it does not exist, so the applying
      // cases run there as ordinary updates. Their expected result at that step is a refusal in
      // both cases.
      if (c.applying && steps[v] >= 6) must(db, "INSERT INTO sync_state VALUES ('applying', '1')");
      auto r = db.exec(c.sql);
      if (c.allowed_at[v]) {
        EXPECT_TRUE(r) << r.error().debug();
      } else {
        ASSERT_FALSE(r);
        // The text is the same at all three steps, so an update refused by something else, such as
        // a CHECK, does not pass for the guard's work.
        EXPECT_EQ(r.error().message(), "a closed day cannot be changed");
      }
    }
  }
}

// ---- Constraints -----------------------------------------------------------------------------

struct ConstraintCase {
  // Like the guard cases, but for the rules declared on the tables and indexes themselves. The
  // same struct holds refused and accepted statements, so that a limit and the value just inside
  // it can stand next to each other.
  const char* name;
  const char* setup;
  const char* sql;
  // The extended code matters because the plain SQLITE_CONSTRAINT is the same for every kind of
  // rule. The extended one tells a CHECK from a UNIQUE, NOT NULL or foreign key failure, so a case
  // cannot pass because another kind of rule refused it.
  int refused_with;  // extended result code, or SQLITE_OK when accepted
};

// Many cases stand on both sides of a limit: an idle lock of 60 passes and 61 does not. For the
// photo, the prefix 'data:image/jpeg;base64,' has 23 characters, so 59,977 more make exactly
// 60,000 and 59,978 make one too many; hex(zeroblob(30000)) supplies 60,000 digits to cut from.
// New rows are dated on open days, so that the guard for closed days stays out of the way. Setups
// that set deleted_at show that uniqueness binds live rows.
const ConstraintCase kConstraintCases[] = {
    {"role other than owner or cashier", "",
     "INSERT INTO users (id, shop_id, name, role, pin_hash, created_at, updated_at) "
     "VALUES ('u9', 'shop1', 'X', 'manager', 'h', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"idle lock of 0 minutes", "", "UPDATE shops SET idle_lock_minutes = 0",
     SQLITE_CONSTRAINT_CHECK},
    {"idle lock of 61 minutes", "", "UPDATE shops SET idle_lock_minutes = 61",
     SQLITE_CONSTRAINT_CHECK},
    {"idle lock of 60 minutes", "", "UPDATE shops SET idle_lock_minutes = 60", SQLITE_OK},
    {"discount cap of 101 percent", "", "UPDATE shops SET cashier_discount_cap_pct = 101",
     SQLITE_CONSTRAINT_CHECK},
    {"expiry alert of 6 days", "", "UPDATE shops SET expiry_alert_days = 6",
     SQLITE_CONSTRAINT_CHECK},
    {"boolean of 2", "", "UPDATE shops SET pharmacy_mode = 2", SQLITE_CONSTRAINT_CHECK},
    {"wholesale switch of 2", "", "UPDATE shops SET cashier_can_wholesale = 2",
     SQLITE_CONSTRAINT_CHECK},
    {"second device_local row", "", "INSERT INTO device_local (id, device_id) VALUES (2, 'x')",
     SQLITE_CONSTRAINT_CHECK},
    {"second live device with the same prefix", "",
     "INSERT INTO devices (id, shop_id, name, receipt_prefix, paired_at, created_at, updated_at) "
     "VALUES ('d2', 'shop1', 'Till B', 'A', 't', 't', 't')",
     SQLITE_CONSTRAINT_UNIQUE},
    {"removed device's prefix given again", "UPDATE devices SET deleted_at = 'x'",
     "INSERT INTO devices (id, shop_id, name, receipt_prefix, paired_at, created_at, updated_at) "
     "VALUES ('d2', 'shop1', 'Till B', 'A', 't', 't', 't')",
     SQLITE_OK},
    {"category name differing only in case", "",
     "INSERT INTO categories (id, shop_id, name, created_at, updated_at) VALUES ('c2', 'shop1', "
     "'DRINKS', 't', 't')",
     SQLITE_CONSTRAINT_UNIQUE},
    {"second live item with the same barcode", "",
     "INSERT INTO items (id, shop_id, name, barcode, sell_price, created_at, updated_at) "
     "VALUES ('i2', 'shop1', 'B', '111', 1, 't', 't')",
     SQLITE_CONSTRAINT_UNIQUE},
    {"two items without barcode",
     "INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) VALUES ('i2', "
     "'shop1', 'B', 1, 't', 't')",
     "INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) VALUES ('i3', "
     "'shop1', 'C', 1, 't', 't')",
     SQLITE_OK},
    {"removed item's barcode given again", "UPDATE items SET deleted_at = 'x'",
     "INSERT INTO items (id, shop_id, name, barcode, sell_price, created_at, updated_at) "
     "VALUES ('i2', 'shop1', 'B', '111', 1, 't', 't')",
     SQLITE_OK},
    {"negative selling price", "", "UPDATE items SET sell_price = -1", SQLITE_CONSTRAINT_CHECK},
    {"pack size of 0", "", "UPDATE items SET pack_size = 0", SQLITE_CONSTRAINT_CHECK},
    {"negative pack price", "", "UPDATE items SET pack_price = -1", SQLITE_CONSTRAINT_CHECK},
    {"wholesale price of 0", "", "UPDATE items SET wholesale_price = 0", SQLITE_CONSTRAINT_CHECK},
    {"empty wholesale price", "", "UPDATE items SET wholesale_price = NULL", SQLITE_OK},
    {"item without a selling price", "",
     "INSERT INTO items (id, shop_id, name, created_at, updated_at) VALUES ('i2', 'shop1', 'B', "
     "'t', 't')",
     SQLITE_CONSTRAINT_NOTNULL},
    {"photo that is not a JPEG data URL", "",
     "UPDATE item_photos SET photo = 'data:image/png;base64,AA'", SQLITE_CONSTRAINT_CHECK},
    {"photo longer than 60,000 characters", "",
     "UPDATE item_photos SET photo = 'data:image/jpeg;base64,' || substr(hex(zeroblob(30000)), 1, "
     "59978)",
     SQLITE_CONSTRAINT_CHECK},
    {"photo of exactly 60,000 characters", "",
     "UPDATE item_photos SET photo = 'data:image/jpeg;base64,' || substr(hex(zeroblob(30000)), 1, "
     "59977)",
     SQLITE_OK},
    {"photo removed", "", "UPDATE item_photos SET photo = NULL", SQLITE_OK},
    {"receipt of 0 units", "",
     "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, user_id, device_id, "
     "created_at, "
     "updated_at) VALUES ('m2', 'shop1', 'item1', 'bat1', 'receive', 0, 'own1', 'd', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"count correction of 0 units", "",
     "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, reason, user_id, "
     "device_id, "
     "created_at, updated_at) VALUES ('m2', 'shop1', 'item1', 'bat1', 'adjust', 0, "
     "'count_correction', "
     "'own1', 'd', 't', 't')",
     SQLITE_OK},
    {"adjustment without one of the four reasons", "",
     "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, reason, user_id, "
     "device_id, "
     "created_at, updated_at) VALUES ('m2', 'shop1', 'item1', 'bat1', 'adjust', -1, 'lost', "
     "'own1', 'd', "
     "'t', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"second review of one receipt", "",
     "INSERT INTO cost_reviews (id, shop_id, movement_id, unit_cost, user_id, created_at, "
     "updated_at) "
     "VALUES ('rev2', 'shop1', 'mov1', 1, 'own1', 't', 't')",
     SQLITE_CONSTRAINT_UNIQUE},
    {"second sale with the same receipt number", "",
     "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
     "total, "
     "created_at, updated_at) VALUES ('s2', 'shop1', 'A-1', 'cash1', 'dev-own', '2026-10-06', 0, "
     "0, 't', 't')",
     SQLITE_CONSTRAINT_UNIQUE},
    {"discount above the subtotal", "",
     "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
     "discount, "
     "total, created_at, updated_at) VALUES ('s2', 'shop1', 'A-2', 'cash1', 'd', '2026-10-06', "
     "100, 101, "
     "-1, 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"discount equal to the subtotal", "",
     "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
     "discount, "
     "total, created_at, updated_at) VALUES ('s2', 'shop1', 'A-2', 'cash1', 'd', '2026-10-06', "
     "100, 100, "
     "0, 't', 't')",
     SQLITE_OK},
    {"total that is not subtotal less discount", "",
     "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
     "discount, "
     "total, created_at, updated_at) VALUES ('s2', 'shop1', 'A-2', 'cash1', 'd', '2026-10-06', "
     "100, 10, "
     "100, 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"void without a reason", "",
     "UPDATE sales SET status = 'voided', voided_at = 'x', voided_by = 'own1'",
     SQLITE_CONSTRAINT_CHECK},
    {"line total that is not quantity times price", "",
     "INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, name, qty, unit_price, "
     "unit_cost, "
     "line_total, created_at, updated_at) VALUES ('l2', 'shop1', 'sale1', 'item1', 'bat1', 'W', 2, "
     "500, 0, "
     "500, 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"line with per 0", "",
     "INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, name, qty, unit_price, "
     "unit_cost, "
     "line_total, created_at, updated_at, per) VALUES ('l2', 'shop1', 'sale1', 'item1', 'bat1', "
     "'W', 1, "
     "500, 0, 500, 't', 't', 0)",
     SQLITE_CONSTRAINT_CHECK},
    {"payment with neither sale nor customer", "",
     "INSERT INTO payments (id, shop_id, method, amount, user_id, device_id, business_date, "
     "created_at, "
     "updated_at) VALUES ('p2', 'shop1', 'cash', 1, 'cash1', 'd', '2026-10-06', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"credit payment without a customer", "",
     "INSERT INTO payments (id, shop_id, sale_id, method, amount, user_id, device_id, "
     "business_date, "
     "created_at, updated_at) VALUES ('p2', 'shop1', 'sale1', 'credit', 1, 'cash1', 'd', "
     "'2026-10-06', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"cash repayment with a customer and no sale", "",
     "INSERT INTO payments (id, shop_id, customer_id, method, amount, user_id, device_id, "
     "business_date, "
     "created_at, updated_at) VALUES ('p2', 'shop1', 'cust1', 'cash', 1, 'cash1', 'd', "
     "'2026-10-06', 't', 't')",
     SQLITE_OK},
    {"second live close of the day", "",
     "INSERT INTO day_closes SELECT 'close2', shop_id, business_date, opening_float, cash_sales, "
     "cash_repayments, cash_refunds, cash_expected, cash_counted, difference, cash_left, "
     "sales_count, "
     "voids_count, sales_total, mobile_money, credit, mobile_money_repayments, discounts, note, "
     "closed_by, "
     "closed_at, device_id, NULL, NULL, NULL, created_at, updated_at, NULL, updated_by, 0 FROM "
     "day_closes",
     SQLITE_CONSTRAINT_UNIQUE},
    {"close whose difference is not counted less expected", "",
     "INSERT INTO day_closes (id, shop_id, business_date, opening_float, cash_sales, "
     "cash_repayments, "
     "cash_refunds, cash_expected, cash_counted, difference, cash_left, sales_count, voids_count, "
     "sales_total, "
     "mobile_money, credit, mobile_money_repayments, discounts, closed_by, closed_at, device_id, "
     "created_at, "
     "updated_at) VALUES ('c2', 'shop1', '2026-10-07', 0, 0, 0, 0, 100, 100, 5, 0, 0, 0, 0, 0, 0, "
     "0, 0, "
     "'own1', 't', 'd', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"close leaving more cash than counted", "",
     "INSERT INTO day_closes (id, shop_id, business_date, opening_float, cash_sales, "
     "cash_repayments, "
     "cash_refunds, cash_expected, cash_counted, difference, cash_left, sales_count, voids_count, "
     "sales_total, "
     "mobile_money, credit, mobile_money_repayments, discounts, closed_by, closed_at, device_id, "
     "created_at, "
     "updated_at) VALUES ('c2', 'shop1', '2026-10-07', 0, 0, 0, 0, 100, 100, 0, 101, 0, 0, 0, 0, "
     "0, 0, 0, "
     "'own1', 't', 'd', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"expense of 0", "",
     "INSERT INTO expenses (id, shop_id, business_date, category, method, amount, user_id, "
     "device_id, "
     "created_at, updated_at) VALUES ('e2', 'shop1', '2026-10-06', 'rent', 'cash', 0, 'own1', 'd', "
     "'t', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"expense paid by bank", "",
     "INSERT INTO expenses (id, shop_id, business_date, category, method, amount, user_id, "
     "device_id, "
     "created_at, updated_at) VALUES ('e2', 'shop1', '2026-10-06', 'rent', 'bank', 10, 'own1', "
     "'d', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"negative expense that cancels nothing", "",
     "INSERT INTO expenses (id, shop_id, business_date, category, method, amount, user_id, "
     "device_id, "
     "created_at, updated_at) VALUES ('e2', 'shop1', '2026-10-06', 'rent', 'cash', -10, 'own1', "
     "'d', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"positive cancelling expense", "",
     "INSERT INTO expenses (id, shop_id, business_date, category, method, amount, reverses_id, "
     "user_id, "
     "device_id, created_at, updated_at) VALUES ('e2', 'shop1', '2026-10-06', 'rent', 'cash', "
     "1000, 'exp1', "
     "'own1', 'd', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"expense cancelled", "",
     "INSERT INTO expenses (id, shop_id, business_date, category, method, amount, reverses_id, "
     "user_id, "
     "device_id, created_at, updated_at) VALUES ('e2', 'shop1', '2026-10-06', 'rent', 'cash', "
     "-1000, 'exp1', "
     "'own1', 'd', 't', 't')",
     SQLITE_OK},
    {"expense cancelled twice",
     "INSERT INTO expenses (id, shop_id, business_date, category, method, amount, reverses_id, "
     "user_id, "
     "device_id, created_at, updated_at) VALUES ('e2', 'shop1', '2026-10-06', 'rent', 'cash', "
     "-1000, 'exp1', "
     "'own1', 'd', 't', 't')",
     "INSERT INTO expenses (id, shop_id, business_date, category, method, amount, reverses_id, "
     "user_id, "
     "device_id, created_at, updated_at) VALUES ('e3', 'shop1', '2026-10-06', 'rent', 'cash', "
     "-1000, 'exp1', "
     "'own1', 'd', 't', 't')",
     SQLITE_CONSTRAINT_UNIQUE},
    {"supplier bill with a method", "",
     "INSERT INTO supplier_entries (id, shop_id, supplier_id, business_date, kind, amount, method, "
     "user_id, "
     "device_id, created_at, updated_at) VALUES ('n2', 'shop1', 'sup1', '2026-10-06', 'bill', 10, "
     "'cash', "
     "'own1', 'd', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"supplier payment without a method", "",
     "INSERT INTO supplier_entries (id, shop_id, supplier_id, business_date, kind, amount, "
     "user_id, "
     "device_id, created_at, updated_at) VALUES ('n2', 'shop1', 'sup1', '2026-10-06', 'payment', "
     "10, "
     "'own1', 'd', 't', 't')",
     SQLITE_CONSTRAINT_CHECK},
    {"supplier payment by bank", "",
     "INSERT INTO supplier_entries (id, shop_id, supplier_id, business_date, kind, amount, method, "
     "user_id, "
     "device_id, created_at, updated_at) VALUES ('n2', 'shop1', 'sup1', '2026-10-06', 'payment', "
     "10, 'bank', "
     "'own1', 'd', 't', 't')",
     SQLITE_OK},
    {"supplier entry cancelled twice",
     "INSERT INTO supplier_entries (id, shop_id, supplier_id, business_date, kind, amount, "
     "reverses_id, "
     "user_id, device_id, created_at, updated_at) VALUES ('n2', 'shop1', 'sup1', '2026-10-06', "
     "'bill', "
     "-5000, 'ent1', 'own1', 'd', 't', 't')",
     "INSERT INTO supplier_entries (id, shop_id, supplier_id, business_date, kind, amount, "
     "reverses_id, "
     "user_id, device_id, created_at, updated_at) VALUES ('n3', 'shop1', 'sup1', '2026-10-06', "
     "'bill', "
     "-5000, 'ent1', 'own1', 'd', 't', 't')",
     SQLITE_CONSTRAINT_UNIQUE},
    {"return of amount 0", "",
     "INSERT INTO sale_returns (id, shop_id, sale_id, business_date, amount, method, reason, "
     "user_id, "
     "device_id, created_at, updated_at) VALUES ('r2', 'shop1', 'sale1', '2026-10-06', 0, 'cash', "
     "'x', "
     "'cash1', 'd', 't', 't')",
     SQLITE_OK},
    {"second prescription for one sale", "",
     "INSERT INTO prescriptions (id, shop_id, sale_id, patient, prescriber, user_id, created_at, "
     "updated_at) "
     "VALUES ('rx2', 'shop1', 'sale1', 'A', 'B', 'cash1', 't', 't')",
     SQLITE_CONSTRAINT_UNIQUE},
    {"row naming a missing shop", "",
     "INSERT INTO customers (id, shop_id, name, created_at, updated_at) VALUES ('k2', 'nope', 'X', "
     "'t', 't')",
     SQLITE_CONSTRAINT_FOREIGNKEY},
};

// Checks the tables' own rules on the seeded database, one savepoint per case. Accepted cases
// matter as much as refused ones, since a rule that is too tight would otherwise go unnoticed.
TEST_F(Schema, ConstraintsRefuseBadRowsAndAcceptTheEdges) {
  for (const auto& c : kConstraintCases) {
    SCOPED_TRACE(c.name);
    must(db_, "SAVEPOINT c");
    must(db_, c.setup);
    auto r = db_.exec(c.sql);
    // SQLITE_OK in the table means that the statement must succeed; there is then no error, so the
    // checks of its kind and code belong to the other branch.
    if (c.refused_with == SQLITE_OK) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r) << "accepted: " << c.sql;
      // A rule of the table comes back as Kind::Db with SQLite's code, whereas a guard trigger's
      // refusal has Kind::Invalid. This keeps a case from passing because a guard stepped in
      // first.
      EXPECT_EQ(r.error().kind(), AppError::Kind::Db);
      // The foreign key case shows the error already at the statement itself, inside an open
      // savepoint. A deferred key would let the insert pass and complain at the commit, and this
      // case would then fail.
      EXPECT_EQ(r.error().db_failure().code, c.refused_with) << r.error().debug();
    }
    // Takes back accepted rows as well, so that the ids used again by later cases, such as 's2' or
    // 'e2', are free.
    must(db_, "ROLLBACK TO c; RELEASE c");
  }
}

// ---- Sync triggers ---------------------------------------------------------------------------

TEST(SchemaSync, QueuesOnlyThisDevicesWritesWhileLinkedAndNotApplying) {
  // Describes the till's state and the writer of a row, and whether a write should be queued. An
  // empty updated_by is written as NULL, which is a different case from the name of another
  // device.
  struct Case {
    const char* name;
    const char* state;  // rows put in sync_state
    std::optional<const char*> updated_by;
    bool queued;
  };
  // The two keys are judged differently. For 'token' it counts that the row exists, so a NULL
  // value still means linked. For 'applying' it counts that the value is '1', so '0' and NULL do
  // not hold the queue back. The last case shows that other keys in the same table do not link the
  // till.
  const Case cases[] = {
      {"not linked", "", kOwnDevice, false},
      {"linked", "INSERT INTO sync_state VALUES ('token', 'abc')", kOwnDevice, true},
      {"linked with an empty token value", "INSERT INTO sync_state VALUES ('token', NULL)",
       kOwnDevice, true},
      {"linked, another device's row", "INSERT INTO sync_state VALUES ('token', 'abc')",
       "dev-other", false},
      {"linked, no writer", "INSERT INTO sync_state VALUES ('token', 'abc')", std::nullopt, false},
      {"linked, applying", "INSERT INTO sync_state VALUES ('token', 'abc'), ('applying', '1')",
       kOwnDevice, false},
      {"linked, applying '0'", "INSERT INTO sync_state VALUES ('token', 'abc'), ('applying', '0')",
       kOwnDevice, true},
      {"linked, applying empty",
       "INSERT INTO sync_state VALUES ('token', 'abc'), ('applying', NULL)", kOwnDevice, true},
      {"other keys only",
       "INSERT INTO sync_state VALUES ('server_url', 'http://x'), ('cursor', '5')", kOwnDevice,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = testing::make_test_db(dir.path());
    // device_local tells the triggers which device this is. The shop is there for the customer's
    // foreign key; it is written before the state is set and names no writer, so it leaves no
    // entry that would disturb the comparison.
    must(db, "INSERT INTO device_local (id, device_id) VALUES (1, 'dev-own');"
             "INSERT INTO shops (id, name, created_at, updated_at) VALUES ('s', 'S', 't', 't');");
    must(db, c.state);
    auto ins =
        db.prepare("INSERT INTO customers (id, shop_id, name, created_at, updated_at, updated_by) "
                   "VALUES ('k1', 's', 'Kofi', 't', 't', ?1)");
    ASSERT_TRUE(ins);
    // updated_by is the value under test, so it is bound as a parameter: a bound NULL reaches the
    // trigger as a real NULL and not as some text.
    ins->bind_all(c.updated_by.has_value() ? db::Value(std::string(*c.updated_by))
                                           : db::Value(db::Null{}));
    ASSERT_TRUE(ins->run());
    // The insert and the update below share this expectation, because the same three conditions
    // apply to both. A queued customer appears as "customers/k1".
    const std::vector<std::string> want =
        c.queued ? std::vector<std::string>{"customers/k1"} : std::vector<std::string>{};
    EXPECT_EQ(outbox(db), want) << "after insert";
    // Takes away the insert's entry, as it would otherwise look like the one the update should
    // make.
    must(db, "DELETE FROM sync_outbox");
    // The update leaves updated_by alone, so the trigger has to judge the row by the writer it
    // already carries: a row last written by another device stays out of the queue.
    must(db, "UPDATE customers SET phone = '555'");
    EXPECT_EQ(outbox(db), want) << "after update";
  }
}

// Every one of the insert triggers checks all three conditions: the whole seed, one row per
// synced table, is queued in write order only when linked, not applying and written here.
TEST(SchemaSync, EveryInsertTriggerQueuesOnlyUnderAllThreeConditions) {
  // Unlike the test above, which tries many states on one table, this one tries four states on the
  // insert triggers of all synced tables.
  struct Case {
    const char* name;
    const char* state;
    // Changing this id and leaving the rows as they are makes every seeded row look like another
    // device's. That takes one replacement, where changing the writer would mean editing each
    // statement.
    const char* this_device;  // device_local's id while seeding
    bool queued;
  };
  const Case cases[] = {
      {"linked", "INSERT INTO sync_state VALUES ('token', 'abc')", kOwnDevice, true},
      {"not linked", "", kOwnDevice, false},
      {"applying", "INSERT INTO sync_state VALUES ('token', 'abc'), ('applying', '1')", kOwnDevice,
       false},
      {"rows of another device", "INSERT INTO sync_state VALUES ('token', 'abc')", "dev-x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = testing::make_test_db(dir.path());
    // Has to come before the seed, because the triggers look at sync_state at the moment a row is
    // written. Set afterwards, it would have no effect on rows already in place.
    must(db, c.state);
    std::string seed = kSeed;
    const std::string own = "VALUES (1, 'dev-own')";
    // Exchanges the id in the device_local statement alone: the search text includes the leading 1
    // and so does not match the 'dev-own' written as updated_by in the other rows. For the cases
    // that use kOwnDevice the text is replaced by itself.
    seed.replace(seed.find(own), own.size(), std::string("VALUES (1, '") + c.this_device + "')");
    must(db, seed);
    std::vector<std::string> want;
    if (c.queued) {
      // kSeededSyncedRows follows the order of the statements in kSeed, so the comparison also
      // proves that the queue keeps the order of writing. That order matters to a receiver: a sale
      // comes before its lines, and a shop before everything that refers to it. A row added to the
      // seed has to be added there in the same place.
      for (const auto& [t, id] : kSeededSyncedRows) want.push_back(t + "/" + id);
    }
    EXPECT_EQ(outbox(db), want);
    if (c.queued) {
      // The seed queues 23 rows for 22 tables, since users has two. A number below 22 would mean
      // that some insert trigger has no row in the seed to try it.
      EXPECT_EQ(count(db, "SELECT count(DISTINCT tbl) FROM sync_outbox"), 22);
    }
  }
}

// Every update trigger that a row can reach checks the three conditions, and a later change moves
// the queued row behind every entry made before it.
TEST(SchemaSync, EveryUpdateTriggerMovesItsRowToTheBackOnlyUnderAllThreeConditions) {
  // One database serves all cases here, because the position in a filled queue is what is being
  // tested.
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  // Linked before the seed, so that every seeded row already has an entry. The updates then have
  // something to move, and an unexpected new entry would show as a longer queue.
  must(db, "INSERT INTO sync_state VALUES ('token', 'abc')");
  must(db, kSeed);
  // One permitted change for a row of the seed. The updates are combined with a writer further
  // down, so set must not name updated_by itself.
  struct Case {
    const char* tbl;
    const char* id;
    const char* set;
  };
  // Covers 12 of the 17 tables with an update trigger. The other five, sale_items,
  // stock_movements, cost_reviews, payments and audit_log, are guarded: an ordinary update of
  // their seeded rows is refused before it could queue anything. For sales and day_closes the
  // change is the one their guard permits, a void and an explanation.
  const Case cases[] = {
      {"shops", "shop1", "phone = '1'"},
      {"users", "own1", "name = 'Ama B'"},
      {"devices", "dev-own", "last_sync_at = 'x'"},
      {"categories", "cat1", "name = 'Cold drinks'"},
      {"items", "item1", "sell_price = 600"},
      {"item_photos", "item1", "photo = NULL"},
      {"batches", "bat1", "batch_no = 'B7'"},
      {"customers", "cust1", "credit_limit = 100"},
      {"suppliers", "sup1", "deleted_at = 'x'"},
      {"count_flags", "flag1", "ref_id = 'x'"},
      {"sales", "sale1",
       "status = 'voided', voided_at = 'x', voided_by = 'own1', void_reason = 'r'"},
      {"day_closes", "close1", "explanation = 'e', explained_by = 'own1'"},
  };
  // A state and a writer under which the same update runs again. The state is applied inside the
  // savepoint, so a removed token or an applying mark does not last into the next variant.
  struct Variant {
    const char* name;
    const char* state;       // run before the update
    const char* updated_by;  // written by the update
    bool moves;
  };
  // "linked" has to stay last. Its update is kept, and a sale can be voided just once and a close
  // explained just once, so any variant after it would be refused by the guard. The four before it
  // are rolled back and find the row as it was.
  const Variant variants[] = {
      {"applying", "INSERT INTO sync_state VALUES ('applying', '1')", kOwnDevice, false},
      {"written by another device", "", "dev-other", false},
      {"written with no writer", "", nullptr, false},
      {"link removed", "DELETE FROM sync_state WHERE key = 'token'", kOwnDevice, false},
      {"linked", "", kOwnDevice, true},
  };
  for (const auto& c : cases) {
    const std::string key = std::string(c.tbl) + "/" + c.id;
    for (const auto& v : variants) {
      SCOPED_TRACE(key + ", " + v.name);
      must(db, "SAVEPOINT v");
      must(db, v.state);
      // Read after the state is set and just before the update, so the difference between the two
      // lists comes from the update alone.
      const auto before = outbox(db);
      auto up = db.prepare(std::string("UPDATE ") + c.tbl + " SET " + c.set +
                           ", updated_by = ?1 WHERE id = '" + c.id + "'");
      ASSERT_TRUE(up);
      // A null pointer in the variant means no writer and is bound as NULL. It has to be caught
      // first, because making a std::string from a null pointer is undefined.
      up->bind_all(v.updated_by ? db::Value(std::string(v.updated_by)) : db::Value(db::Null{}));
      auto ran = up->run();
      // The update has to succeed in every variant. If it were refused, an unchanged queue would
      // prove nothing about the trigger.
      ASSERT_TRUE(ran) << ran.error().debug();
      const auto after = outbox(db);
      if (v.moves) {
        // Three checks together describe a move: the row is now last, it appears once, and the
        // queue has not grown. A trigger that merely added an entry would pass the first and fail
        // the other two.
        EXPECT_EQ(after.back(), key);
        EXPECT_EQ(std::count(after.begin(), after.end(), key), 1);
        EXPECT_EQ(after.size(), before.size());
        // Keeps the change, so the next table's row has to move behind this one. That makes the
        // queue's order change from case to case, so being last cannot be left over from the seed.
        must(db, "RELEASE v");
      } else {
        EXPECT_EQ(after, before);
        // The whole list must be the same, order included, since a row that moved without need
        // would also be a mistake in the trigger's conditions.
        must(db, "ROLLBACK TO v; RELEASE v");
      }
    }
  }
  // An item written three times holds one entry with the highest seq of the three writes.
  must(db, "UPDATE items SET sell_price = 700; UPDATE items SET sell_price = 800");
  // The item has been written by the seed, by the case above and twice more here, yet it has one
  // entry: the queue names rows to send, not single changes.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sync_outbox WHERE tbl = 'items'"), 1);
  // The comparison with the highest seq in the table shows that the entry took a new number at the
  // last write and did not keep the one from an earlier write.
  EXPECT_EQ(
      count(db,
            "SELECT seq = (SELECT max(seq) FROM sync_outbox) FROM sync_outbox WHERE tbl = 'items'"),
      1);
}

// Deleting a sent entry by its seq keeps the entry of a change made while it was on its way.
TEST(SchemaSync, ChangeDuringSendingSurvivesTheDeleteOfTheSentEntry) {
  // Plays through a change that happens between reading an entry and deleting it, the way a sender
  // would do it: note the seq, let the row change, then delete by the noted seq.
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  must(db, "INSERT INTO sync_state VALUES ('token', 'abc')");
  must(db, kSeed);
  // Holds the number of the entry as it was when sending began. The item is written once by the
  // seed, so the query finds a single row.
  const int64_t sent = count(db, "SELECT seq FROM sync_outbox WHERE tbl = 'items'");
  // The change gives the item a new entry with a higher seq and takes the old one away. The delete
  // that follows therefore finds no row with the noted number. If the entry kept its seq, the same
  // delete would remove it and the new price would never be sent.
  must(db, "UPDATE items SET sell_price = 600");
  must(db, "DELETE FROM sync_outbox WHERE seq = " + std::to_string(sent));
  EXPECT_EQ(count(db, "SELECT count(*) FROM sync_outbox WHERE tbl = 'items' AND id = 'item1'"), 1);
  // Seq numbers are never reused, even for the last entry after the queue empties.
  const int64_t top = count(db, "SELECT max(seq) FROM sync_outbox");
  // Empties the queue and then makes one new entry. A plain SQLite row id starts again at 1 in an
  // empty table, so this is the moment at which a number could come back and an old delete could
  // hit a new entry.
  must(db, "DELETE FROM sync_outbox; UPDATE customers SET phone = '9'");
  EXPECT_GT(count(db, "SELECT seq FROM sync_outbox"), top);
}

// Writes to six of the tables that belong to the device alone while the till is linked, which is
// when a wrongly placed trigger would show. The shape test looks for such triggers by name of
// table; this one looks at the effect.
TEST(SchemaSync, DevicesOwnTablesNeverQueue) {
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  must(db, "INSERT INTO sync_state VALUES ('token', 'abc')");
  must(db, kSeed);
  // The outbox is emptied in the same batch as the writes, after the seed has filled it, so
  // whatever is found afterwards comes from these six statements.
  must(db, "DELETE FROM sync_outbox;"
           "UPDATE device_local SET next_receipt_no = 2;"
           "INSERT INTO pin_attempts (user_id, failures) VALUES ('own1', 1);"
           "INSERT INTO sync_state VALUES ('cursor', '7');"
           "INSERT INTO hub_outbox (kind, data, at) VALUES ('error', '{}', 't');"
           "INSERT INTO hub_settings VALUES ('enabled', '1');"
           "INSERT INTO hub_notices (id, text) VALUES ('n1', 'hello');");
  EXPECT_EQ(count(db, "SELECT count(*) FROM sync_outbox"), 0);
}

// ---- The link's tables -----------------------------------------------------------------------

TEST(SchemaLink, NoticeGetsTheCurrentUtcTimeWithMilliseconds) {
  // The notice is inserted without a time, so what is read back is the column's default, made by
  // SQLite at the insert.
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  must(db, "INSERT INTO hub_notices (id, text) VALUES ('n1', 'hello')");
  auto at = db.query_text("SELECT received_at FROM hub_notices");
  ASSERT_TRUE(at && *at);
  // regex_match demands that the whole text fits, so a time without milliseconds or without the
  // final Z fails. A form of fixed width has the further use that times compare correctly as plain
  // text.
  EXPECT_TRUE(std::regex_match(**at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << **at;
  // The pattern above cannot tell a right time from a wrong one. julianday counts days, so the
  // difference times 86400 is in seconds, and less than 60 is accepted to allow for a slow run. As
  // 'now' is UTC in SQLite, a local time stored with a Z would be off by whole hours wherever the
  // zone differs.
  EXPECT_EQ(
      count(db,
            "SELECT abs(julianday(received_at) - julianday('now')) * 86400 < 60 FROM hub_notices"),
      1);
  // A new notice has to start as not dismissed, that is with NULL and not with an empty text.
  EXPECT_EQ(count(db, "SELECT dismissed_at IS NULL FROM hub_notices"), 1);
}

// The first two rows get ids 1 and 2, the table is emptied, and the next row must get 3. Without a
// lasting counter SQLite would give 1 again, and an id remembered from before could then mean
// another entry.
TEST(SchemaLink, OutboxIdsKeepGrowingAfterTheTableIsEmptied) {
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  must(db,
       "INSERT INTO hub_outbox (kind, data, at) VALUES ('error', 'a', 't'), ('crash', 'b', 't');"
       "DELETE FROM hub_outbox;"
       "INSERT INTO hub_outbox (kind, data, at) VALUES ('error', 'c', 't');");
  EXPECT_EQ(count(db, "SELECT id FROM hub_outbox"), 3);
}

}  // namespace
}  // namespace vantolo
