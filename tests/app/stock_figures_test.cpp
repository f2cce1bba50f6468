// The running stock figures the schema keeps beside the ledger: after any mix of receipts,
// sales, voids, returns, counts, write-offs, cost reviews and rows pulled late from another
// till, and after a writer killed mid-work, they answer exactly what one pass over the movements
// answers, and a rebuild from the ledger makes the same rows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/stock/stock.hpp"
#include "app_fixture.hpp"
#include "core/json.hpp"
#include "db/query.hpp"

namespace vantolo::app::test {
namespace {

constexpr int kItems = 6;

struct KeptRow {
  std::string item_id;
  std::optional<int64_t> on_hand;
  std::optional<int64_t> avg_cost;
  std::optional<std::string> last_count_at;
  bool operator==(const KeptRow&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const KeptRow& r) {
    auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("null"); };
    return os << r.item_id << " " << opt(r.on_hand) << " " << opt(r.avg_cost) << " "
              << opt(r.last_count_at);
  }
};

// Writes ledger rows as the commands and the sync round write them: straight inserts, this
// till's rows in time order, another till's rows dated anywhere in the past.
class LedgerWriter {
 public:
  LedgerWriter(std::string shop, std::string user, std::string device, uint64_t seed)
      : shop_(std::move(shop)), user_(std::move(user)), device_(std::move(device)), rng_(seed),
        tag_(fmt::format("w{}", seed)) {}

  // One random write as SQL; `wild` lets amounts and quantities run near the 64-bit limit.
  std::string next(bool wild) {
    const int pick = roll(100);
    if (pick < 8 && !movements_.empty()) return review();
    if (pick < 10 && !reviews_.empty()) {
      std::string id = reviews_[pick_of(reviews_)];
      return fmt::format("DELETE FROM cost_reviews WHERE id = '{}'", id);
    }
    const bool pulled = pick >= 80;
    std::string item = fmt::format("item-{}", roll(kItems) + (wild ? 0 : 1));
    std::string type = "receive", reason = "NULL";
    int64_t qty = 0, cost = 0;
    switch (roll(7)) {
    case 0:  // a receipt
      qty = 1 + roll(40);
      cost = roll(5) == 0 ? 0 : 100 + roll(20000);
      break;
    case 1:  // a sale
    case 2:
      type = "sale";
      qty = -1 - roll(15);
      break;
    case 3:  // a void puts the sold stock back at its cost
      type = "void";
      qty = 1 + roll(5);
      cost = roll(9000);
      break;
    case 4:  // a return to the shelf
      type = "void";
      reason = "'return'";
      qty = 1 + roll(3);
      cost = roll(9000);
      break;
    case 5:  // a count, which may find the records right
      type = "adjust";
      reason = "'count_correction'";
      qty = roll(11) - 5;
      break;
    default:  // a write-off
      type = "adjust";
      reason = roll(2) ? "'expired'" : "'damaged'";
      qty = -1 - roll(6);
      break;
    }
    if (wild && item == "item-0" && roll(3) == 0) {
      // Near the limit: sums and averages that leave 64 bits, and some that come back.
      qty = (roll(2) ? 1 : -1) * ((int64_t{1} << 62) - roll(3));
      if (qty < 0 && type != "sale") type = "sale", reason = "NULL";
      if (qty > 0 && type == "sale") type = "receive";
      if (type == "adjust" && qty != 0) reason = "'theft'";
      cost = roll(2) ? INT64_MAX / 3 : roll(1000);
    }
    const int64_t n = ++seq_;
    // A pulled row is dated anywhere up to now, sometimes on the very stamp of another row.
    const int64_t at = pulled ? roll(n) : n;
    std::string id = fmt::format("{}{}-{:06}", tag_, pulled ? "p" : "m", n);
    movements_.push_back(id);
    // A pulled row comes in as the sync round applies it, ignoring one it already holds.
    return fmt::format(
        "INSERT {10}INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
        "reason, user_id, device_id, created_at, updated_at, updated_by) VALUES ('{0}', '{1}', "
        "'{2}', 'stock-{2}', '{3}', {4}, {5}, {6}, '{7}', '{8}', '{9}', '{9}', '{8}')",
        id, shop_, item, type, qty, cost, reason, user_, pulled ? "other-till" : device_,
        fmt::format("2026-02-01T{:09}Z", at), pulled ? "OR IGNORE " : "");
  }

 private:
  int64_t roll(int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng_); }
  size_t pick_of(const std::vector<std::string>& v) {
    return static_cast<size_t>(roll(static_cast<int64_t>(v.size())));
  }

  std::string review() {
    // Reviews target any movement, live or removed; one already reviewed is left alone.
    std::string movement = movements_[pick_of(movements_)];
    std::string id = fmt::format("{}r-{}", tag_, ++seq_);
    reviews_.push_back(id);
    return fmt::format(
        "INSERT OR IGNORE INTO cost_reviews (id, shop_id, movement_id, unit_cost, user_id, "
        "created_at, updated_at, deleted_at) VALUES ('{}', '{}', '{}', {}, '{}', 't', 't', {})",
        id, shop_, movement, roll(30000), user_, roll(4) == 0 ? "'t'" : "NULL");
  }

  std::string shop_, user_, device_;
  std::mt19937_64 rng_;
  std::string tag_;
  int64_t seq_ = 0;
  std::vector<std::string> movements_, reviews_;
};

}  // namespace
}  // namespace vantolo::app::test

template <> struct vantolo::db::RowColumns<vantolo::app::test::KeptRow> {
  using T = vantolo::app::test::KeptRow;
  static constexpr auto columns() {
    return std::tuple{column("item_id", &T::item_id), column("on_hand", &T::on_hand),
                      column("avg_cost", &T::avg_cost), column("last_count_at", &T::last_count_at)};
  }
};

namespace vantolo::app::test {
namespace {

class StockFiguresTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    set_up_shop();
    auto g = shared->lock();
    shop = **g.conn().query_text("SELECT id FROM shops");
    device = **g.conn().query_text("SELECT device_id FROM device_local WHERE id = 1");
    for (int i = 0; i <= kItems; ++i)
      ASSERT_TRUE(g.conn().exec(fmt::format(
          "INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) VALUES "
          "('item-{0}', '{1}', 'Item {0}', 500, 't', 't');"
          "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at) "
          "VALUES ('stock-item-{0}', '{1}', 'item-{0}', 't', 't', 't')",
          i, shop)));
  }

  void write(const std::string& sql) {
    auto g = shared->lock();
    auto s = g.conn().exec(sql);
    ASSERT_TRUE(s) << s.error().debug() << "\n" << sql;
  }

  std::vector<KeptRow> kept_rows() {
    auto g = shared->lock();
    auto rows = db::query_all<KeptRow>(
        g.conn(),
        "SELECT item_id, on_hand, avg_cost, last_count_at FROM item_stock ORDER BY item_id");
    EXPECT_TRUE(rows) << rows.error().debug();
    return rows ? *rows : std::vector<KeptRow>{};
  }

  // Each item's figures as the direct sum of its movements gives them.
  std::vector<KeptRow> ledger_rows() {
    auto g = shared->lock();
    auto lots = replay_stock_movements(g.conn(), shop);
    EXPECT_TRUE(lots);
    auto flags = count_flags_by_item(g.conn(), shop);
    EXPECT_TRUE(flags);
    std::vector<KeptRow> out;
    for (const auto& [item, l] : *lots) {
      LedgerFigures f = ledger_figures(l);
      std::optional<std::string> counted;
      if (auto it = flags->find(item); it != flags->end()) counted = it->second.last_count_at;
      out.push_back(KeptRow{item, f.on_hand, f.on_hand ? f.avg_cost : std::nullopt, counted});
    }
    return out;
  }

  // The item list both ways: the same views, or the same refusal.
  void expect_lists_agree() {
    auto kept = list_items(*app);
    auto direct = list_items_from_ledger(*app);
    ASSERT_EQ(kept.has_value(), direct.has_value())
        << (kept ? direct.error().debug() : kept.error().debug());
    if (!kept) {
      EXPECT_EQ(kept.error().message(), direct.error().message());
      return;
    }
    ASSERT_EQ(kept->size(), direct->size());
    for (size_t i = 0; i < kept->size(); ++i)
      EXPECT_EQ(core::write_json((*kept)[i]).dump(), core::write_json((*direct)[i]).dump());
  }

  void expect_agree(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(kept_rows(), ledger_rows());
    expect_lists_agree();
  }

  std::string shop, device;
};

TEST_F(StockFiguresTest, KeptFiguresAnswerWhatOnePassOverTheLedgerAnswers) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    LedgerWriter w(shop, owner_id, device, seed);
    for (int i = 1; i <= 300; ++i) {
      // The last stretch runs one item near the limit, so overflows are kept as the sum has them.
      const std::string sql = w.next(i > 240);
      write(sql);
      ASSERT_EQ(kept_rows(), ledger_rows()) << "seed " << seed << " after " << sql;
      if (i % 30 == 0) expect_agree(fmt::format("seed {} after {} writes", seed, i));
    }
  }
  const auto before = kept_rows();
  {
    auto g = shared->lock();
    ASSERT_TRUE(rebuild_stock_figures(g.conn()));
  }
  EXPECT_EQ(kept_rows(), before);
}

TEST_F(StockFiguresTest, ListGivesItemsInTheOrderOfLoadItems) {
  // Names the engine's case-blind order treats apart: ties under it (kept in scan order), the
  // signs between upper and lower case letters, prefixes, letters outside ASCII (not folded)
  // and an item deleted in between.
  const char* names[] = {"cola",  "Zebra", "COLA", "_under", "Tea bag", "tea", "[x", "Émile",
                         "émile", "Cola",  "a",    "`tick",  "ä",       "Tea", "A"};
  int n = 0;
  for (const char* name : names)
    write(fmt::format("INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) "
                      "VALUES ('named-{:02}', '{}', '{}', 100, 't', 't')",
                      n++, shop, name));
  write("UPDATE items SET deleted_at = 't' WHERE id = 'named-05'");
  auto listed = list_items(*app);
  ASSERT_TRUE(listed) << listed.error().debug();
  auto g = shared->lock();
  auto loaded = load_items(g.conn(), shop);
  ASSERT_TRUE(loaded);
  std::vector<std::string> want, got;
  for (const Item& i : *loaded) want.push_back(i.id);
  for (const ItemView& v : *listed) got.push_back(v.id);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), static_cast<size_t>(kItems + 1 + n - 1));
}

TEST_F(StockFiguresTest, KeptFiguresStayWholeWhenTheWriterIsKilledMidWork) {
  const auto path = dir.path() / "vantolo.db";
  const auto key = vantolo::testing::test_key(dir.path());
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child writes on a connection of its own until it is killed.
    auto db = db::open_database(path, key);
    if (!db) _exit(2);
    LedgerWriter w(shop, owner_id, device, 7);
    for (;;) {
      if (!db->exec("BEGIN IMMEDIATE")) _exit(3);
      for (int i = 0; i < 5; ++i)
        if (!db->exec(w.next(false))) _exit(4);
      if (!db->exec("COMMIT")) _exit(5);
    }
  }
  // Killed once a good deal is written, in the middle of whatever it is doing.
  for (int tries = 0; tries < 2000 && count("SELECT count(*) FROM stock_movements") < 400; ++tries)
    usleep(5000);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
  EXPECT_GE(count("SELECT count(*) FROM stock_movements"), 400);
  expect_agree("after the kill");

  // And the till goes on writing over what the killed writer left.
  LedgerWriter w(shop, owner_id, device, 8);
  for (int i = 0; i < 60; ++i) write(w.next(false));
  expect_agree("after more writes");
}

}  // namespace
}  // namespace vantolo::app::test
