// Items with their stock figures: loading, the view of one item, and the item list, read from
// the running figures that the schema's triggers keep with the movements (or, for checking them,
// from one pass over every movement).
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "app/settings.hpp"
#include "app/stock/detail/stock_rows.hpp"
#include "app/stock/stock.hpp"
#include "core/codes.hpp"
#include "core/dates.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;
using namespace stock_detail;

// ---- Items with their stock figures ----

Result<Item> load_item(db::Conn& conn, std::string_view item_id) {
  return db::query_found<Item>(conn, AppError::not_found("item"),
                               item_query(" WHERE id = ?1 AND deleted_at IS NULL"), item_id);
}

Result<std::vector<Item>> load_items(db::Conn& conn, std::string_view shop_id) {
  return db::query_all<Item>(
      conn, item_query(" WHERE shop_id = ?1 AND deleted_at IS NULL ORDER BY name COLLATE NOCASE"),
      shop_id);
}

namespace {

// The engine's NOCASE order: bytes compared with only A-Z folded, a text before the longer ones
// it begins (the comparison stops at a NUL byte, as the engine's does).
bool nocase_less(std::string_view a, std::string_view b) {
  auto fold = [](unsigned char c) -> int { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == 0) return y != 0 ? true : a.size() < b.size();
    if (fold(x) != fold(y)) return fold(x) < fold(y);
  }
  return a.size() < b.size();
}

// The shop's live items in load_items' order, sorted here rather than by the statement: the
// engine's sort carries every column of every row through its sorter, where this moves pointers.
// The scan gives rows in the order the statement's own sort starts from, and the sort is stable,
// so items whose names tie come out as load_items gives them.
std::vector<Item*> sort_by_name(std::vector<Item>& items) {
  std::vector<Item*> out;
  out.reserve(items.size());
  for (Item& i : items) out.push_back(&i);
  std::stable_sort(out.begin(), out.end(),
                   [](const Item* a, const Item* b) { return nocase_less(a->name, b->name); });
  return out;
}

bool is_expired(const BatchStock& b, std::string_view today) {
  if (!b.expiry_date) return false;
  auto d = core::days_between(*b.expiry_date, today);
  return d && *d < 0;
}

}  // namespace

Result<ItemView> build_item_view(const Item& item, std::optional<std::string> category,
                                 std::span<const CostLot> lots,
                                 const std::optional<CountFlagTimes>& flags, bool show_costs,
                                 const std::optional<ExpiryContext>& expiry) {
  return build_item_view(item, std::move(category), ledger_figures(lots), flags, show_costs,
                         expiry);
}

Result<ItemView> build_item_view(Item item, std::optional<std::string> category,
                                 const LedgerFigures& figures,
                                 const std::optional<CountFlagTimes>& flags, bool show_costs,
                                 const std::optional<ExpiryContext>& expiry) {
  ItemView v;
  v.id = std::move(item.id);
  v.name = std::move(item.name);
  v.category_id = std::move(item.category_id);
  v.category = std::move(category);
  v.generic_name = std::move(item.generic_name);
  v.strength = std::move(item.strength);
  v.form = std::move(item.form);
  v.barcode = std::move(item.barcode);
  v.base_unit = std::move(item.base_unit);
  v.pack_unit = std::move(item.pack_unit);
  v.pack_size = item.pack_size;
  v.sell_price = item.sell_price;
  v.pack_price = item.pack_price;
  v.wholesale_price = item.wholesale_price;
  v.reorder_level = item.reorder_level;
  v.rx_only = item.rx_only;
  v.active = item.active;

  if (!figures.on_hand) return fail(core::quantity_too_large());
  v.on_hand = *figures.on_hand;
  if (!figures.avg_cost) return fail(core::amount_too_large());
  const std::optional<int64_t>& avg = figures.avg_cost;

  int64_t value = 0;
  int64_t avg_cost = *avg;
  if (!expiry) {
    v.sellable = v.on_hand;
    if (v.on_hand >= 1) {
      auto val = value_at_cost(v.on_hand, *avg);
      if (!val) return fail(val.error());
      value = *val;
    }
  } else {
    auto lots_of_batches = batch_cost_lots(expiry->batches, *avg);
    for (size_t i = 0; i < expiry->batches.size(); ++i) {
      const BatchStock& b = expiry->batches[i];
      if (b.qty <= 0) continue;
      bool expired = is_expired(b, expiry->today);
      auto& bucket = expired ? v.expired_qty : v.sellable;
      auto sum = add_qty(bucket, b.qty);
      if (!sum) return fail(sum.error());
      bucket = *sum;
      if (b.expiry_date && (!v.next_expiry || *b.expiry_date < *v.next_expiry))
        v.next_expiry = b.expiry_date;
      auto term = value_at_cost(b.qty, lots_of_batches[i].unit_cost);
      if (!term) return fail(term.error());
      auto total = core::money_add(value, *term);
      if (!total) return fail(total.error());
      value = *total;
    }
    v.expiry_state = ExpiryState::Ok;
    if (v.next_expiry) {
      if (auto d = core::days_between(*v.next_expiry, expiry->today)) {
        if (*d < 0)
          v.expiry_state = ExpiryState::Expired;
        else if (*d <= expiry->alert_days)
          v.expiry_state = ExpiryState::Expiring;
      }
    }
    if (v.on_hand > 0) {
      auto a = fit_amount(core::div_round(static_cast<__int128>(value) * 100, v.on_hand));
      if (!a) return fail(a.error());
      avg_cost = *a;
    }
  }
  v.low = v.reorder_level > 0 && v.sellable <= v.reorder_level;
  v.needs_count = flags && flags->last_flag_at &&
                  (!flags->last_count_at || *flags->last_count_at < *flags->last_flag_at);
  if (show_costs) {
    v.cost_price = item.cost_price;
    v.avg_cost = avg_cost;
    v.stock_value = value;
  }
  return v;
}

namespace {

// One item's share of the shop's ledger pass.
struct ItemLedger {
  std::vector<CostLot> lots;
  std::optional<std::string> last_count_at;
};

// What the item list needs of one item's ledger.
struct ItemStock {
  LedgerFigures figures;
  std::optional<std::string> last_count_at;
};
using ShopStock = std::unordered_map<std::string, ItemStock>;

// Every movement of the shop read once, streamed into each item's cost entries and latest count;
// the rows come grouped by item, so the map is looked up once per item, not once per row.
Result<std::unordered_map<std::string, ItemLedger>> shop_ledger_pass(db::Conn& conn,
                                                                     std::string_view shop_id) {
  auto st = conn.prepare(LEDGER_PASS_QUERY);
  if (!st) return fail(st.error());
  st->bind_all(shop_id);
  std::unordered_map<std::string, ItemLedger> out;
  ItemLedger* current = nullptr;
  std::string current_id;
  for (;;) {
    auto row = db::next_row<LedgerPassRow>(*st);
    if (!row) return fail(row.error());
    if (!*row) return out;
    LedgerPassRow& r = **row;
    if (!current || r.item_id != current_id) {
      current_id = std::move(r.item_id);
      current = &out[current_id];
    }
    current->lots.push_back(CostLot{r.qty, r.unit_cost, r.kind});
    if (r.count_at && (!current->last_count_at || *current->last_count_at < *r.count_at))
      current->last_count_at = std::move(r.count_at);
  }
}

Result<ShopStock> stock_from_ledger(db::Conn& conn, std::string_view shop_id) {
  auto ledger = shop_ledger_pass(conn, shop_id);
  if (!ledger) return fail(ledger.error());
  ShopStock out;
  out.reserve(ledger->size());
  for (auto& [id, l] : *ledger)
    out.emplace(id, ItemStock{ledger_figures(l.lots), std::move(l.last_count_at)});
  return out;
}

Result<ShopStock> kept_stock(db::Conn& conn, std::string_view shop_id) {
  auto st = conn.prepare("SELECT item_id, on_hand, avg_cost, last_count_at FROM item_stock "
                         "WHERE shop_id = ?1");
  if (!st) return fail(st.error());
  st->bind_all(shop_id);
  ShopStock out;
  for (;;) {
    auto row = db::next_row<KeptStockRow>(*st);
    if (!row) return fail(row.error());
    if (!*row) return out;
    KeptStockRow& r = **row;
    out.emplace(std::move(r.item_id),
                ItemStock{LedgerFigures{r.on_hand, r.avg_cost}, std::move(r.last_count_at)});
  }
}

using StockSource = Result<ShopStock> (*)(db::Conn&, std::string_view);

// The list_items pass, under a lock the caller holds.
Result<std::vector<ItemView>> item_views_locked(db::Conn& conn, const Session& session,
                                                std::string_view today, StockSource source) {
  auto settings = load_shop_settings(conn, session.shop_id);
  if (!settings) return fail(settings.error());
  auto categories = db::query_all<IdText>(
      conn, "SELECT id, name FROM categories WHERE shop_id = ?1 AND deleted_at IS NULL",
      session.shop_id);
  if (!categories) return fail(categories.error());
  std::unordered_map<std::string, std::string> category_names;
  for (auto& c : *categories) category_names.emplace(std::move(c.id), std::move(c.text));
  auto ledger = source(conn, session.shop_id);
  if (!ledger) return fail(ledger.error());
  auto flag_rows = db::query_all<IdText>(conn,
                                         "SELECT item_id, max(created_at) FROM count_flags WHERE "
                                         "shop_id = ?1 AND deleted_at IS NULL GROUP BY item_id",
                                         session.shop_id);
  if (!flag_rows) return fail(flag_rows.error());
  std::unordered_map<std::string, std::string> last_flags;
  for (auto& f : *flag_rows) last_flags.emplace(std::move(f.id), std::move(f.text));
  std::map<std::string, std::vector<BatchStock>> batches;
  if (settings->pharmacy_mode) {
    auto b = batch_balances(conn, session.shop_id);
    if (!b) return fail(b.error());
    batches = std::move(*b);
  }
  auto photos = db::query_all<IdText>(conn,
                                      "SELECT id, updated_at FROM item_photos WHERE shop_id = ?1 "
                                      "AND photo IS NOT NULL AND deleted_at IS NULL",
                                      session.shop_id);
  if (!photos) return fail(photos.error());
  std::unordered_map<std::string, std::string> photo_versions;
  for (auto& p : *photos) photo_versions.emplace(std::move(p.id), std::move(p.text));
  auto items = db::query_all<Item>(conn, item_query(" WHERE shop_id = ?1 AND deleted_at IS NULL"),
                                   session.shop_id);
  if (!items) return fail(items.error());

  bool show_costs = session.role == Role::Owner;
  const std::vector<BatchStock> no_batches;
  std::vector<ItemView> out;
  out.reserve(items->size());
  for (Item* each : sort_by_name(*items)) {
    Item& item = *each;
    std::optional<std::string> category;
    if (item.category_id) {
      if (auto it = category_names.find(*item.category_id); it != category_names.end())
        category = it->second;
    }
    auto lots = ledger->find(item.id);
    std::optional<CountFlagTimes> flag_times;
    if (auto f = last_flags.find(item.id); f != last_flags.end()) {
      flag_times = CountFlagTimes{f->second, std::nullopt};
      if (lots != ledger->end()) flag_times->last_count_at = lots->second.last_count_at;
    }
    std::optional<ExpiryContext> expiry;
    if (settings->pharmacy_mode) {
      auto b = batches.find(item.id);
      expiry = ExpiryContext{b != batches.end() ? std::span<const BatchStock>(b->second)
                                                : std::span<const BatchStock>(no_batches),
                             today, static_cast<int64_t>(settings->expiry_alert_days)};
    }
    const LedgerFigures figures = lots != ledger->end() ? lots->second.figures : LedgerFigures{};
    auto view = build_item_view(std::move(item), std::move(category), figures, flag_times,
                                show_costs, expiry);
    if (!view) return fail(view.error());
    if (auto p = photo_versions.find(view->id); p != photo_versions.end()) view->photo = p->second;
    out.push_back(std::move(*view));
  }
  return out;
}

}  // namespace

Result<std::vector<ItemView>> list_items(App& app) {
  auto session = authorize(app, Action::ViewStock, app.clock().now_unix());
  if (!session) return fail(session.error());
  std::string today = app.clock().today_iso();
  auto g = app.shared().lock();
  return item_views_locked(g.conn(), *session, today, kept_stock);
}

Result<std::vector<ItemView>> list_items_from_ledger(App& app) {
  auto session = authorize(app, Action::ViewStock, app.clock().now_unix());
  if (!session) return fail(session.error());
  std::string today = app.clock().today_iso();
  auto g = app.shared().lock();
  return item_views_locked(g.conn(), *session, today, stock_from_ledger);
}

}  // namespace vantolo::app

namespace vantolo::app::stock_detail {

Result<std::vector<ItemView>> item_views_locked(db::Conn& conn, const Session& session,
                                                std::string_view today) {
  return app::item_views_locked(conn, session, today, kept_stock);
}

}  // namespace vantolo::app::stock_detail

#undef REVIEWED_COST
