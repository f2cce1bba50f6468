// The query layer over a real migrated database: binds that do not fit their
// statement are refused, the statement cache hands back clean statements, and
// rows read through a column table.
#include "db/query.hpp"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_db.hpp"

namespace vantolo {
namespace {

// A shop with a nested part, to read a member through a path of member
// pointers.
struct Limits {
  uint8_t discount_cap = 0;
  uint32_t idle_minutes = 0;
  bool operator==(const Limits&) const = default;
};
struct ShopRow {
  std::string id;
  std::string name;
  std::optional<std::string> deleted_at;
  bool pharmacy = false;
  Limits limits;
  bool operator==(const ShopRow&) const = default;
};

}  // namespace
}  // namespace vantolo

template <> struct vantolo::db::RowColumns<vantolo::ShopRow> {
  using T = vantolo::ShopRow;
  static constexpr auto columns() {
    return std::tuple{
        column("id", &T::id),
        column("name", &T::name),
        column("deleted_at", &T::deleted_at),
        column("pharmacy_mode", &T::pharmacy),
        column("cashier_discount_cap_pct", &T::limits, &vantolo::Limits::discount_cap),
        column("idle_lock_minutes", &T::limits, &vantolo::Limits::idle_minutes)};
  }
};

namespace vantolo {
namespace {

constexpr const char* kShopQuery =
    "SELECT id, name, deleted_at, pharmacy_mode, cashier_discount_cap_pct, "
    "idle_lock_minutes "
    "FROM shops WHERE name LIKE ?1 ORDER BY name";

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn.exec("INSERT INTO shops (id, name, pharmacy_mode, "
                          "cashier_discount_cap_pct, idle_lock_minutes, "
                          "created_at, updated_at, deleted_at) VALUES "
                          "('s1', 'Kings', 1, 10, 5, 't', 't', NULL), ('s2', "
                          "'Kola', 0, 0, 60, 't', 't', 'gone'), "
                          "('s3', 'Bo', 0, 100, 1, 't', 't', NULL);"));
  }

  // Every statement the connection holds, in use or kept in the cache.
  int statements() {
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(conn.raw(), nullptr); st;
         st = sqlite3_next_stmt(conn.raw(), st))
      ++n;
    return n;
  }

  testing::TempDir dir;
  db::Db conn = testing::make_test_db(dir.path());
};

TEST_F(QueryTest, BindsThatDoNotFitTheStatementAreInternalErrorsNamingIt) {
  const std::string sql = "SELECT name FROM shops WHERE id = ?1 AND name = ?2";
  struct Case {
    const char* what;
    std::vector<int> indexes;  // bound, in order, each to the text "x"
    std::string want;
  };
  const Case cases[] = {
      {"too few", {1}, "parameter 2 of the statement \"" + sql + "\" is not bound"},
      {"none", {}, "parameter 1 of the statement \"" + sql + "\" is not bound"},
      {"too many",
       {1, 2, 3},
       "binding parameter 3 of the statement \"" + sql + "\": column index out of range"},
      {"index 0",
       {0, 1, 2},
       "binding parameter 0 of the statement \"" + sql + "\": column index out of range"},
  };
  for (const auto& c : cases) {
    auto st = conn.prepare(sql);
    ASSERT_TRUE(st) << c.what;
    for (int i : c.indexes) st->bind(i, "x");
    auto r = st->step();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), "internal") << c.what;
    EXPECT_EQ(r.error().message(), "database error: " + c.want) << c.what;
  }
  // The same through query_one and execute, which bind their arguments in
  // order.
  auto few = db::query_one<std::string>(conn, sql, "s1");
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().code(), "internal");
  auto many = db::execute(conn, "DELETE FROM shops WHERE id = ?1", "s1", "s2");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().code(), "internal");
  EXPECT_EQ(db::query_one<int64_t>(conn, "SELECT COUNT(*) FROM shops")->value(), 3);
}

TEST_F(QueryTest, TheCacheHandsBackAStatementResetAndWithoutItsBindings) {
  const std::string sql = "SELECT id FROM shops WHERE name LIKE ?1 ORDER BY name";
  const int before = statements();
  {
    auto st = conn.prepare(sql);
    ASSERT_TRUE(st);
    st->bind(1, "K%");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(db::col_text(*st, 0).value(), "s1");
    // Dropped in the middle of its rows, with its binding.
  }
  EXPECT_EQ(statements(), before + 1);

  auto again = conn.prepare(sql);
  ASSERT_TRUE(again);
  EXPECT_EQ(statements(), before + 1) << "the kept statement was not reused";
  auto unbound = again->step();
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().code(), "internal");
  again->bind(1, "%o%");
  std::vector<std::string> ids;
  while (again->step().value()) ids.push_back(db::col_text(*again, 0).value());
  EXPECT_EQ(ids, (std::vector<std::string>{"s3", "s2"}));

  // A second use of the same text while the first is out gets a statement of
  // its own.
  auto second = db::query_all<std::string>(conn, sql, "K%");
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(*second, (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(QueryTest, QueryOneAndAllReadRowsThroughTheirColumnTable) {
  const ShopRow kings{"s1", "Kings", std::nullopt, true, {10, 5}};
  const ShopRow kola{"s2", "Kola", "gone", false, {0, 60}};
  const ShopRow bo{"s3", "Bo", std::nullopt, false, {100, 1}};

  auto all = db::query_all<ShopRow>(conn, kShopQuery, "%");
  ASSERT_TRUE(all) << all.error().debug();
  EXPECT_EQ(*all, (std::vector<ShopRow>{bo, kings, kola}));

  auto one = db::query_one<ShopRow>(conn, kShopQuery, "Ko%");
  ASSERT_TRUE(one) << one.error().debug();
  EXPECT_EQ(*one, std::optional<ShopRow>(kola));
  auto none = db::query_one<ShopRow>(conn, kShopQuery, "Z%");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = db::query_all<ShopRow>(conn, kShopQuery, "Z%");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto count = db::query_one<int64_t>(conn, "SELECT COUNT(*) FROM shops WHERE deleted_at IS NULL");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);

  // A stored value the member cannot hold fails the whole read, naming the
  // column.
  struct Bad {
    const char* sql;
    std::string want;
  };
  const Bad bad[] = {
      {"SELECT id, name, deleted_at, pharmacy_mode, 300, idle_lock_minutes "
       "FROM shops WHERE name LIKE ?1",
       "column 4 (300) is out of range"},
      {"SELECT id, name, 7, pharmacy_mode, 0, 1 FROM shops WHERE name LIKE ?1",
       "column 2 (7) holds an integer where text or NULL is read"},
      {"SELECT id, name, deleted_at, pharmacy_mode, 0 FROM shops WHERE name "
       "LIKE ?1",
       "column 5 is out of range: the row has 5 columns"},
  };
  for (const auto& b : bad) {
    auto r = db::query_all<ShopRow>(conn, b.sql, "%");
    ASSERT_FALSE(r) << b.sql;
    EXPECT_EQ(r.error().code(), "internal");
    EXPECT_EQ(r.error().message(), "database error: " + b.want);
  }
}

}  // namespace
}  // namespace vantolo
