// The report from the figures the close stores against the report from a scan of every row:
// equal byte for byte over weeks of random trade with closes, voids and returns of closed days,
// late rows from another till and rows applied as a sync round applies them (one dated by a
// text that is no date among them); and every kind of
// write to a closed day dropping that day's and that month's stored figures, and only those.
#include "app/money/report_figures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "app/money/close.hpp"
#include "app/money/report.hpp"
#include "app/stock/detail/stock_rows.hpp"
#include "app/stock/stock.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "db/query.hpp"
#include "report_ledger.hpp"

namespace vantolo::app::test {
namespace {

class ReportFiguresTest : public ReportLedgerTest {
 protected:
  void SetUp() override {
    ReportLedgerTest::SetUp();
    std::string grocery = category("Grocery");
    std::string medicine = category("Medicine");
    goods = {item("Rice", grocery, 500, 5000),  item("Amoxil", medicine, 500, 20000, true),
             item("Soap", "", 500, 10000),      item("Tea", grocery, 500, 1000),
             item("Sugar", grocery, 500, 3050), item("Rice", grocery, 500, 4999),
             item("Beans", grocery, 500, 7),    item("Paracetamol", medicine, 500, 333, true)};
    customers = {customer("Fatu", ""), customer("bob", "076111111"), customer("Zed", "")};
    sup = supplier("Freetown Wholesale");
  }

  // The report as the command answers it (stored figures where there are any) and as one scan
  // of every row of the range gives it, each as the window's JSON text.
  std::pair<std::string, std::string> both(const std::string& from, const std::string& to) {
    auto stored = report(*app, ReportRequest{from, to});
    EXPECT_TRUE(stored) << stored.error().debug();
    auto items = list_items(*app);
    EXPECT_TRUE(items) << items.error().debug();
    const int64_t between = core::days_between(to, from).value_or(0);
    const bool daily = between < REPORT_MONTHLY_FROM;
    ReportInputs in{shop, from, to, daily ? 10u : 7u, &*items, daily ? "day" : "month", false};
    auto g = shared->lock();
    auto scanned = build_report(g.conn(), in);
    EXPECT_TRUE(scanned) << scanned.error().debug();
    if (!stored || !scanned) return {"", "x"};
    return {core::dump(core::write_json(*stored)), core::dump(core::write_json(*scanned))};
  }

  void close_today() {
    auto r = close_day(*app, CloseInput{0, 0, std::string("counted at night"), 0});
    ASSERT_TRUE(r) << r.error().debug();
  }

  void as_other_till(const std::function<void()>& write) {
    const std::string mine = device;
    device = "till-2";
    write();
    device = mine;
  }

  // Rows written as a sync round writes pulled rows: foreign keys off, "applying" set.
  void as_sync_round(const std::function<void()>& write) {
    exec("PRAGMA foreign_keys = OFF");
    exec("INSERT INTO sync_state (key, value) VALUES ('applying', '1')");
    as_other_till(write);
    exec("DELETE FROM sync_state WHERE key = 'applying'");
    exec("PRAGMA foreign_keys = ON");
  }

  int64_t stored(const std::string& span, const std::string& period) {
    return count("SELECT count(*) FROM period_figures WHERE span = '" + span + "' AND period = '" +
                 period + "'");
  }

  std::vector<std::string> goods;
  std::vector<std::string> customers;
  std::string sup;
};

// A random day of trade on `date`, some of it touching earlier days.
struct Trader {
  std::mt19937 rng;
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool chance(int percent) { return pick(100) < percent; }
};

class ReportFiguresMix : public ReportFiguresTest,
                         public ::testing::WithParamInterface<unsigned> {};

TEST_P(ReportFiguresMix, StoredFiguresGiveTheReportOfAScanByteForByte) {
  {
    Trader r{std::mt19937(GetParam())};
    std::vector<std::string> sales;         // every sale so far
    std::vector<std::string> closed_dates;  // dates this till closed
    const int64_t first = *core::day_number("2026-01-20");
    const int64_t last = *core::day_number("2026-03-08");
    const std::string span_from = core::format_date_text(first);

    auto sale_on = [&](const std::string& date) {
      std::vector<LedgerLine> lines;
      const int n = r.pick(4);  // a sale with no lines, now and then
      int64_t subtotal = 0;
      for (int l = 0; l < n; ++l) {
        LedgerLine line{goods[r.pick(static_cast<int>(goods.size()))], 1 + r.pick(5),
                        50 + 25 * r.pick(40), 1 + (r.chance(20) ? 11 : 0)};
        subtotal += line.qty * line.unit_price;
        lines.push_back(line);
      }
      const int64_t discount = r.chance(25) ? subtotal / (2 + r.pick(8)) : 0;
      const int64_t total = subtotal - discount;
      std::vector<LedgerPayment> pays;
      std::string on_credit;
      const int how = r.pick(3);
      if (how == 0) pays.emplace_back("cash", total);
      if (how == 1) pays.emplace_back("mobile_money", total);
      if (how == 2) {
        on_credit = customers[r.pick(3)];
        pays.emplace_back("cash", total / 2);
        pays.emplace_back("credit", total - total / 2, on_credit);
      }
      const std::string seller = r.chance(50) ? owner_id : cashier_id;
      std::string id = sell(date, seller, lines, discount, pays, on_credit);
      if (r.chance(15)) prescription(id, "Musa", "Dr Kamara", r.chance(50) ? "RX" : "");
      sales.push_back(id);
      return id;
    };

    for (int64_t day = first; day <= last; ++day) {
      const std::string date = core::format_date_text(day);
      set_today(date);
      for (int n = r.pick(5); n > 0; --n) sale_on(date);
      // A void or a return today of a sale of any day so far, closed days' included.
      if (!sales.empty() && r.chance(30)) {
        const std::string& s = sales[r.pick(static_cast<int>(sales.size()))];
        if (count("SELECT count(*) FROM sales WHERE status = 'completed' AND id = '" + s + "'") ==
            1) {
          if (r.chance(50) || lines_of[s].empty())
            void_sale(s, date);
          else
            give_back(s, date, {{lines_of[s][0], 1, r.chance(50)}}, 100 + r.pick(300),
                      r.chance(50) ? "cash" : "mobile_money");
        }
      }
      if (r.chance(40)) {
        std::string e =
            expense(date, r.chance(50) ? "transport" : "food", 100 * int64_t{1 + r.pick(9)});
        if (r.chance(30)) expense(date, r.chance(50) ? "transport" : "food", -100, e);
      }
      if (r.chance(30)) supplier_entry(sup, date, r.chance(50) ? "bill" : "payment", 5000);
      if (r.chance(30)) pay(date, "", {"cash", 200, customers[r.pick(3)]});

      // Late rows for a day already closed here: another till's sale and expense, a pulled
      // sale whose seller and line arrive after it, a returned line ahead of its sale line.
      if (!closed_dates.empty() && r.chance(35)) {
        const std::string& late = closed_dates[r.pick(static_cast<int>(closed_dates.size()))];
        const int kind = r.pick(5);
        if (kind == 0) as_other_till([&] { sale_on(late); });
        if (kind == 1) as_other_till([&] { expense(late, "rent", 700); });
        if (kind == 2)
          as_sync_round([&] {
            std::string u = "seller-" + std::to_string(++seq);
            sell(late, u, {{goods[0], 2, 150}}, 0, {{"cash", 300}});
            if (r.chance(50))
              exec("INSERT INTO users (id, shop_id, name, role, pin_hash, created_at, "
                   "updated_at) VALUES ('" +
                   u + "', '" + shop + "', 'Ama', 'cashier', 'x', 't', 't')");
          });
        // A row from a faulty till whose date text is no date: it sorts between two days.
        if (kind == 4)
          as_sync_round([&] {
            sell(late + " ", owner_id, {{goods[1], 1, 500}}, 0, {{"cash", 500}});
          });
        if (kind == 3 && !sales.empty())
          as_sync_round([&] {
            const std::string& s = sales[r.pick(static_cast<int>(sales.size()))];
            if (lines_of[s].empty()) return;
            give_back(s, late, {{lines_of[s][0], 1, true}}, 50, "cash");
          });
      }
      // Sellers whose rows were late arrive some days later.
      if (r.chance(20))
        as_sync_round([&] {
          exec("INSERT INTO users (id, shop_id, name, role, pin_hash, created_at, updated_at) "
               "SELECT DISTINCT s.user_id, s.shop_id, 'Owner', 'owner', 'x', 't', 't' FROM sales "
               "s WHERE NOT EXISTS (SELECT 1 FROM users u WHERE u.id = s.user_id)");
        });

      if (r.chance(75)) {
        close_today();
        closed_dates.push_back(date);
      }

      if ((day - first) % 9 == 8 || day == last) {
        const std::string week_from = core::format_date_text(std::max(first, day - 6));
        const std::string one = core::format_date_text(first + r.pick(int(day - first + 1)));
        for (auto [from, to] :
             {std::pair{one, one}, std::pair{week_from, date}, std::pair{span_from, date},
              std::pair{std::string("2025-12-01"), std::string("2026-03-31")}}) {
          SCOPED_TRACE(from + " to " + to);
          auto [with_stored, scanned] = both(from, to);
          EXPECT_EQ(with_stored, scanned);
        }
      }
    }
    // Every late seller arrives; the next close stores what they had held back, and the whole
    // span then reads stored days and whole stored months.
    as_sync_round([&] {
      exec("INSERT INTO users (id, shop_id, name, role, pin_hash, created_at, updated_at) "
           "SELECT DISTINCT s.user_id, s.shop_id, 'Owner', 'owner', 'x', 't', 't' FROM sales s "
           "WHERE NOT EXISTS (SELECT 1 FROM users u WHERE u.id = s.user_id)");
    });
    set_today("2026-03-09");
    close_today();
    EXPECT_EQ(stored("month", "2026-01"), 1);
    EXPECT_EQ(stored("month", "2026-02"), 1);
    EXPECT_GT(count("SELECT count(*) FROM period_figures WHERE span = 'day'"), 10);
    for (auto [from, to] :
         {std::pair{"2026-01-01", "2026-03-09"}, std::pair{"2026-02-01", "2026-02-28"},
          std::pair{"2026-01-15", "2026-03-31"}}) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      auto [with_stored, scanned] = both(from, to);
      EXPECT_EQ(with_stored, scanned);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReportFiguresMix, ::testing::Values(7u, 2026u));

// The register the report reads (a short range through the sales of its dates, a long one
// through every prescription) against the one statement that starts from the prescriptions.
TEST_P(ReportFiguresMix, PrescriptionsRegisterIsTheSameWhicheverTableItStartsFrom) {
  Trader r{std::mt19937(GetParam())};
  set_today("2026-03-10");
  for (int64_t day = *core::day_number("2026-01-01"); day < *core::day_number("2026-03-10");
       ++day) {
    const std::string date = core::format_date_text(day);
    for (int n = r.pick(3); n > 0; --n) {
      std::vector<LedgerLine> lines;
      for (int l = r.pick(4); l > 0; --l)
        lines.push_back({goods[r.pick(static_cast<int>(goods.size()))], 1 + r.pick(3), 100,
                         r.chance(30) ? 10 : 1});
      std::string id = sell(date, owner_id, lines, 0, {});
      if (r.chance(60)) prescription(id, "Musa", "Dr Kamara", r.chance(50) ? "RX" : "");
      if (r.chance(10)) void_sale(id, date);
    }
  }
  for (auto [from, to] :
       {std::pair{"2026-01-10", "2026-01-16"}, std::pair{"2026-01-05", "2026-02-20"},
        std::pair{"2025-12-01", "2026-03-31"}}) {
    SCOPED_TRACE(std::string(from) + " to " + to);
    auto g = shared->lock();
    auto got = prescriptions_register(g.conn(), shop, from, to);
    ASSERT_TRUE(got) << got.error().debug();
    auto st = g.conn().prepare(
        "SELECT s.business_date, s.receipt_no, p.patient, p.prescriber, p.reference, s.status, "
        "(SELECT group_concat(name || ' x ' || q, ', ') FROM (SELECT i.name AS name, SUM(i.qty * "
        "i.per) AS q FROM sale_items i JOIN items it ON it.id = i.item_id WHERE i.sale_id = s.id "
        "AND it.rx_only = 1 GROUP BY i.item_id, i.name)) FROM prescriptions p JOIN sales s ON s.id "
        "= p.sale_id WHERE p.shop_id = ?1 AND s.business_date BETWEEN ?2 AND ?3 AND p.deleted_at "
        "IS NULL ORDER BY s.created_at, s.id");
    ASSERT_TRUE(st);
    st->bind_all(shop, from, to);
    std::vector<PrescriptionEntry> want;
    while (*st->step()) {
      PrescriptionEntry e{*db::col_text(*st, 0),
                          *db::col_text(*st, 1),
                          *db::col_text(*st, 2),
                          *db::col_text(*st, 3),
                          *db::col_opt_text(*st, 4),
                          db::col_opt_text(*st, 6)->value_or(""),
                          *db::col_text(*st, 5) == "voided"};
      want.push_back(e);
    }
    EXPECT_GT(want.size(), 0u);
    EXPECT_EQ(*got, want);
  }
}

TEST_F(ReportFiguresTest, AWriteToAClosedDayDropsTheFiguresOfThatDayAndMonthOnly) {
  set_today("2026-01-30");
  std::string before = sell("2026-01-30", owner_id, {{goods[0], 1, 150}}, 0, {{"cash", 150}});
  close_today();
  set_today("2026-01-31");
  std::string sold = sell("2026-01-31", owner_id, {{goods[1], 2, 500}}, 0, {{"cash", 1000}});
  std::string ret_id;
  close_today();
  set_today("2026-02-01");

  struct Case {
    const char* what;
    std::function<void()> write;
  };
  int n = 0;
  const std::vector<Case> cases = {
      {"a sale", [&] { as_other_till([&] { sell("2026-01-31", owner_id, {}, 0, {}); }); }},
      {"a sale line",
       [&] {
         exec(fmt::format("INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, name, "
                          "qty, unit_price, unit_cost, line_total, created_at, updated_at) VALUES "
                          "('extra-{0}', '{1}', '{2}', '{3}', 'batch-{3}', 'Rice', 1, 10, 0, 10, "
                          "'t', 't')",
                          ++n, shop, sold, goods[0]));
       }},
      {"a payment", [&] { as_other_till([&] {
                            pay("2026-01-31", sold, {"mobile_money", 5});
                          }); }},
      {"a return",
       [&] {
         as_sync_round([&] { give_back(before, "2026-01-31", {}, 0, "cash"); });
         ret_id = "ret-" + std::to_string(seq);
       }},
      {"a returned line",
       [&] {
         exec(fmt::format("INSERT INTO sale_return_items (id, shop_id, return_id, sale_item_id, "
                          "item_id, qty, unit_price, unit_cost, line_total, restocked, "
                          "created_at, updated_at) VALUES ('rl-x{}', '{}', '{}', '{}', '{}', 1, "
                          "150, 5000, 150, 0, 't', 't')",
                          ++n, shop, ret_id, lines_of[before][0], goods[0]));
       }},
      {"an expense", [&] { as_other_till([&] { expense("2026-01-31", "rent", 100); }); }},
      {"a supplier entry",
       [&] { as_other_till([&] { supplier_entry(sup, "2026-01-31", "payment", 100); }); }},
      {"a void of the day's sale (last: the day keeps no sale after it)",
       [&] {
         exec("UPDATE sales SET status = 'voided', voided_at = 't', voided_by = '" + owner_id +
              "', void_reason = 'x' WHERE id = '" + sold + "'");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The close's storing again, as the next close does for days that lost their figures.
      auto w = shared->write(
          [&](WriteCtx& ctx) { return keep_period_figures_locked(ctx.conn, shop, "2026-01-31"); });
      ASSERT_TRUE(w) << w.error().debug();
    }
    ASSERT_EQ(stored("day", "2026-01-31"), 1);
    ASSERT_EQ(stored("month", "2026-01"), 1);
    ASSERT_EQ(stored("day", "2026-01-30"), 1);
    ASSERT_GT(count("SELECT count(*) FROM period_item_figures WHERE period = '2026-01-31'"), 0);

    c.write();

    EXPECT_EQ(stored("day", "2026-01-31"), 0);
    EXPECT_EQ(stored("month", "2026-01"), 0);
    EXPECT_EQ(stored("day", "2026-01-30"), 1);
    // The dropped periods' lists went with them.
    for (const char* table : {"period_series_figures", "period_item_figures",
                              "period_cashier_figures", "period_expense_figures"})
      EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {} WHERE period IN ('2026-01-31', "
                                  "'2026-01')",
                                  table)),
                0)
          << table;
    auto [with_stored, scanned] = both("2026-01-01", "2026-01-31");
    EXPECT_EQ(with_stored, scanned);
  }
}

}  // namespace
}  // namespace vantolo::app::test

namespace vantolo::app::test {
namespace {

// Many items whose names tie under the list's case-blind order (tied again by id, where
// "item-10" comes before "item-9"), names outside ASCII, equal stock values and equal sales:
// the stock parts from the kept figures come out in the item list's order, and the short lists
// keep their first rows in the order a full sort gives.
// The report counts the stock from the items' index in the item list's order and sorts them
// itself only should the engine's order ever differ from the list's. Names that tie without
// regard to case, that differ only past a NUL byte, or hold bytes between the two cases come out
// of the index in exactly the list's order, and the read sorts nothing.
TEST_F(ReportFiguresTest, TheItemsIndexGivesTheItemListsOrderWithoutASort) {
  const char* names[] = {"tea",  "Tea",  "TEA",   "tEa",  "Éclair", "éclair", "apple", "Apple",
                         "Zinc", "zinc", "[tea]", "_tea", "tea ",   "Te",     "te",    "TEAS",
                         "`tea", "~tea", "@tea",  "Rice", "rICE",   "r",      "R",     ""};
  for (int round = 0; round < 2; ++round)
    for (const char* name : names) item(name, "", round == 0 ? 5 : 0, 100);
  const std::string nul_names[] = {std::string("te\0b", 4), std::string("te\0a", 4),
                                   std::string("TE\0", 3), std::string("Te\0A", 4)};
  {
    auto g = shared->lock();
    int n = 0;
    for (const std::string& name : nul_names)
      ASSERT_TRUE(db::execute(g.conn(),
                              "INSERT INTO items (id, shop_id, name, sell_price, created_at, "
                              "updated_at) VALUES (?1, ?2, ?3, 100, 't', 't')",
                              fmt::format("item-nul-{}", n++), shop, name));
  }
  exec("UPDATE items SET deleted_at = 't' WHERE name = 'Zinc'");

  const int64_t live = count("SELECT count(*) FROM items WHERE deleted_at IS NULL");
  const std::string read = "SELECT i.id, i.name FROM items i INDEXED BY items_list_order WHERE "
                           "i.shop_id = ?1 AND i.deleted_at IS NULL ORDER BY i.name COLLATE "
                           "NOCASE, i.id";
  auto g = shared->lock();
  auto plan = g.conn().prepare("EXPLAIN QUERY PLAN " + read);
  ASSERT_TRUE(plan);
  plan->bind_all(shop);
  std::string steps;
  while (*plan->step()) steps += *db::col_text(*plan, 3) + "\n";
  EXPECT_NE(steps.find("COVERING INDEX items_list_order"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;

  auto st = g.conn().prepare(read);
  ASSERT_TRUE(st);
  st->bind_all(shop);
  std::vector<std::pair<std::string, std::string>> rows;
  while (*st->step()) rows.emplace_back(*db::col_text(*st, 0), *db::col_text(*st, 1));
  ASSERT_EQ(static_cast<int64_t>(rows.size()), live);
  ASSERT_GT(live, 50);
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_TRUE(stock_detail::in_list_order(rows[i - 1].second, rows[i - 1].first, rows[i].second,
                                            rows[i].first))
        << i << ": " << rows[i - 1].second << " before " << rows[i].second;
}

TEST_F(ReportFiguresTest, LiveItemsAndTheirFiguresComeInIdOrderFromTheirIndexesWithoutASort) {
  for (const char* name : {"b", "a", "c"}) item(name, "", 5, 100);
  const std::string odd_ids[] = {"Item-z", "item-",  "item-\x7f", "item-\xc3\xa9",
                                 "item-~", "ITEM-A", "0",         "item-10"};
  for (const std::string& id : odd_ids)
    exec("INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) VALUES ('" +
         id + "', '" + shop + "', 'odd', 100, 't', 't')");
  exec("UPDATE items SET deleted_at = 't' WHERE name = 'c'");
  exec("INSERT INTO item_stock (shop_id, item_id, on_hand, avg_cost) SELECT shop_id, id, 1, 1 "
       "FROM items WHERE name = 'odd'");

  const std::pair<const char*, const char*> reads[] = {
      {"SELECT i.id, i.name, i.category_id, i.active FROM items i INDEXED BY items_figures_order "
       "WHERE i.shop_id = ?1 AND "
       "i.deleted_at IS NULL ORDER BY i.id",
       "COVERING INDEX items_figures_order"},
      {"SELECT item_id, on_hand, avg_cost FROM item_stock WHERE shop_id = ?1 ORDER BY item_id",
       "item_stock"},
      // The prescription-only items, which the prescriptions register reads once.
      {"SELECT id FROM items INDEXED BY items_prescription_only WHERE rx_only = 1 AND ?1 IS NOT "
       "NULL ORDER BY id",
       "COVERING INDEX items_prescription_only"}};
  const int64_t rx_items = count("SELECT count(*) FROM items WHERE rx_only = 1");
  auto g = shared->lock();
  for (const auto& [read, index] : reads) {
    auto plan = g.conn().prepare(std::string("EXPLAIN QUERY PLAN ") + read);
    ASSERT_TRUE(plan);
    plan->bind_all(shop);
    std::string steps;
    while (*plan->step()) steps += *db::col_text(*plan, 3) + "\n";
    EXPECT_NE(steps.find(index), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;

    auto st = g.conn().prepare(read);
    ASSERT_TRUE(st);
    st->bind_all(shop);
    std::vector<std::string> ids;
    while (*st->step()) ids.push_back(*db::col_text(*st, 0));
    if (std::string_view(index).ends_with("items_prescription_only")) {
      // Exactly the two prescription-only items of the fixture.
      EXPECT_EQ(static_cast<int64_t>(ids.size()), rx_items);
      EXPECT_EQ(rx_items, 2);
    } else {
      ASSERT_GE(ids.size(), std::size(odd_ids)) << read;
    }
    // The walks meet their rows by `<` on the ids' bytes: the engine's order must be that one.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << read;
  }
}

TEST_F(ReportFiguresTest, StockByCategoryPutsEqualValuesInTheOrderOfEachRowsFirstItemInTheList) {
  // "Alpha" is made before "Zed", so neither the order of making nor of ids puts "Zed" first;
  // a removed category's items count under no category; an item off sale counts nowhere.
  const std::string alpha = category("Alpha");
  const std::string zed = category("Zed");
  const std::string gone = category("Gone", true);
  item("y item", alpha, 35, 10000);
  item("c item", alpha, 35, 10000);
  item("b item", zed, 70, 10000);
  item("big but off sale", zed, 900, 10000, false, false);
  item("a item", gone, 70, 10000);

  for (const auto& [from, to] :
       {std::pair{"2026-01-01", "2026-01-01"}, std::pair{"2026-01-01", "2026-12-31"}}) {
    auto r = report(*app, ReportRequest{from, to});
    ASSERT_TRUE(r) << r.error().debug();
    const std::vector<CategoryStock> want = {{"Medicine", 2, 101665},
                                             {"Grocery", 5, 70280},
                                             {"No category", 2, 57000},
                                             {"Zed", 1, 7000},
                                             {"Alpha", 2, 7000}};
    EXPECT_EQ(r->stock_by_category, want);
    EXPECT_EQ(r->stock_value, 101665 + 70280 + 57000 + 7000 + 7000);
    auto [kept, listed] = both(from, to);
    EXPECT_EQ(kept, listed);
  }
}

TEST_F(ReportFiguresTest, ItemsWhoseFiguresLeft64BitsRefuseTheReportAsTheItemListRefuses) {
  // Item ids rise as they are made ("item-10" comes before "item-9" by bytes), while the list's
  // order goes by name: the first refusal in the list's order names the refusal either way.
  struct Case {
    const char* first;   // refused first in the list's order: its figure set NULL
    const char* second;  // refused later
    bool active;         // whether the first refused item is on sale
  };
  const Case cases[] = {{"on_hand", "avg_cost", true},
                        {"avg_cost", "on_hand", true},
                        {"avg_cost", "on_hand", false},
                        {"on_hand", "avg_cost", false}};
  std::vector<std::string> filler;
  for (int i = 0; i < 12; ++i) filler.push_back(item(fmt::format("m{}", i), "", 5, 100));
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}, active {}", c.first, c.second, c.active));
    const std::string later = item("zz later", "", 5, 100);  // made first: a lower id
    for (int i = 0; i < 10; ++i) item(fmt::format("n{}", i), "", 5, 100);
    const std::string earlier = item("aa earlier", "", 5, 100, false, c.active);
    exec(fmt::format("UPDATE item_stock SET {} = NULL WHERE item_id = '{}'", c.first, earlier));
    exec(fmt::format("UPDATE item_stock SET {} = NULL WHERE item_id = '{}'", c.second, later));

    auto listed = list_items(*app);
    ASSERT_FALSE(listed);
    auto r = report(*app, ReportRequest{"2026-01-01", "2026-01-31"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), listed.error().message());
    EXPECT_EQ(r.error().message(), c.first == std::string("on_hand")
                                       ? core::quantity_too_large().message()
                                       : core::amount_too_large().message());
    exec(fmt::format("UPDATE items SET deleted_at = 't' WHERE id IN ('{}', '{}')", earlier, later));
  }
  // Without them the report answers again.
  EXPECT_TRUE(report(*app, ReportRequest{"2026-01-01", "2026-01-31"}));
}

TEST_F(ReportFiguresTest, TiedNamesValuesAndSalesComeOutInTheItemListsOrder) {
  set_today("2026-02-10");
  const std::string later = category("zeta");
  const std::string first = category("Alpha");
  const char* names[] = {"tea",  "Tea",  "TEA",   "tEa",  "Éclair", "éclair", "apple", "Apple",
                         "Zinc", "zinc", "[tea]", "_tea", "tea ",   "Te",     "te",    "TEAS"};
  std::vector<std::string> tied;
  for (int round = 0; round < 3; ++round)
    for (const char* name : names)
      tied.push_back(item(name, tied.size() % 3 == 0 ? later : first, 10, 100));
  // More than a list's rows of items sell the same amount, under names that tie too.
  for (size_t i = 0; i < 30; ++i)
    sell("2026-02-10", owner_id, {{tied[i], 1, 300}}, 0, {{"cash", 300}});
  close_today();
  set_today("2026-02-11");
  std::map<std::string, std::string> sale_of;  // items sold on both days, their sale of the 11th
  for (size_t i = 10; i < 40; ++i) {
    std::string s = sell("2026-02-11", owner_id, {{tied[i], 1, 300}}, 0, {{"cash", 300}});
    if (i < 30) sale_of[tied[i]] = s;
  }

  for (const auto& [from, to] :
       {std::pair{"2026-02-10", "2026-02-10"}, std::pair{"2026-02-11", "2026-02-11"},
        std::pair{"2026-01-01", "2026-06-30"}}) {
    auto [kept, listed] = both(from, to);
    EXPECT_EQ(kept, listed) << from << " to " << to;
  }

  auto r = report(*app, ReportRequest{"2026-02-10", "2026-02-11"});
  ASSERT_TRUE(r) << r.error().debug();
  // Best sellers: the most sold (items 10 to 29 sold twice), equal sales by name in byte order,
  // equal names in the order first sold.
  std::vector<std::pair<std::string, std::string>> sold;  // name, id, in first-sold order
  for (size_t i = 10; i < 30; ++i) sold.emplace_back(names[i % 16], tied[i]);
  std::stable_sort(sold.begin(), sold.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(r->best_sellers.size(), REPORT_LIST_ROWS);
  for (size_t i = 0; i < REPORT_LIST_ROWS; ++i)
    EXPECT_EQ(r->best_sellers[i].item_id, sold[i].second) << i;
  // Slow movers: the least sold first, then the most stock value, then the item list's order.
  auto listed = list_items(*app);
  ASSERT_TRUE(listed);
  auto sold_of = [&](const std::string& id) {
    auto at = std::find(tied.begin(), tied.end(), id) - tied.begin();
    return at >= 40 ? 0 : (at >= 10 && at < 30 ? 2 : 1);
  };
  std::vector<const ItemView*> stocked;
  for (const ItemView& v : *listed)
    if (v.active && v.on_hand >= 1) stocked.push_back(&v);
  std::stable_sort(stocked.begin(), stocked.end(), [&](const ItemView* a, const ItemView* b) {
    if (sold_of(a->id) != sold_of(b->id)) return sold_of(a->id) < sold_of(b->id);
    return a->stock_value.value_or(0) > b->stock_value.value_or(0);
  });
  std::vector<std::string> slow;
  for (const ItemView* v : stocked) slow.push_back(v->id);
  ASSERT_EQ(r->slow_movers.size(), REPORT_LIST_ROWS);
  for (size_t i = 0; i < REPORT_LIST_ROWS; ++i) EXPECT_EQ(r->slow_movers[i].item_id, slow[i]) << i;

  // A range where more comes back than is sold: those items sold less than nothing, and lead
  // the slow movers wherever they come in the walk, the last items by id included, though they
  // hold the least stock value of all (nothing goes back on the shelf).
  set_today("2026-02-12");
  std::vector<std::string> back;  // three items sold twice, with the greatest ids
  for (auto it = sale_of.rbegin(); it != sale_of.rend() && back.size() < 3; ++it) {
    const std::string& s = it->second;
    give_back(s, "2026-02-12", {{lines_of[s][0], 1, false}}, 300, "cash");
    back.push_back(it->first);
  }
  auto returned = report(*app, ReportRequest{"2026-02-12", "2026-02-12"});
  ASSERT_TRUE(returned) << returned.error().debug();
  ASSERT_EQ(returned->slow_movers.size(), REPORT_LIST_ROWS);
  std::set<std::string> first_three;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(returned->slow_movers[i].qty_sold, -1) << i;
    first_three.insert(returned->slow_movers[i].item_id);
  }
  EXPECT_EQ(first_three, std::set<std::string>(back.begin(), back.end()));
  EXPECT_EQ(returned->slow_movers[3].qty_sold, 0);
  auto [kept, scanned] = both("2026-02-12", "2026-02-12");
  EXPECT_EQ(kept, scanned);
}

}  // namespace
}  // namespace vantolo::app::test
