// How the running stock figures' trigger reads the ledger: every look at an item's other
// movements goes through an index that begins with the item, so a movement dated before others
// (a row pulled late, a restore) reads that item's few rows, never the shop's later ledger, and
// reads them from the index alone, never from the table's pages scattered over the file.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

using testing::TempDir;

// The plan lines of `sql`, the steps of the triggers it fires among them.
std::vector<std::string> plan_with_triggers(db::Db& db, const std::string& sql) {
  int on = 0;
  EXPECT_EQ(sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_TRIGGER_EQP, 1, &on), SQLITE_OK);
  EXPECT_EQ(on, 1);
  sqlite3_stmt* st = nullptr;
  const std::string eqp = "EXPLAIN QUERY PLAN " + sql;
  EXPECT_EQ(sqlite3_prepare_v2(db.raw(), eqp.c_str(), -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db.raw());
  std::vector<std::string> lines;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  }
  sqlite3_finalize(st);
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_TRIGGER_EQP, 0, &on);
  return lines;
}

TEST(MovementPlan, EveryLedgerReadOfTheFiguresTriggerGoesThroughTheItemsIndex) {
  TempDir dir;
  auto db = testing::make_test_db(dir.path());
  // Movement kinds take different branches of the trigger; each is planned whole either way,
  // but a count and a receipt name the columns the others leave out.
  const std::vector<std::string> inserts = {
      "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
      "reason, user_id, device_id, created_at, updated_at) VALUES ('m1', 's', 'i', 'b', "
      "'receive', 5, 100, NULL, 'u', 'd', '2026-01-01T00:00:00.000Z', 'x')",
      "INSERT OR IGNORE INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, "
      "unit_cost, reason, user_id, device_id, created_at, updated_at) VALUES ('m2', 's', 'i', "
      "'b', 'adjust', 0, 0, 'count_correction', 'u', 'd', '2026-01-01T00:00:00.000Z', 'x')",
  };
  for (const auto& sql : inserts) {
    const auto lines = plan_with_triggers(db, sql);
    int ledger_reads = 0;
    std::string all;
    for (const auto& l : lines) {
      all += l + "\n";
      // Reads of the ledger, by name or by the trigger's aliases for it (m, l).
      const bool step = l.rfind("SEARCH ", 0) == 0 || l.rfind("SCAN ", 0) == 0;
      const bool ledger =
          step && (l.find("stock_movements") != std::string::npos || l.find(" m ") == 6 ||
                   l.find(" l ") == 6 || l.find(" m ") == 4 || l.find(" l ") == 4);
      if (!ledger) continue;
      ++ledger_reads;
      EXPECT_EQ(l.find("SCAN"), std::string::npos) << l;
      EXPECT_EQ(l.find("stock_movements_shop"), std::string::npos) << l;
      EXPECT_NE(l.find("(item_id=?"), std::string::npos) << l;
      EXPECT_NE(l.find("COVERING INDEX"), std::string::npos) << l;
    }
    EXPECT_GE(ledger_reads, 3) << all;
  }
}

}  // namespace
}  // namespace vantolo
