// The running stock figures the schema keeps beside the ledger: after any mix of receipts,
// sales, voids, returns, counts, write-offs, cost reviews and rows pulled late from another
// till, and after a writer killed mid-work, they answer exactly what one pass over the movements
// answers, and a rebuild from the ledger makes the same rows. The item list the command keeps
// between calls is, after every kind of change, the text a fresh list gives.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "app/stock/catalogue.hpp"
#include "app/stock/detail/stock_rows.hpp"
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
    cashier = phone();
    ASSERT_TRUE(sign_in(*cashier, add("Ama", Role::Cashier, "5678"), "5678"));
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
    expect_texts_agree();
  }

  // The command's text, kept between calls, for the owner and for a cashier: the text of the
  // list made afresh by one pass over the ledger, or the same refusal.
  void expect_texts_agree() {
    for (App* who : {app.get(), cashier.get()}) {
      SCOPED_TRACE(who == app.get() ? "owner" : "cashier");
      auto kept = list_items_text(*who);
      auto fresh = list_items_from_ledger(*who);
      ASSERT_EQ(kept.has_value(), fresh.has_value())
          << (kept ? fresh.error().debug() : kept.error().debug());
      if (!kept) {
        EXPECT_EQ(kept.error().message(), fresh.error().message());
        continue;
      }
      ASSERT_TRUE(kept->json);
      EXPECT_EQ(*kept->json, core::write_json_text(*fresh));
    }
  }

  void expect_agree(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(kept_rows(), ledger_rows());
    expect_lists_agree();
  }

  std::string shop, device;
  std::unique_ptr<App> cashier;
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

// The item detail and the sync round read one item's flag times; the item list reads the shop's.
// Both must answer alike for every item, whichever till wrote its flags and counts and whatever
// was removed since.
TEST_F(StockFiguresTest, OneItemsFlagTimesAreTheShopsAnswerAtThatItem) {
  auto expect_same = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto g = shared->lock();
    auto shop_wide = count_flags_by_item(g.conn(), shop);
    ASSERT_TRUE(shop_wide) << shop_wide.error().debug();
    for (int i = 0; i <= kItems + 1; ++i) {  // the last names no item at all
      const std::string item = fmt::format("item-{}", i);
      auto one = count_flag_times(g.conn(), shop, item);
      ASSERT_TRUE(one) << one.error().debug();
      auto want = shop_wide->find(item);
      ASSERT_EQ(one->has_value(), want != shop_wide->end()) << item;
      if (!*one) continue;
      EXPECT_EQ((*one)->last_flag_at, want->second.last_flag_at) << item;
      EXPECT_EQ((*one)->last_count_at, want->second.last_count_at) << item;
    }
  };
  expect_same("before any movement");
  LedgerWriter w(shop, owner_id, device, 7);
  std::mt19937_64 rng(7);
  for (int i = 1; i <= 240; ++i) {
    write(w.next(false));
    // A flag now and then, from this till or another, live or removed, on items 1 to kItems - 1:
    // the last item only ever has counts, and item 0 has nothing.
    if (i % 9 == 0) {
      const auto item = 1 + rng() % (kItems - 1);
      const bool removed = rng() % 4 == 0;
      write(fmt::format("INSERT INTO count_flags (id, shop_id, item_id, reason, created_at, "
                        "updated_at, deleted_at, updated_by) VALUES ('flag-{0}', '{1}', "
                        "'item-{2}', 'sold_on_two_tills', '2026-02-01T{3:09}Z', 't', {4}, '{5}')",
                        i, shop, item, rng() % 300, removed ? "'t'" : "NULL",
                        rng() % 2 ? device : "other-till"));
    }
    // A removed count correction, newer than any other, must count for nothing.
    if (i % 50 == 0)
      write(fmt::format(
          "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
          "reason, user_id, device_id, created_at, updated_at, deleted_at, updated_by) VALUES "
          "('gone-{0}', '{1}', 'item-{2}', 'stock-item-{2}', 'adjust', 1, 0, "
          "'count_correction', '{3}', 'other-till', '2026-02-01T999999999Z', 't', 't', "
          "'other-till')",
          i, shop, 1 + i / 50, owner_id));
    if (i % 40 == 0) expect_same(fmt::format("after {} writes", i));
  }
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
  expect_texts_agree();  // both lists kept before the other writer starts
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
  // Killed once a good deal is written, in the middle of whatever it is doing. A busy machine
  // can run the writer slowly, so the wait is bounded by a generous time, not by a count of looks.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int status = 0;
  pid_t ended = 0;
  while (ended == 0 && count("SELECT count(*) FROM stock_movements") < 400 &&
         std::chrono::steady_clock::now() < give_up) {
    usleep(5000);
    ended = waitpid(child, &status, WNOHANG);
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
  EXPECT_GE(count("SELECT count(*) FROM stock_movements"), 400);
  expect_agree("after the kill");

  // And the till goes on writing over what the killed writer left.
  LedgerWriter w(shop, owner_id, device, 8);
  for (int i = 0; i < 60; ++i) {
    write(w.next(false));
    if (i % 10 == 0) expect_texts_agree();
  }
  expect_agree("after more writes");
}

// Every kind of change that shows in the list, in a random mix, with the list asked for between
// changes so that what it keeps is brought up to date each time: names that reorder it (ties
// under the case-blind order included), removals and returns, categories, count flags,
// pictures, batches and their expiry dates, the shop's mode, and ledger rows of this till and
// pulled from another.
TEST_F(StockFiguresTest, KeptListTextIsTheFreshListAfterEveryKindOfChange) {
  const char* names[] = {"cola", "COLA", "Cola", "tea", "Tea bag", "a", "Zebra", "_x", "émile"};
  const char* expiries[] = {"NULL", "'2027-01-10'", "'2027-01-20'", "'2027-02-10'", "'2027-09-01'"};
  const std::string photo = "'data:image/jpeg;base64,AAAA'";
  std::mt19937_64 rng(11);
  auto roll = [&](int n) {
    return static_cast<int>(std::uniform_int_distribution<>(0, n - 1)(rng));
  };
  auto item = [&] { return fmt::format("item-{}", roll(kItems + 3)); };  // some not yet made
  LedgerWriter ledger(shop, owner_id, device, 21);
  int made = 0;
  using Change = std::function<std::string()>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"a ledger row", [&] { return ledger.next(false); }},
      {"a ledger row", [&] { return ledger.next(false); }},
      {"a rename",
       [&] {
         return fmt::format("UPDATE items SET name = '{}', updated_at = 't2' WHERE id = '{}'",
                            names[roll(std::size(names))], item());
       }},
      {"a price",
       [&] {
         return fmt::format("UPDATE items SET sell_price = {}, cost_price = {}, reorder_level = "
                            "{} WHERE id = '{}'",
                            roll(900), roll(700), roll(8), item());
       }},
      {"a removal or a return",
       [&] {
         return fmt::format("UPDATE items SET deleted_at = {} WHERE id = '{}'",
                            roll(2) ? "'t'" : "NULL", item());
       }},
      {"a new item",
       [&] {
         ++made;
         return fmt::format(
             "INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) VALUES "
             "('item-{0}', '{1}', '{2}', 100, 't', 't');"
             "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at) "
             "VALUES ('stock-item-{0}', '{1}', 'item-{0}', 't', 't', 't')",
             kItems + made, shop, names[roll(std::size(names))]);
       }},
      {"a category",
       [&] {
         const int c = roll(3);
         switch (roll(4)) {
         case 0:
           return fmt::format("INSERT OR IGNORE INTO categories (id, shop_id, name, created_at, "
                              "updated_at) VALUES ('cat-{0}', '{1}', 'Shelf {0}', 't', 't')",
                              c, shop);
         case 1:
           return fmt::format("UPDATE categories SET name = 'Shelf {0}{1}' WHERE id = 'cat-{0}'", c,
                              roll(100));
         case 2:
           return fmt::format("UPDATE categories SET deleted_at = {} WHERE id = 'cat-{}'",
                              roll(2) ? "'t'" : "NULL", c);
         default:
           return fmt::format("UPDATE items SET category_id = {} WHERE id = '{}'",
                              roll(4) ? fmt::format("'cat-{}'", c) : "NULL", item());
         }
       }},
      {"a count flag",
       [&] {
         if (roll(3) == 0) return std::string("UPDATE count_flags SET deleted_at = 't'");
         return fmt::format("INSERT INTO count_flags (id, shop_id, item_id, reason, created_at, "
                            "updated_at) VALUES ('flag-{0}', '{1}', '{2}', 'two_tills', "
                            "'2026-02-01T{0:09}Z', 't')",
                            roll(1'000'000), shop, item());
       }},
      {"a picture",
       [&] {
         return fmt::format("INSERT INTO item_photos (id, shop_id, photo, created_at, updated_at) "
                            "VALUES ('{0}', '{1}', {2}, 't', 'v{3}') ON CONFLICT (id) DO UPDATE "
                            "SET photo = excluded.photo, updated_at = excluded.updated_at",
                            item(), shop, roll(3) ? photo : "NULL", roll(1000));
       }},
      {"a batch",
       [&] {
         std::string it = item();
         if (roll(2))
           return fmt::format("UPDATE batches SET expiry_date = {}, cost_price = {} WHERE "
                              "item_id = '{}'",
                              expiries[roll(std::size(expiries))], 100 + roll(500), it);
         return fmt::format("INSERT OR IGNORE INTO batches (id, shop_id, item_id, batch_no, "
                            "expiry_date, received_at, created_at, updated_at) VALUES "
                            "('b-{0}-{3}', '{1}', '{0}', 'L{3}', {2}, 't{3}', 't', 't')",
                            it, shop, expiries[roll(std::size(expiries))], roll(4));
       }},
      {"the shop's mode",
       [&] {
         return fmt::format("UPDATE shops SET pharmacy_mode = {}, expiry_alert_days = {}", roll(2),
                            roll(2) ? 30 : 90);
       }},
  };
  expect_texts_agree();
  for (int step = 1; step <= 400; ++step) {
    const auto& [what, make] = changes[roll(static_cast<int>(changes.size()))];
    const std::string sql = make();
    {
      auto g = shared->lock();
      auto s = g.conn().exec(sql);
      if (!s) continue;  // a row the schema refuses (an item not made yet): nothing changed
    }
    SCOPED_TRACE(fmt::format("step {}: {}: {}", step, what, sql));
    // Sometimes several changes land between two calls.
    if (roll(3) != 0) expect_texts_agree();
    if (::testing::Test::HasFailure()) return;
  }
  expect_agree("at the end");
}

// An answer handed out is the kept list's own text: while one is still held (a bridge still
// sending it), a change to the list leaves its bytes as given, and once none is held the change
// is written into the kept text in place. Either way the next answer is the fresh list's text.
TEST_F(StockFiguresTest, AnAnswerStillHeldKeepsItsBytesWhileTheListChanges) {
  LedgerWriter ledger(shop, owner_id, device, 7);
  struct Held {
    std::shared_ptr<const std::string> answer;
    std::string as_given;
  };
  std::vector<Held> held;
  for (int step = 1; step <= 90; ++step) {
    const std::string sql = ledger.next(false);
    write(sql);
    SCOPED_TRACE(fmt::format("step {}: {}", step, sql));
    for (App* who : {app.get(), cashier.get()}) {
      auto kept = list_items_text(*who);
      auto fresh = list_items_from_ledger(*who);
      ASSERT_EQ(kept.has_value(), fresh.has_value());
      if (!kept) continue;
      ASSERT_TRUE(kept->json);
      ASSERT_EQ(*kept->json, core::write_json_text(*fresh));
      // Some answers are held over several changes, the rest let go at once.
      if (step % 3 != 0) held.push_back(Held{kept->json, *kept->json});
    }
    if (step % 7 == 0) {
      for (const Held& h : held) ASSERT_EQ(*h.answer, h.as_given);
      held.clear();
    }
  }
  for (const Held& h : held) EXPECT_EQ(*h.answer, h.as_given);
}

TEST_F(StockFiguresTest, KeptListTextIsTheFreshListAfterChangesToManyItemsAtOnce) {
  // Enough items that each change below reaches many of them at once, yet fewer than half the
  // list: the kept list reads those again together rather than the whole list.
  constexpr int kMany = 160;
  {
    auto g = shared->lock();
    ASSERT_TRUE(g.conn().exec(
        fmt::format("INSERT INTO categories (id, shop_id, name, created_at, updated_at) VALUES "
                    "('cat-a', '{0}', 'Drinks', 't', 't'), ('cat-b', '{0}', 'Bread', 't', 't')",
                    shop)));
    for (int i = 0; i < kMany; ++i)
      ASSERT_TRUE(g.conn().exec(fmt::format(
          "INSERT INTO items (id, shop_id, name, category_id, sell_price, created_at, updated_at) "
          "VALUES ('many-{0:03}', '{1}', '{2} {0}', 'cat-{3}', 500, 't', 't');"
          "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at) "
          "VALUES ('stock-many-{0:03}', '{1}', 'many-{0:03}', 't', 't', 't')",
          i, shop, i % 3 ? "Soap" : "soap", i % 4 ? "a" : "b")));
  }
  struct Case {
    const char* what;
    std::string sql;
  };
  const Case cases[] = {
      {"a category of many items renamed", "UPDATE categories SET name = 'Rye bread' WHERE id = "
                                           "'cat-b'"},
      {"the category renamed shorter beside changes to some of its items",
       "UPDATE categories SET name = 'Rye' WHERE id = 'cat-b'; UPDATE items SET name = 'Aaa ' || "
       "id WHERE id IN ('many-004', 'many-008'); UPDATE items SET sell_price = 123456789 WHERE id "
       "= 'many-012'; UPDATE items SET deleted_at = 't' WHERE id = 'many-016'"},
      {"the category renamed longer beside a change to another item",
       "UPDATE categories SET name = 'Rye bread and rolls' WHERE id = 'cat-b'; UPDATE items SET "
       "sell_price = 1 WHERE id = 'many-001'"},
      {"many prices changed",
       "UPDATE items SET sell_price = sell_price + 5, cost_price = 70 WHERE id LIKE 'many-1%'"},
      {"many renamed to move in the order",
       "UPDATE items SET name = 'Zinc ' || id WHERE id BETWEEN 'many-010' AND 'many-060'"},
      {"many removed", "UPDATE items SET deleted_at = 't' WHERE id BETWEEN 'many-050' AND "
                       "'many-090'"},
      {"many brought back", "UPDATE items SET deleted_at = NULL WHERE id BETWEEN 'many-050' AND "
                            "'many-070'"},
      {"many made",
       fmt::format("INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) "
                   "SELECT 'new-' || id, shop_id, 'Aardvark ' || id, 9, 't', 't' FROM items "
                   "WHERE id BETWEEN 'many-100' AND 'many-150'")},
      {"many flagged for a count",
       "INSERT INTO count_flags (id, shop_id, item_id, reason, created_at, updated_at) SELECT "
       "'flag-' || id, shop_id, id, 'two_tills', '2026-02-01T00:00:00Z', 't' FROM items WHERE id "
       "LIKE 'many-1%'"},
      {"many pictures", "INSERT INTO item_photos (id, shop_id, photo, created_at, updated_at) "
                        "SELECT id, shop_id, 'data:image/jpeg;base64,AAAA', 't', 'v1' FROM items "
                        "WHERE id LIKE 'many-1%'"},
      {"the mode and many expiry dates",
       "UPDATE shops SET pharmacy_mode = 1, expiry_alert_days = 30; UPDATE batches SET "
       "expiry_date = '2027-01-10' WHERE item_id LIKE 'many-1%'"},
      {"many received, then many sold",
       fmt::format("INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, "
                   "unit_cost, user_id, device_id, created_at, updated_at, updated_by) SELECT "
                   "'in-' || id, shop_id, id, 'stock-' || id, 'receive', 12, 300, '{0}', '{1}', "
                   "'2026-02-01T000000001Z', 't', '{1}' FROM items WHERE id LIKE 'many-1%'; "
                   "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, "
                   "unit_cost, user_id, device_id, created_at, updated_at, updated_by) SELECT "
                   "'out-' || id, shop_id, id, 'stock-' || id, 'sale', -5, 0, '{0}', '{1}', "
                   "'2026-02-01T000000002Z', 't', '{1}' FROM items WHERE id LIKE 'many-1%'",
                   owner_id, device)},
      {"the category removed", "UPDATE categories SET deleted_at = 't' WHERE id = 'cat-a'"},
      {"one item after the many", "UPDATE items SET sell_price = 1 WHERE id = 'many-001'"},
  };
  expect_texts_agree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto g = shared->lock();
      ASSERT_TRUE(g.conn().exec(c.sql)) << c.sql;
    }
    expect_texts_agree();
    if (::testing::Test::HasFailure()) return;
  }
  expect_agree("at the end");
}

// A category renamed by the owner: the next list, kept for the owner and for a cashier alike,
// names the category's new name on each of its items and nowhere its old one; so too once the
// category is removed, and for a category made afresh under the id its items still name.
TEST_F(StockFiguresTest, KeptListShowsACategorysNewNameOnEachOfItsItems) {
  constexpr int kItemsOnShelf = 40;  // more than the list reads again one by one
  {
    auto g = shared->lock();
    for (int i = 0; i < kItemsOnShelf; ++i)
      ASSERT_TRUE(g.conn().exec(fmt::format(
          "INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) VALUES "
          "('shelf-{0:02}', '{1}', 'Bun {0}', 50, 't', 't')",
          i, shop)));
  }
  auto category = save_category(*app, std::nullopt, "Bakery");
  ASSERT_TRUE(category) << category.error().debug();
  auto single = save_category(*app, std::nullopt, "Dairy");
  ASSERT_TRUE(single) << single.error().debug();
  {
    auto g = shared->lock();
    ASSERT_TRUE(g.conn().exec(
        fmt::format("UPDATE items SET category_id = '{}' WHERE id LIKE 'shelf-%'; UPDATE items SET "
                    "category_id = '{}' WHERE id = 'shelf-00'",
                    *category, *single)));
  }
  expect_texts_agree();
  auto count_in = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  auto rename = [&](const std::string& id, const char* name) -> core::Status {
    VANTOLO_TRY(save_category(*app, id, name));
    return {};
  };
  struct Step {
    const char* what;
    std::function<core::Status()> change;
    std::string shown, gone;      // the category text its items show, and the text none does
    std::optional<size_t> items;  // how many show it, where only they do
  };
  const Step steps[] = {
      {"renamed", [&] { return rename(*category, "Bread & cakes"); },
       "\"category\":\"Bread & cakes\"", "\"category\":\"Bakery\"", kItemsOnShelf - 1},
      {"renamed again", [&] { return rename(*category, "Bread"); }, "\"category\":\"Bread\"",
       "\"category\":\"Bread & cakes\"", kItemsOnShelf - 1},
      {"one item's category renamed", [&] { return rename(*single, "Milk"); },
       "\"category\":\"Milk\"", "\"category\":\"Dairy\"", 1},
      {"removed", [&] { return delete_category(*app, *category); }, "\"category\":null",
       "\"category\":\"Bread\"", std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.change());
    for (App* who : {app.get(), cashier.get()}) {
      auto kept = list_items_text(*who);
      ASSERT_TRUE(kept) << kept.error().debug();
      ASSERT_TRUE(kept->json);
      if (step.items)
        EXPECT_EQ(count_in(*kept->json, step.shown), *step.items);
      else
        EXPECT_GT(count_in(*kept->json, step.shown), 0u);
      EXPECT_EQ(count_in(*kept->json, step.gone), 0u);
    }
    expect_texts_agree();
    if (::testing::Test::HasFailure()) return;
  }
}

// Catching up reads only what changed: the stamps' indexes find the changed ids, and the items
// are looked up by them, never every row of the shop (which each till's rows all share).
TEST_F(StockFiguresTest, KeptListCatchUpReadsOnlyTheChangedRows) {
  auto g = shared->lock();
  for (const std::string& sql : stock_detail::item_list_catch_up_statements()) {
    auto st = g.conn().prepare("EXPLAIN QUERY PLAN " + sql);
    ASSERT_TRUE(st) << st.error().debug();
    st->bind_all(shop, int64_t{0}, int64_t{0});
    std::string plan;
    for (;;) {
      auto more = st->step();
      ASSERT_TRUE(more) << more.error().debug();
      if (!*more) break;
      plan += *db::col_text(*st, 3) + "\n";
    }
    EXPECT_EQ(plan.find("SCAN "), std::string::npos) << sql << "\n" << plan;
    EXPECT_NE(plan.find("INDEX item_list_marks_stamp (stamp>?)"), std::string::npos) << sql << "\n"
                                                                                     << plan;
    EXPECT_NE(plan.find("INDEX category_list_marks_stamp (stamp>?)"), std::string::npos)
        << sql << "\n"
        << plan;
    EXPECT_EQ(plan.find("USING INDEX items_shop"), std::string::npos) << sql << "\n" << plan;
  }
}

}  // namespace
}  // namespace vantolo::app::test
