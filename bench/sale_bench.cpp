// A sale against the raw writes of the same rows, in the same run on the same database:
// complete_sale of a 10-line cash cart on a shop of 50,000 items and 1,000,000 stock movements
// (encrypted, WAL, synchronous FULL), against one hand-written transaction that takes the
// receipt number and inserts the sale, its 10 lines, their 10 movements and the payment. The
// carts take the shop's best sellers, 250 items with 2,000 movements each, so the command's
// reads of an item's stock meet a long history. Sales are dated after the whole ledger, each a
// second after the one before, as a till selling today writes them; the two sides alternate,
// the first of each pair swapping sides, and each side sells its own carts. Prints min and
// median of each side and their ratios.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/sales/selling.hpp"
#include "app/setup.hpp"
#include "app/stock/stock.hpp"
#include "core/codes.hpp"
#include "core/dates.hpp"
#include "db/query.hpp"
#include "generated_shop.hpp"
#include "platform/random.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

constexpr size_t ITEMS = 50'000;
constexpr size_t MOVEMENTS = 1'000'000;
constexpr size_t BEST_SELLERS = 250;
constexpr size_t HISTORY = 2'000;  // movements of each best seller
constexpr size_t CART_LINES = 10;
constexpr size_t PAIRS = 300;
constexpr size_t WARM = 20;

struct Cart {
  app::NewSale sale;
  std::vector<size_t> items;  // the catalogue index of each line's item
};

// Cart k of a side: ten best sellers, priced as the catalogue has them; `side` keeps the two
// sides' ids and item picks apart.
Cart make_cart(bench::GeneratedShop& s, db::Conn& conn, size_t side, size_t k) {
  Cart c;
  c.sale.id = fmt::format("5a1e0000-0000-4000-8{:03}-{:012}", side, k);
  c.sale.method = core::PaymentMethod::Cash;
  for (size_t j = 0; j < CART_LINES; ++j) {
    const size_t i = (k * 37 + j * 23 + side * 11) % BEST_SELLERS;
    auto item = app::load_item(conn, s.item_ids()[i]);
    if (!item) throw std::runtime_error(item.error().message());
    c.sale.lines.push_back(
        app::CartLine{item->id, 1 + static_cast<int64_t>(j % 3), item->sell_price, false});
    c.items.push_back(i);
  }
  return c;
}

double sell(bench::GeneratedShop& s, const Cart& c) {
  auto t = Clock::now();
  auto view = app::complete_sale(s.till(), c.sale);
  if (!view) throw std::runtime_error(view.error().message());
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The floor: the rows a 10-line cash sale stores, written by hand in one transaction.
double raw(bench::GeneratedShop& s, const Cart& c) {
  auto t = Clock::now();
  auto g = s.shared().lock();
  auto& conn = g.conn();
  auto tx = db::WriteTx::begin(conn);
  const int64_t ms = s.till().clock().now_ms();
  const std::string at = core::now_iso(ms);
  auto prefix = conn.query_text(
      "SELECT d.receipt_prefix FROM device_local l JOIN devices d ON d.id = l.device_id");
  auto number = conn.query_int("SELECT next_receipt_no FROM device_local WHERE id = 1");
  bool ok = tx && prefix && *prefix && number && *number &&
            db::execute(conn, "UPDATE device_local SET next_receipt_no = next_receipt_no + 1 "
                              "WHERE id = 1");
  if (!ok) throw std::runtime_error("the raw transaction could not start");
  const std::string receipt_no = core::format_receipt_no(**prefix, **number);
  int64_t total = 0;
  for (const auto& l : c.sale.lines) total += l.qty * l.unit_price;
  ok = static_cast<bool>(db::execute(
      conn,
      "INSERT INTO sales (id, shop_id, receipt_no, customer_id, user_id, device_id, "
      "business_date, subtotal, discount, total, discount_approved_by, status, created_at, "
      "updated_at, updated_by, wholesale, wholesale_approved_by) VALUES (?1, ?2, ?3, NULL, ?4, "
      "?5, ?6, ?7, 0, ?7, NULL, 'completed', ?8, ?8, ?5, 0, NULL)",
      c.sale.id, s.shop_id(), receipt_no, s.owner_id(), s.device_id(), core::today_iso(ms), total,
      at));
  for (size_t j = 0; j < c.sale.lines.size(); ++j) {
    const auto& l = c.sale.lines[j];
    const size_t i = c.items[j];
    ok = ok &&
         db::execute(conn,
                     "INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, "
                     "name, qty, unit_price, unit_cost, line_total, created_at, "
                     "updated_at, updated_by, per) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                     "?8, 40000, ?9, ?10, ?10, ?11, 1)",
                     platform::new_uuid_v7(ms), s.shop_id(), c.sale.id, l.item_id, s.batch_ids()[i],
                     "Item", l.qty, l.unit_price, l.qty * l.unit_price, at, s.device_id());
    ok = ok && db::execute(conn,
                           "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, "
                           "qty, unit_cost, ref_id, user_id, device_id, created_at, updated_at, "
                           "updated_by) VALUES (?1, ?2, ?3, ?4, 'sale', ?5, 40000, ?6, ?7, ?8, "
                           "?9, ?9, ?8)",
                           platform::new_uuid_v7(ms), s.shop_id(), l.item_id, s.batch_ids()[i],
                           -l.qty, c.sale.id, s.owner_id(), s.device_id(), at);
  }
  ok = ok && db::execute(conn,
                         "INSERT INTO payments (id, shop_id, sale_id, customer_id, method, "
                         "amount, tendered, reverses_id, user_id, device_id, business_date, "
                         "created_at, updated_at, updated_by) VALUES (?1, ?2, ?3, NULL, 'cash', "
                         "?4, ?4, NULL, ?5, ?6, ?7, ?8, ?8, ?6)",
                         platform::new_uuid_v7(ms), s.shop_id(), c.sale.id, total, s.owner_id(),
                         s.device_id(), core::today_iso(ms), at);
  if (!ok || !tx->commit()) throw std::runtime_error("the raw transaction failed");
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
  double min = 0, median = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return Figures{ms.front(), ms[ms.size() / 2]};
}

}  // namespace

int main() {
  auto made = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{.items = ITEMS,
                                             .movements = MOVEMENTS,
                                             .long_history_items = BEST_SELLERS,
                                             .long_history = HISTORY,
                                             .barcode_every = 1,
                                             .categories = 20});
  fmt::print("generated in {:.1f} s: {} items, {} movements, {} items with {} each\n",
             std::chrono::duration<double>(Clock::now() - made).count(), ITEMS, MOVEMENTS,
             BEST_SELLERS, HISTORY);
  {
    auto g = shop.shared().lock();
    auto journal = g.conn().query_text("PRAGMA journal_mode");
    auto sync = g.conn().query_int("PRAGMA synchronous");
    fmt::print("database: journal_mode {}, synchronous {} (2 is FULL)\n",
               journal && *journal ? **journal : "?", sync && *sync ? **sync : -1);
  }

  const size_t rounds = WARM + PAIRS;
  std::vector<Cart> command_carts, raw_carts;
  {
    auto g = shop.shared().lock();
    for (size_t k = 0; k < rounds; ++k) {
      command_carts.push_back(make_cart(shop, g.conn(), 0, k));
      raw_carts.push_back(make_cart(shop, g.conn(), 1, k));
    }
  }

  // A day after the last ledger row, and a second on for every sale.
  int64_t now = static_cast<int64_t>(MOVEMENTS) + 86'400;
  shop.set_time(now);
  if (auto in = app::sign_in(shop.till(), shop.owner_id(), "1234"); !in)
    throw std::runtime_error(in.error().message());
  std::vector<double> command_ms, raw_ms;
  for (size_t k = 0; k < rounds; ++k) {
    const bool command_first = k % 2 == 0;
    double c = 0, r = 0;
    for (int side = 0; side < 2; ++side) {
      shop.set_time(++now);
      if ((side == 0) == command_first) {
        c = sell(shop, command_carts[k]);
      } else {
        r = raw(shop, raw_carts[k]);
      }
    }
    if (k < WARM) continue;
    command_ms.push_back(c);
    raw_ms.push_back(r);
  }
  const Figures c = figures(command_ms), r = figures(raw_ms);
  fmt::print("{} pairs after {} warm, sides alternating; 10-line carts of items with {} "
             "movements each\n",
             PAIRS, WARM, HISTORY);
  fmt::print("complete_sale:        min {:.2f} ms, median {:.2f} ms\n", c.min, c.median);
  fmt::print("raw transaction:      min {:.2f} ms, median {:.2f} ms\n", r.min, r.median);
  fmt::print("complete_sale / raw:  min {:.2f}x, median {:.2f}x (goal at most 1.5x)\n",
             c.min / r.min, c.median / r.median);
  return 0;
}
