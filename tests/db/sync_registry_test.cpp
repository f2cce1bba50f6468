// The synced-table registry against the till's schema as the real migrations make it: every
// column that travels must exist in the local table of that name, or pushing and applying it fails.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/sync_tables.hpp"
#include "db/migrations.hpp"
#include "db/query.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

TEST(SyncRegistry, EveryRegistryColumnExistsInTheMigratedSchema) {
  testing::TempDir dir;
  db::Db db = testing::make_test_db(dir.path(), static_cast<int>(db::MIGRATIONS().size()));
  for (const core::SyncTable& t : core::SYNC_TABLES) {
    SCOPED_TRACE(std::string(t.name));
    auto names = db::query_all<std::string>(db, "SELECT name FROM pragma_table_info(?1)", t.name);
    ASSERT_TRUE(names.has_value()) << names.error().message();
    const std::set<std::string> local(names->begin(), names->end());
    ASSERT_FALSE(local.empty()) << "no such table in the schema";
    for (std::string_view c : t.columns) EXPECT_TRUE(local.contains(std::string(c))) << c;
  }
}

}  // namespace
}  // namespace vantolo
