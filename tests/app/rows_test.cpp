// Row readers over a real encrypted database: rows written by SQL, read back
// through the fixed query texts, and every conversion's refusal with the text
// that names the column.
#include "app/rows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/money/close_rows.hpp"
#include "app/money/money_out_rows.hpp"
#include "app/stock/item_rows.hpp"
#include "support/test_db.hpp"

namespace vantolo::app {
namespace {

using std::nullopt;

// One instant for created_at and updated_at, since these tests do not depend on when the shops and
// users were made.
constexpr const char* T0 = "2025-03-01T08:00:00.000Z";

// Base of the database tests. gtest builds a new fixture object for each test, so each gets its
// own directory and database, and rows or damage left by one test never reach another.
class RowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shops go in before the users that refer to them, as foreign keys are on. shop2 has no users
    // and no records: it serves for the count of zero owners and for the read across shops. Ama
    // and Kofi are the names that the readers later give in place of the user ids.
    exec("INSERT INTO shops (id, name, created_at, updated_at) VALUES "
         "('shop1', 'Kings', '" +
         std::string(T0) + "', '" + T0 +
         "'), "
         "('shop2', 'Other', '" +
         T0 + "', '" + T0 +
         "');"
         "INSERT INTO users (id, shop_id, name, role, pin_hash, created_at, "
         "updated_at) VALUES "
         "('u-own', 'shop1', 'Ama', 'owner', 'h', '" +
         T0 + "', '" + T0 +
         "'), "
         "('u-cash', 'shop1', 'Kofi', 'cashier', 'h', '" +
         T0 + "', '" + T0 + "');");
  }

  // ASSERT leaves only this helper, not its caller. A failure inside SetUp still keeps the test
  // body from running, but one raised from a test body is recorded while that body goes on.
  void exec(const std::string& sql) {
    auto s = db.exec(sql);
    ASSERT_TRUE(s) << s.error().debug();
  }

  // Prepares `sql`, binds the texts to ?1, ?2, ..., and hands every row to
  // `each`.
  core::Status each_row(const std::string& sql, const std::vector<std::string>& params,
                        const std::function<core::Status(const db::Stmt&)>& each) {
    auto st = db.prepare(sql);
    if (!st) return core::fail(st.error());
    // SQLite numbers its parameters from 1 and the vector from 0, so params[0] goes to ?1. Values
    // are bound as text.
    for (size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
    for (;;) {
      auto r = st->step();
      // Two different answers: no result means that the step failed, while a result of false,
      // tested next, means that the rows are used up. Reading *r is valid only after this check.
      if (!r) return core::fail(r.error());
      // A query without rows is a success here, so a caller that needs a row has to check that it
      // saw one.
      if (!*r) return {};
      // The first refusal by the callback ends the walk, and later rows are not read.
      if (auto s = each(*st); !s) return s;
    }
  }

  // T is deduced from the reader's signature, so passing &read_item_row is enough to get a vector
  // of Item. The parameter is a plain function pointer, which a capturing lambda does not fit.
  template <typename T>
  Result<std::vector<T>> read_all(const std::string& sql, const std::vector<std::string>& params,
                                  Result<T> (*reader)(const db::Stmt&)) {
    std::vector<T> out;
    auto s = each_row(sql, params, [&](const db::Stmt& st) -> core::Status {
      auto v = reader(st);
      if (!v) return core::fail(v.error());
      out.push_back(std::move(*v));
      return {};
    });
    // All or nothing: when one row is refused, the rows read before it are dropped and only the
    // error is returned.
    if (!s) return core::fail(s.error());
    return out;
  }

  // Must stay declared before db. Members are built in this order, and db's initializer uses
  // dir.path(); they are destroyed in reverse, so the database goes before its directory.
  vantolo::testing::TempDir dir;
  db::Db db = vantolo::testing::make_test_db(dir.path());
};

// gtest names a suite after its fixture class, so these empty classes give each group of tests its
// own name over the same set-up.
class RowColumns : public RowTest {};
class RowItem : public RowTest {};
class RowBatch : public RowTest {};
class RowExpense : public RowTest {};
class RowReaders : public RowTest {};
class RowSingle : public RowTest {};

// ---- Column conversions ----

enum class Conv { Text, OptText, Int, OptInt, Bool, Role };

// The read value as text ("none" for an empty optional), or the error's display
// text.
std::string describe(Conv conv, const db::Stmt& st, int col) {
  // Takes a Result of whatever type the conversion gives. The error code is checked here, so the
  // tables of cases need to state only the message.
  auto show = [](const auto& r, auto fmt) -> std::string {
    if (!r) {
      EXPECT_EQ(r.error().code(), "internal");
      return r.error().message();
    }
    return fmt(*r);
  };
  // Wraps a formatter for use on an optional: an empty optional gives none, and a filled one goes
  // through the wrapped formatter.
  auto opt = [](auto f) {
    return [f](const auto& v) -> std::string { return v ? f(*v) : std::string("none"); };
  };
  // The quotes keep an empty string apart from an empty optional ('' against none) and make a
  // trailing space visible, as in 'cashier '.
  auto txt = [](const std::string& s) { return "'" + s + "'"; };
  auto num = [](int64_t v) { return std::to_string(v); };
  // There is no default case, so the compiler can warn when a conversion is added to the enum and
  // not here.
  switch (conv) {
  case Conv::Text:
    return show(col_text(st, col), txt);
  case Conv::OptText:
    return show(col_opt_text(st, col), opt(txt));
  case Conv::Int:
    return show(col_int(st, col), num);
  case Conv::OptInt:
    return show(col_opt_int(st, col), opt(num));
  case Conv::Bool:
    return show(col_bool(st, col), [](bool b) -> std::string { return b ? "true" : "false"; });
  case Conv::Role:
    return show(parse_role(st, col), [](Role r) { return std::string(role_text(r)); });
  }
  // Reached only by a value outside the enum; it is there so that the function returns on every
  // path.
  return {};
}

TEST_F(RowColumns, EachConversionAcceptsOnlyItsStoredType) {
  struct Case {
    Conv conv;
    // Counted from 0, as the reader counts them. The row has columns 0 to 7, so the 8 and the -1
    // in the last two cases lie just outside at either end.
    int col;
    std::string want;
  };
  // Columns: 0 t 'abc', 1 n NULL, 2 i 42, 3 r 2.5, 4 b blob, 5 z 0, 6 neg -7, 7
  // empty ''.
  const Case cases[] = {
      {Conv::Text, 0, "'abc'"},
      {Conv::Text, 7, "''"},
      {Conv::Text, 1, "database error: column 1 (n) holds NULL where text is read"},
      {Conv::Text, 2, "database error: column 2 (i) holds an integer where text is read"},
      {Conv::Text, 4, "database error: column 4 (b) holds a blob where text is read"},
      {Conv::OptText, 0, "'abc'"},
      {Conv::OptText, 1, "none"},
      {Conv::OptText, 2,
       "database error: column 2 (i) holds an integer where text or NULL is "
       "read"},
      {Conv::Int, 2, "42"},
      {Conv::Int, 6, "-7"},
      {Conv::Int, 0, "database error: column 0 (t) holds text where an integer is read"},
      {Conv::Int, 3,
       "database error: column 3 (r) holds a real number where an integer is "
       "read"},
      {Conv::Int, 1, "database error: column 1 (n) holds NULL where an integer is read"},
      {Conv::OptInt, 2, "42"},
      {Conv::OptInt, 1, "none"},
      {Conv::OptInt, 0,
       "database error: column 0 (t) holds text where an integer or NULL is "
       "read"},
      {Conv::Bool, 2, "true"},
      {Conv::Bool, 6, "true"},
      {Conv::Bool, 5, "false"},
      {Conv::Bool, 0,
       "database error: column 0 (t) holds text where a boolean (an integer) "
       "is read"},
      {Conv::Bool, 1,
       "database error: column 1 (n) holds NULL where a boolean (an integer) "
       "is read"},
      {Conv::Text, 8, "database error: column 8 is out of range: the row has 8 columns"},
      {Conv::OptInt, -1, "database error: column -1 is out of range: the row has 8 columns"},
  };
  // Selects literals and no table, so no column affinity can change a value's type before it is
  // read, and exactly one row comes back.
  auto s = each_row("SELECT 'abc' AS t, NULL AS n, 42 AS i, 2.5 AS r, x'00' AS "
                    "b, 0 AS z, -7 AS neg, "
                    "'' AS empty",
                    {}, [&](const db::Stmt& st) -> core::Status {
                      // The cases share one row. Column 2 is refused as text before it is read as
                      // the integer 42, so a refusal must leave the stored value as it was. Any
                      // nonzero integer counts as true, which is why -7 does.
                      for (const auto& c : cases)
                        EXPECT_EQ(describe(c.conv, st, c.col), c.want)
                            << "conversion " << static_cast<int>(c.conv) << " of column " << c.col;
                      return {};
                    });
  ASSERT_TRUE(s) << s.error().debug();
}

// The match is exact: a capital letter, a trailing space or an empty text is refused with the
// value quoted. NULL fails earlier, when the column is read as text, and so has a different
// message.
TEST_F(RowColumns, RoleIsExactlyOwnerOrCashier) {
  // The first member is an SQL literal with its own quotes, since it is pasted into the statement;
  // the second is what describe returns for it.
  const std::pair<std::string, std::string> cases[] = {
      {"'owner'", "owner"},
      {"'cashier'", "cashier"},
      {"'Owner'", "database error: column 0 (role) holds 'Owner', which is not a role"},
      {"'cashier '", "database error: column 0 (role) holds 'cashier ', which is not a role"},
      {"''", "database error: column 0 (role) holds '', which is not a role"},
      {"NULL", "database error: column 0 (role) holds NULL where text is read"},
  };
  for (const auto& [value, want] : cases) {
    // The alias gives the column the name that the expected messages quote.
    auto s = each_row("SELECT " + value + " AS role", {}, [&](const db::Stmt& st) {
      EXPECT_EQ(describe(Conv::Role, st, 0), want) << value;
      return core::Status{};
    });
    ASSERT_TRUE(s) << s.error().debug();
  }
}

// ---- Readers over stored rows ----

TEST_F(RowItem, ReadsEveryColumnThroughTheItemQuery) {
  // The first item sets every column, and the second only the required ones, so that the schema's
  // defaults show. The first has rx_only 1 and active 0, the opposite of the defaults, so a reader
  // that swapped the two flags or ignored them would fail.
  exec("INSERT INTO categories (id, shop_id, name, created_at, updated_at) "
       "VALUES "
       "('cat1', 'shop1', 'Pain relief', '2025', '2025');"
       "INSERT INTO items (id, shop_id, category_id, name, generic_name, "
       "strength, form, barcode, "
       "base_unit, pack_unit, pack_size, cost_price, sell_price, "
       "reorder_level, rx_only, active, "
       "pack_price, wholesale_price, created_at, updated_at) VALUES "
       "('it1', 'shop1', 'cat1', 'Panadol', 'paracetamol', '500mg', 'tablet', "
       "'5012345678900', "
       "'tablet', 'box', 24, 1250, 150, 48, 1, 0, 3000, 140, '2025', '2025');"
       "INSERT INTO items (id, shop_id, name, sell_price, created_at, "
       "updated_at) VALUES "
       "('it2', 'shop1', 'Soap', 500, '2025', '2025');");

  // Values stand in the order of the struct, which has the name before the category, while the
  // insert above has them the other way round.
  Item full{"it1",    "shop1", "Panadol", "cat1", "paracetamol", "500mg", "tablet", "5012345678900",
            "tablet", "box",   24,        1250,   150,           48,      true,     false,
            3000,     140};
  // What the second insert left out: the base unit falls back to piece, cost and reorder level to
  // 0, active to true, and the columns without a default come back empty.
  Item sparse{"it2",   "shop1", "Soap", nullopt, nullopt, nullopt, nullopt, nullopt, "piece",
              nullopt, nullopt, 0,      500,     0,       false,   true,    nullopt, nullopt};
  for (const Item& want : {full, sparse}) {
    // The query ends before its WHERE, so the caller supplies the whole condition, including the
    // one that leaves out deleted items.
    auto got = read_all(std::string(ITEM_QUERY) + " WHERE id = ?1 AND deleted_at IS NULL",
                        {want.id}, &read_item_row);
    ASSERT_TRUE(got) << got.error().debug();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), want) << want.id;
  }
  // Ties the query to the column list, so that the two cannot be changed apart.
  EXPECT_EQ(ITEM_QUERY, "SELECT " + std::string(ITEM_COLUMNS) + " FROM items");
}

TEST_F(RowBatch, OnHandIsTheSumOfLiveMovementsAndZeroWithoutAny) {
  // Quantities are signed, a sale being negative. For b-lot the live rows give 10 - 3 = 7; the
  // third has a deletion time, and counting it would give 107. The batch without movements must
  // come out as 0, not as NULL.
  exec("INSERT INTO items (id, shop_id, name, sell_price, created_at, "
       "updated_at) VALUES "
       "('it1', 'shop1', 'Amoxil', 500, '2025', '2025');"
       "INSERT INTO batches (id, shop_id, item_id, batch_no, expiry_date, "
       "cost_price, "
       "received_at, created_at, updated_at) VALUES "
       "('b-empty', 'shop1', 'it1', NULL, NULL, NULL, '2025-01-02', '2025', "
       "'2025'), "
       "('b-lot', 'shop1', 'it1', 'L7', '2026-03-01', 1200, '2025-01-03', "
       "'2025', '2025');"
       "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, "
       "qty, user_id, "
       "device_id, created_at, updated_at, deleted_at) VALUES "
       "('m1', 'shop1', 'it1', 'b-lot', 'receive', 10, 'u-own', 'd1', '2025', "
       "'2025', NULL), "
       "('m2', 'shop1', 'it1', 'b-lot', 'sale', -3, 'u-own', 'd1', '2025', "
       "'2025', NULL), "
       "('m3', 'shop1', 'it1', 'b-lot', 'receive', 100, 'u-own', 'd1', '2025', "
       "'2025', '2025');");

  const BatchStock cases[] = {
      {"b-empty", "shop1", "it1", nullopt, nullopt, nullopt, "2025-01-02", 0},
      {"b-lot", "shop1", "it1", "L7", "2026-03-01", 1200, "2025-01-03", 7},
  };
  for (const auto& want : cases) {
    // The condition has to use the alias b, which is the name the shared query gives to the
    // batches table.
    auto got = read_all(std::string(BATCH_QUERY) + " WHERE b.id = ?1 AND b.deleted_at IS NULL",
                        {want.id}, &read_batch_row);
    ASSERT_TRUE(got) << got.error().debug();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), want);
  }
}

// Two stored closes of shop1 with the values expected from them. The first leaves the optional
// texts NULL and the second fills them, so both forms are read.
class RowDayClose : public RowTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, because the closes refer to its shop and users.
    RowTest::SetUp();
    // Every figure differs, so a figure read from a neighbour's column shows.
    const char* cols = "INSERT INTO day_closes (id, shop_id, business_date, opening_float, "
                       "cash_sales, "
                       "cash_repayments, cash_refunds, mobile_money, credit, "
                       "mobile_money_repayments, "
                       "sales_count, voids_count, sales_total, discounts, cash_expected, "
                       "cash_counted, "
                       "difference, cash_left, note, closed_by, closed_at, device_id, "
                       "explanation, explained_by, "
                       "explained_at, created_at, updated_at, cash_paid_out) VALUES ";
    // cash_paid_out is the last column of this insert but the fifth figure in the struct, hence
    // the 14 and 34 at the end. The figures are not a real day's sums: the reader has to hand back
    // what is stored, not work it out again.
    exec(std::string(cols) + "('c1', 'shop1', '2025-03-01', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "
                             "20, 8, 13, NULL, "
                             "'u-own', '2025-03-01T20:00:00.000Z', 'd1', NULL, NULL, NULL, 'x', "
                             "'x', 14), "
                             "('c2', 'shop1', '2025-03-02', 21, 22, 23, 24, 25, 26, 27, 28, 29, "
                             "30, 31, 32, 30, -2, 0, "
                             "'till short', 'u-cash', '2025-03-02T20:00:00.000Z', 'd1', 'counted "
                             "twice', 'u-own', "
                             "'2025-03-03T09:00:00.000Z', 'x', 'x', 34);");
  }

  Result<DayClose> query(std::string_view condition, std::string_view p1, std::string_view p2) {
    // The condition is pasted straight after the shared text, which therefore has to end where a
    // bare condition such as c.id = ?1 can follow.
    auto st = db.prepare(std::string(DAY_CLOSE_QUERY) + std::string(condition));
    if (!st) return core::fail(st.error());
    // Binds both parameters and reads one row. The conditions used with this helper take the shop
    // first and the id, date or number second.
    return query_day_close_row(*st, p1, p2);
  }

  // The inner braces are the figures, with the 14 paid out in fifth place. The closer is given by
  // name, Ama, though the row stores u-own.
  const DayClose c1{"c1",
                    "2025-03-01",
                    {1, 2, 3, 4, 14, 5, 6, 7, 8, 9, 10, 11},
                    12,
                    20,
                    8,
                    13,
                    nullopt,
                    "Ama",
                    "2025-03-01T20:00:00.000Z",
                    nullopt,
                    nullopt,
                    nullopt};
  // Closed by Kofi but explained by Ama, so a query that took both names from the same user would
  // fail here.
  const DayClose c2{"c2",
                    "2025-03-02",
                    {21, 22, 23, 24, 34, 25, 26, 27, 28, 29, 30, 31},
                    32,
                    30,
                    -2,
                    0,
                    "till short",
                    "Kofi",
                    "2025-03-02T20:00:00.000Z",
                    "counted twice",
                    "Ama",
                    "2025-03-03T09:00:00.000Z"};
};

TEST_F(RowDayClose, ReadsEachConditionOrAnswersNoRow) {
  struct Case {
    std::string_view condition;
    std::string p2;
    // Points at the fixture's own c1 or c2, which outlive the table of cases.
    const DayClose* want;  // null: no row
  };
  // The date condition is strict and takes the newest match: before 2025-03-02 gives c1 and not
  // that day's own close, before 2025-03-10 gives c2 although c1 is earlier too, and before
  // 2025-03-01 gives nothing.
  const Case cases[] = {
      {DAY_CLOSE_BY_ID, "c1", &c1},
      {DAY_CLOSE_BY_ID, "c2", &c2},
      {DAY_CLOSE_BY_ID, "c9", nullptr},
      {DAY_CLOSE_BEFORE_DATE, "2025-03-02", &c1},
      {DAY_CLOSE_BEFORE_DATE, "2025-03-10", &c2},
      {DAY_CLOSE_BEFORE_DATE, "2025-03-01", nullptr},
      {DAY_CLOSE_RECENT, "1", &c2},
  };
  for (const auto& c : cases) {
    auto got = query(c.condition, "shop1", c.p2);
    if (c.want) {
      ASSERT_TRUE(got) << c.condition << " " << c.p2 << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.want) << c.condition << " " << c.p2;
    } else {
      // Finding nothing is an error, not an empty value. Callers tell it from a real failure by
      // is_no_row.
      ASSERT_FALSE(got) << c.condition << " " << c.p2;
      EXPECT_TRUE(is_no_row(got.error())) << got.error().debug();
      EXPECT_EQ(got.error().message(), "database error: query returned no rows");
    }
  }
  // Another shop's close is never read by id.
  auto other = query(DAY_CLOSE_BY_ID, "shop2", "c1");
  // The close c1 does exist, but under shop1, so it is the shop in the condition that must turn it
  // away.
  ASSERT_FALSE(other);
  EXPECT_TRUE(is_no_row(other.error()));
}

// One parameter is too few and three are too many. Both must be refused for the count, and not as
// a missing row, or a caller that takes "no row" for "no close yet" would hide a wrong statement.
TEST_F(RowDayClose, RefusesAStatementOfOtherThanTwoParameters) {
  for (std::string_view cond : {"c.id = ?1", "c.id = ?1 AND c.shop_id = ?2 AND c.note = ?3"}) {
    auto got = query(cond, "c1", "shop1");
    ASSERT_FALSE(got) << cond;
    EXPECT_EQ(got.error().code(), "internal");
    EXPECT_FALSE(is_no_row(got.error()));
    // Only the shared part of the message is looked for, since the number of parameters found
    // differs between the two.
    EXPECT_NE(got.error().message().find("the reader binds 2"), std::string::npos)
        << got.error().message();
  }
}

TEST_F(RowExpense, ListsEachExpenseWithItsCancelledFlag) {
  // e3 cancels e2 through reverses_id and a negative amount, while e5 would cancel e4 but is
  // itself deleted. A cancelling row is not listed; it only sets the flag on the row it names.
  exec("INSERT INTO expenses (id, shop_id, business_date, category, note, "
       "method, amount, "
       "reverses_id, user_id, device_id, created_at, updated_at, deleted_at) "
       "VALUES "
       "('e1', 'shop1', '2025-03-01', 'transport', NULL, 'cash', 500, NULL, "
       "'u-cash', 'd1', "
       "'2025-03-01T09:00:00.000Z', 'x', NULL), "
       "('e2', 'shop1', '2025-03-01', 'fuel', 'diesel', 'mobile_money', 700, "
       "NULL, 'u-own', 'd1', "
       "'2025-03-01T10:00:00.000Z', 'x', NULL), "
       "('e3', 'shop1', '2025-03-01', 'fuel', NULL, 'mobile_money', -700, "
       "'e2', 'u-own', 'd1', "
       "'2025-03-01T11:00:00.000Z', 'x', NULL), "
       "('e4', 'shop1', '2025-03-01', 'other', 'bulbs', 'cash', 90, NULL, "
       "'u-own', 'd1', "
       "'2025-03-01T12:00:00.000Z', 'x', NULL), "
       // A removed cancelling row cancels nothing.
       "('e5', 'shop1', '2025-03-01', 'other', NULL, 'cash', -90, 'e4', "
       "'u-own', 'd1', "
       "'2025-03-01T13:00:00.000Z', 'x', '2025-03-02');");

  // This query already holds a WHERE, so conditions are added with AND. The order has to be given,
  // since the result is compared as a vector.
  auto got = read_all(std::string(EXPENSE_QUERY) + " AND e.shop_id = ?1 ORDER BY e.created_at",
                      {"shop1"}, &read_expense_row);
  ASSERT_TRUE(got) << got.error().debug();
  // Three of the five rows remain. e2 keeps its full 700 and is marked cancelled, and e4 stays
  // uncancelled.
  const std::vector<ExpenseRow> want = {
      {"e1", "2025-03-01", "transport", nullopt, "cash", 500, "Kofi", "2025-03-01T09:00:00.000Z",
       false},
      {"e2", "2025-03-01", "fuel", "diesel", "mobile_money", 700, "Ama", "2025-03-01T10:00:00.000Z",
       true},
      {"e4", "2025-03-01", "other", "bulbs", "cash", 90, "Ama", "2025-03-01T12:00:00.000Z", false},
  };
  EXPECT_EQ(*got, want);
}

// One supplier without entries and one, inactive, with five, among them a cancelled payment and a
// deleted bill.
class RowSupplier : public RowTest {
 protected:
  void SetUp() override {
    RowTest::SetUp();
    // Payments are stored as positive amounts under their own kind, and a cancelling entry repeats
    // the kind with the sign turned round, as p4 does for p3.
    exec("INSERT INTO suppliers (id, shop_id, name, phone, note, active, "
         "created_at, updated_at) "
         "VALUES ('s1', 'shop1', 'Bintu Wholesale', '076111222', NULL, 1, 'x', "
         "'x'), "
         "('s2', 'shop1', 'Alpha Pharma', '', 'weekly', 0, 'x', 'x');"
         "INSERT INTO supplier_entries (id, shop_id, supplier_id, "
         "business_date, kind, amount, "
         "method, note, reverses_id, user_id, device_id, created_at, "
         "updated_at, deleted_at) "
         "VALUES "
         "('p1', 'shop1', 's2', '2025-03-01', 'bill', 1000, NULL, 'invoice "
         "17', NULL, 'u-own', "
         "'d1', '2025-03-01T09:00:00.000Z', 'x', NULL), "
         "('p2', 'shop1', 's2', '2025-03-01', 'payment', 300, 'cash', NULL, "
         "NULL, 'u-own', 'd1', "
         "'2025-03-01T10:00:00.000Z', 'x', NULL), "
         "('p3', 'shop1', 's2', '2025-03-02', 'payment', 200, 'bank', NULL, "
         "NULL, 'u-cash', 'd1', "
         "'2025-03-02T10:00:00.000Z', 'x', NULL), "
         "('p4', 'shop1', 's2', '2025-03-02', 'payment', -200, 'bank', NULL, "
         "'p3', 'u-own', 'd1', "
         "'2025-03-02T11:00:00.000Z', 'x', NULL), "
         "('p5', 'shop1', 's2', '2025-03-03', 'bill', 5000, NULL, NULL, NULL, "
         "'u-own', 'd1', "
         "'2025-03-03T09:00:00.000Z', 'x', '2025-03-03');");
  }
};

TEST_F(RowSupplier, OwedIsBillsLessPaymentsAndLastAtTheNewestLiveEntry) {
  // Active suppliers come first and names follow without regard to case, which puts Bintu
  // Wholesale ahead of the inactive Alpha Pharma.
  auto got = read_all(std::string(SUPPLIER_QUERY) +
                          " AND s.shop_id = ?1 ORDER BY s.active DESC, s.name COLLATE NOCASE",
                      {"shop1"}, &read_supplier_row);
  ASSERT_TRUE(got) << got.error().debug();
  // Without entries a supplier owes 0 and has no last time. The empty phone stays an empty text,
  // while the NULL note becomes an empty optional. The last time is that of p4, so a cancelling
  // entry counts for it and the later, deleted p5 does not.
  const std::vector<SupplierRow> want = {
      {"s1", "shop1", "Bintu Wholesale", "076111222", nullopt, true, 0, nullopt},
      // 1000 - 300 - 200 + 200 (the cancelled payment); the removed bill counts
      // for nothing.
      {"s2", "shop1", "Alpha Pharma", "", "weekly", false, 700, "2025-03-02T11:00:00.000Z"},
  };
  EXPECT_EQ(*got, want);
}

TEST_F(RowSupplier, EntriesListWithCancelledFlagAndLeaveTheSupplierColumnToTheCaller) {
  std::vector<std::pair<SupplierEntryRow, std::string>> got;
  auto s =
      each_row(std::string(SUPPLIER_ENTRY_QUERY) + " AND e.supplier_id = ?1 ORDER BY e.created_at",
               {"s2"}, [&](const db::Stmt& st) -> core::Status {
                 // Reads the nine columns of its struct, 0 to 8, from the current row.
                 auto row = read_supplier_entry_row(st);
                 if (!row) return core::fail(row.error());
                 // The tenth column holds the supplier's id, which the struct has no place for.
                 // The statement still stands on the same row, so the caller can read it after the
                 // reader.
                 auto supplier = col_text(st, 9);
                 if (!supplier) return core::fail(supplier.error());
                 got.emplace_back(*row, *supplier);
                 return {};
               });
  ASSERT_TRUE(s) << s.error().debug();
  // Only p1 to p3 are listed: p4 shows as the cancelled flag on p3, and p5 is deleted.
  const std::vector<std::pair<SupplierEntryRow, std::string>> want = {
      {{"p1", "2025-03-01", "bill", 1000, nullopt, "invoice 17", "Ama", "2025-03-01T09:00:00.000Z",
        false},
       "s2"},
      {{"p2", "2025-03-01", "payment", 300, "cash", nullopt, "Ama", "2025-03-01T10:00:00.000Z",
        false},
       "s2"},
      {{"p3", "2025-03-02", "payment", 200, "bank", nullopt, "Kofi", "2025-03-02T10:00:00.000Z",
        true},
       "s2"},
  };
  EXPECT_EQ(got, want);
}

// A stored value of the wrong kind fails the whole row with the column's name.
TEST_F(RowReaders, RefuseAStoredValueOfTheWrongKindNamingTheColumn) {
  // Four items, one for each kind of damage to that table, because the damage stays in the
  // database while the later cases run.
  exec("INSERT INTO items (id, shop_id, name, sell_price, created_at, "
       "updated_at) VALUES "
       "('it1', 'shop1', 'Soap', 500, 'x', 'x'), ('it2', 'shop1', 'Salt', 5, "
       "'x', 'x'), "
       "('it3', 'shop1', 'Sugar', 9, 'x', 'x'), ('it4', 'shop1', 'Tea', 7, "
       "'x', 'x');"
       "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, "
       "updated_at) VALUES "
       "('b1', 'shop1', 'it1', '2025', 'x', 'x');"
       "INSERT INTO suppliers (id, shop_id, name, created_at, updated_at) "
       "VALUES "
       "('s1', 'shop1', 'Bintu', 'x', 'x');"
       "INSERT INTO expenses (id, shop_id, business_date, category, method, "
       "amount, user_id, "
       "device_id, created_at, updated_at) VALUES "
       "('e1', 'shop1', '2025-03-01', 'rent', 'cash', 100, 'u-own', 'd1', 'x', "
       "'x');");
  using Check = std::function<core::Status(const db::Stmt&)>;
  // The readers return different types. This drops the value and keeps only success or error, so
  // that they fit in one table and can be handed to each_row.
  auto as_check = [](auto reader) -> Check {
    return [reader](const db::Stmt& st) -> core::Status {
      auto r = reader(st);
      if (!r) return core::fail(r.error());
      return {};
    };
  };
  const std::string item_by_id = std::string(ITEM_QUERY) + " WHERE id = ?1";
  // One damaged row per case: a row fails at its first bad column.
  struct Case {
    std::string corrupt;  // run with the schema's checks off, as a damaged file
                          // could hold
    std::string query;
    std::string param;
    Check read;
    std::string want;
  };
  // Column numbers count from 0 in the order of the select list. The words stay text even in
  // integer columns, because SQLite converts only text that looks like a number.
  const Case cases[] = {
      {"UPDATE items SET sell_price = 'cheap' WHERE id = 'it1'", item_by_id, "it1",
       as_check(read_item_row), "column 12 (sell_price) holds text where an integer is read"},
      {"UPDATE items SET pack_size = 'six' WHERE id = 'it2'", item_by_id, "it2",
       as_check(read_item_row),
       "column 10 (pack_size) holds text where an integer or NULL is read"},
      {"UPDATE items SET rx_only = 'yes' WHERE id = 'it3'", item_by_id, "it3",
       as_check(read_item_row),
       "column 14 (rx_only) holds text where a boolean (an integer) is read"},
      {"UPDATE items SET name = x'546561' WHERE id = 'it4'", item_by_id, "it4",
       as_check(read_item_row), "column 2 (name) holds a blob where text is read"},
      {"UPDATE batches SET cost_price = 'dear'", std::string(BATCH_QUERY) + " WHERE b.id = ?1",
       "b1", as_check(read_batch_row),
       "column 5 (cost_price) holds text where an integer or NULL is read"},
      {"UPDATE suppliers SET active = 'yes'", std::string(SUPPLIER_QUERY) + " AND s.id = ?1", "s1",
       as_check(read_supplier_row),
       "column 5 (active) holds text where a boolean (an integer) is read"},
      {"UPDATE users SET role = 'Owner' WHERE id = 'u-own'", "SELECT role FROM users WHERE id = ?1",
       "u-own", as_check([](const db::Stmt& st) { return parse_role(st, 0); }),
       "column 0 (role) holds 'Owner', which is not a role"},
  };
  for (const auto& c : cases) {
    // The checks are off only for the update itself, and they are on again before the row is read.
    exec("PRAGMA ignore_check_constraints = ON; " + c.corrupt +
         "; PRAGMA ignore_check_constraints = OFF;");
    auto s = each_row(c.query, {c.param}, c.read);
    ASSERT_FALSE(s) << c.corrupt;
    EXPECT_EQ(s.error().code(), "internal");
    // The whole message is compared, so the column's number, its name and both types have to be
    // right.
    EXPECT_EQ(s.error().message(), "database error: " + c.want) << c.corrupt;
  }
  // The expense trigger forbids any update, so its damaged value goes in as a
  // new row.
  exec("PRAGMA ignore_check_constraints = ON;"
       "INSERT INTO expenses (id, shop_id, business_date, category, method, "
       "amount, user_id, "
       "device_id, created_at, updated_at) VALUES "
       "('e2', 'shop1', '2025-03-01', 'rent', 'cash', 'ten', 'u-own', 'd1', "
       "'x', 'x');"
       "PRAGMA ignore_check_constraints = OFF;");
  // The new row is picked by its id, as the sound e1 is still in the table.
  auto e = read_all(std::string(EXPENSE_QUERY) + " AND e.id = ?1", {"e2"}, &read_expense_row);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "database error: column 5 (amount) holds text where an integer is read");
}

// ---- Single-value readers ----

TEST_F(RowSingle, ReadsPragmasAndACountOfOwners) {
  auto fk = db.prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk);
  auto on = read_bool_row(*fk);
  ASSERT_TRUE(on) << on.error().debug();
  EXPECT_TRUE(*on);

  auto uv = db.prepare("PRAGMA user_version");
  ASSERT_TRUE(uv);
  auto version = read_i64_row(*uv);
  ASSERT_TRUE(version) << version.error().debug();
  // A new test database must carry the version that the code expects of its schema.
  EXPECT_EQ(*version, db::SCHEMA_VERSION);

  // Ama is the only owner in shop1, as Kofi is a cashier. For shop2 the count still returns a row,
  // holding 0, so the reader must not report a missing row.
  for (const auto& [shop, owners] : {std::pair{"shop1", 1}, std::pair{"shop2", 0}}) {
    auto st = db.prepare("SELECT COUNT(*) FROM users WHERE shop_id = ?1 AND "
                         "role = 'owner' AND active = 1 AND "
                         "deleted_at IS NULL");
    ASSERT_TRUE(st);
    auto n = read_i64_row_with_param(*st, shop);
    ASSERT_TRUE(n) << n.error().debug();
    EXPECT_EQ(*n, owners) << shop;
  }
}

TEST_F(RowSingle, RefusesOtherParameterCountsNoRowAndAWrongType) {
  // Tells which of the three readers a case goes to. They differ in the type they read and in
  // whether they bind a parameter.
  enum Reader { Bool, I64, I64Param };
  struct Case {
    Reader reader;
    std::string sql;
    std::string want;
  };
  // The first four cases are about the parameter count. SQLite would run a statement with an
  // unbound parameter and take it as NULL, so without that check a mistake would show up as a
  // wrong value instead of a refusal.
  const Case cases[] = {
      {Bool, "SELECT ?1", "the statement takes 1 parameter(s); the reader binds 0"},
      {I64, "SELECT ?1 + ?2", "the statement takes 2 parameter(s); the reader binds 0"},
      {I64Param, "SELECT COUNT(*) FROM users",
       "the statement takes 0 parameter(s); the reader binds 1"},
      {I64Param, "SELECT ?1, ?2", "the statement takes 2 parameter(s); the reader binds 1"},
      {Bool, "SELECT 1 WHERE 0", "query returned no rows"},
      {I64, "SELECT 1 WHERE 0", "query returned no rows"},
      {I64Param, "SELECT 1 WHERE ?1 = 'never'", "query returned no rows"},
      {I64, "SELECT 'x' AS v", "column 0 (v) holds text where an integer is read"},
      {Bool, "SELECT NULL AS v", "column 0 (v) holds NULL where a boolean (an integer) is read"},
      // The parameter goes in as text, so it never counts as an integer.
      {I64Param, "SELECT ?1", "column 0 (?1) holds text where an integer is read"},
  };
  for (const auto& c : cases) {
    auto st = db.prepare(c.sql);
    ASSERT_TRUE(st) << c.sql;
    core::Status s;
    // Each reader has its own result type, so each branch keeps only the success or the error, and
    // the checks below serve all three.
    switch (c.reader) {
    case Bool: {
      auto r = read_bool_row(*st);
      s = r ? core::Status{} : core::fail(r.error());
      break;
    }
    case I64: {
      auto r = read_i64_row(*st);
      s = r ? core::Status{} : core::fail(r.error());
      break;
    }
    case I64Param: {
      // The text "7" looks like a number, but SELECT ?1 gives it back as text, which the integer
      // reader refuses.
      auto r = read_i64_row_with_param(*st, "7");
      s = r ? core::Status{} : core::fail(r.error());
      break;
    }
    }
    ASSERT_FALSE(s) << c.sql;
    EXPECT_EQ(s.error().message(), "database error: " + c.want) << c.sql;
    // Checks both directions: the three statements without a row are recognised as such, and the
    // other errors are not.
    EXPECT_EQ(is_no_row(s.error()), c.want == "query returned no rows") << c.sql;
  }
}

// ---- JSON forms ----

TEST(RowJson, MembersComeInTheirOrderWithNullForEmptyValues) {
  // The figures run from 1 to 12, so a value written under a neighbour's key would show in the
  // text. The optional members are left empty, to come out as null.
  const DayClose open_close{"c1",   "2025-03-01", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                            13,     14,           1,
                            0,      nullopt,      "Ama",
                            "t1",   nullopt,      nullopt,
                            nullopt};
  // Only the optional texts matter here, so the figures are left at their defaults.
  const DayClose explained{"c2", "2025-03-02", {},   0,     0,     0,   0,
                           "n",  "Kofi",       "t2", "why", "Ama", "t3"};
  // The pairs hold the JSON and its exact text. An ordered_json keeps its members in the order
  // they were added, so that order is part of what is tested. The negative amount owed is written
  // as it is, and an empty phone stays "" while an empty note becomes null.
  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      {to_json(open_close),
       R"({"id":"c1","business_date":"2025-03-01","figures":{"cash":{"opening_float":1,)"
       R"("cash_sales":2,"cash_repayments":3,"cash_refunds":4,"cash_paid_out":5},)"
       R"("mobile_money":6,"credit":7,"mobile_money_repayments":8,"sales_count":9,)"
       R"("voids_count":10,"sales_total":11,"discounts":12},"cash_expected":13,)"
       R"("cash_counted":14,"difference":1,"cash_left":0,"note":null,"closed_by":"Ama",)"
       R"("closed_at":"t1","explanation":null,"explained_by":null,"explained_at":null})"},
      {to_json(explained).at("note"), R"("n")"},
      {nlohmann::ordered_json{to_json(explained).at("explanation"),
                              to_json(explained).at("explained_by"),
                              to_json(explained).at("explained_at")},
       R"(["why","Ama","t3"])"},
      {to_json(ExpenseRow{"e1", "2025-03-01", "rent", nullopt, "cash", 500, "Ama", "t", true}),
       R"({"id":"e1","business_date":"2025-03-01","category":"rent","note":null,)"
       R"("method":"cash","amount":500,"who":"Ama","at":"t","cancelled":true})"},
      {to_json(SupplierRow{"s1", "shop1", "Bintu", "", nullopt, false, -50, nullopt}),
       R"({"id":"s1","shop_id":"shop1","name":"Bintu","phone":"","note":null,)"
       R"("active":false,"owed":-50,"last_at":null})"},
      {to_json(SupplierRow{"s1", "shop1", "Bintu", "076", "weekly", true, 0, "t"}),
       R"({"id":"s1","shop_id":"shop1","name":"Bintu","phone":"076","note":"weekly",)"
       R"("active":true,"owed":0,"last_at":"t"})"},
      {to_json(
           SupplierEntryRow{"p1", "2025-03-01", "bill", 1000, nullopt, nullopt, "Ama", "t", false}),
       R"({"id":"p1","business_date":"2025-03-01","kind":"bill","amount":1000,)"
       R"("method":null,"note":null,"who":"Ama","at":"t","cancelled":false})"},
      {to_json(
           SupplierEntryRow{"p2", "2025-03-01", "payment", 300, "cash", "part", "Kofi", "t", true}),
       R"({"id":"p2","business_date":"2025-03-01","kind":"payment","amount":300,)"
       R"("method":"cash","note":"part","who":"Kofi","at":"t","cancelled":true})"},
  };
  // Compares the printed text, not JSON values, so that a change in the order of members fails.
  for (const auto& [json, want] : cases) EXPECT_EQ(json.dump(), want);
}

// ---- Select lists ----

template <typename R> core::Status selects_row(db::Db& db, std::string_view sql) {
  // Preparing is enough here: a statement knows its columns before it is stepped, so the tables
  // need no rows.
  auto st = db.prepare(sql);
  if (!st) return core::fail(st.error());
  return db::check_row_columns<R>(*st);
}

// Each shared query selects its row's columns as the column table names them; a statement
// that drifted from the table is refused, naming what it found and what the row reads.
TEST_F(RowColumns, EachSharedQuerySelectsItsRowsColumnsAndADriftIsRefused) {
  // Readers fetch columns by position, so the order of this list matters as much as its names.
  // Spelling it out makes a change to it a deliberate one.
  EXPECT_EQ(ITEM_COLUMNS,
            "id, shop_id, name, category_id, generic_name, strength, form, barcode, base_unit, "
            "pack_unit, pack_size, cost_price, sell_price, reorder_level, rx_only, active, "
            "pack_price, wholesale_price");
  // This query is not complete SQL without a condition, unlike the others below, so one is added
  // before it is prepared.
  const std::string day_close = std::string(DAY_CLOSE_QUERY) + std::string(DAY_CLOSE_BY_ID);
  const std::pair<const char*, core::Status> sound[] = {
      {"items", selects_row<Item>(db, ITEM_QUERY)},
      {"batches", selects_row<BatchStock>(db, BATCH_QUERY)},
      {"day closes", selects_row<DayClose>(db, day_close)},
      {"expenses", selects_row<ExpenseRow>(db, EXPENSE_QUERY)},
      {"suppliers", selects_row<SupplierRow>(db, SUPPLIER_QUERY)},
      {"supplier entries", selects_row<SupplierEntryRow>(db, SUPPLIER_ENTRY_QUERY)},
  };
  for (const auto& [name, status] : sound)
    EXPECT_TRUE(status) << name << ": " << status.error().debug();

  // A statement that no longer fits its row, and a part of the message that must say how.
  struct Drift {
    std::string sql;
    std::string names;
  };
  // One list is too short, one has its first two columns swapped, and one has a plain 0 where the
  // sum belongs. The substr(11) cuts off "id, shop_id", which is eleven characters, so the swapped
  // list keeps its 18 columns and fails by name, not by count.
  const Drift drifts[] = {
      {"SELECT id, shop_id FROM items", "selects 2 column(s); its row reads 18"},
      {"SELECT shop_id, id" + std::string(ITEM_COLUMNS).substr(11) + " FROM items",
       "column 0 is shop_id, where its row reads id"},
      {"SELECT b.id, b.shop_id, b.item_id, b.batch_no, b.expiry_date, b.cost_price, "
       "b.received_at, 0 FROM batches b",
       "column 7 is 0, where its row reads COALESCE("},
  };
  for (const auto& d : drifts) {
    // The row type is a template argument and cannot be stored in the table, so it is chosen by
    // how the statement begins.
    auto status = d.sql.starts_with("SELECT b.") ? selects_row<BatchStock>(db, d.sql)
                                                 : selects_row<Item>(db, d.sql);
    ASSERT_FALSE(status) << d.sql;
    EXPECT_NE(status.error().debug().find(d.names), std::string::npos) << status.error().debug();
  }
}

}  // namespace
}  // namespace vantolo::app
