// The date-range report: the request's checks, the range's sums (stored figures of closed
// days and months added to a scan of the rest), the lists made from them, and the plain
// queries on suppliers and prescriptions.
#include "app/money/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "app/app.hpp"
#include "app/money/report_figures.hpp"
#include "app/people/session.hpp"
#include "app/rows.hpp"
#include "app/settings.hpp"
#include "app/stock/detail/stock_rows.hpp"
#include "core/dates.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

namespace {

struct PrescriptionRow {
  PrescriptionEntry entry;
  std::string status;
  std::optional<std::string> items;
};

}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::PrescriptionRow> {
  using T = vantolo::app::PrescriptionRow;
  using E = vantolo::app::PrescriptionEntry;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{
        column("s.business_date", &T::entry, &E::business_date),
        column("s.receipt_no", &T::entry, &E::receipt_no),
        column("p.patient", &T::entry, &E::patient),
        column("p.prescriber", &T::entry, &E::prescriber),
        column("p.reference", &T::entry, &E::reference), column("s.status", &T::status),
        // The prescription-only items of the sale, "name x qty" in base units. Which items
        // are prescription-only is read once, from their own small index, rather than from
        // each line's item row.
        column("(SELECT group_concat(name || ' x ' || q, ', ') FROM (SELECT i.name AS name, "
               "SUM(i.qty * i.per) AS q FROM sale_items i WHERE i.sale_id = s.id AND i.item_id "
               "IN (SELECT id FROM items INDEXED BY items_prescription_only WHERE rx_only = 1) "
               "GROUP BY i.item_id, i.name))",
               &T::items)};
  }
};

namespace vantolo::app {

namespace {

constexpr std::string_view kPrescriptionColumns = db::select_list<PrescriptionRow>;
constexpr std::string_view kSpace = " ";

Result<int64_t> owed_to_suppliers(db::Conn& conn, std::string_view shop_id) {
  const auto owed = VANTOLO_TRY(db::query_one<int64_t>(
      conn,
      "SELECT COALESCE(SUM(CASE WHEN kind = 'bill' THEN amount ELSE -amount END), 0) FROM "
      "supplier_entries WHERE shop_id = ?1 AND deleted_at IS NULL",
      shop_id));
  return owed.value_or(0);
}

std::vector<ItemSales> best_sellers(std::vector<ItemSales> sums) {
  // Most sales first, equal sales by name, equal names in the order first sold; only the first
  // rows are kept, so only they are put in order.
  std::vector<size_t> order(sums.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t keep = std::min(order.size(), REPORT_LIST_ROWS);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](size_t a, size_t b) {
                      if (sums[a].sales != sums[b].sales) return sums[a].sales > sums[b].sales;
                      if (sums[a].name != sums[b].name) return sums[a].name < sums[b].name;
                      return a < b;
                    });
  std::vector<ItemSales> rows;
  rows.reserve(keep);
  for (size_t i = 0; i < keep; ++i) rows.push_back(std::move(sums[order[i]]));
  return rows;
}

// A text key looked up as a view, so finding a key copies nothing.
struct ReportTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The stock parts (slow movers, stock by category, stock value) of the shop's active items,
// handed over one at a time in any order. Each item's place in the item list's order is found
// from its name and id, so the parts come out as a walk of the list in its order makes them,
// and only what the parts keep is copied.
class StockParts {
 public:
  StockParts(const FirstSeenRows<ItemSales>& sold,
             const std::unordered_map<std::string, std::string>& category_names)
      : sold_(sold) {
    for (const ItemSales& row : sold.rows()) least_sold_ = std::min(least_sold_, row.qty);
    no_category_ = slot_named("No category");
    for (const auto& [id, name] : category_names) slot_of_id_.emplace(id, slot_named(name));
  }

  void add(std::string_view id, std::string_view name, std::optional<std::string_view> category_id,
           int64_t on_hand, int64_t value, ReportTally& t) {
    size_t at = no_category_;
    if (category_id)
      if (auto it = slot_of_id_.find(*category_id); it != slot_of_id_.end()) at = it->second;
    CategorySlot& slot = slots_[at];
    if (slot.items == 0 || stock_detail::in_list_order(name, id, slot.first_name, slot.first_id)) {
      slot.first_name.assign(name);
      slot.first_id.assign(id);
    }
    slot.items += 1;
    t.add(slot.value, value);
    t.add(value_, value);
    if (on_hand >= 1) consider_slow_mover(id, name, on_hand, value);
  }

  int64_t value() const { return value_; }
  std::vector<SlowMover> take_slow_movers() { return std::move(slow_); }

  // Largest value first; equal values in the order of each category's first item in the list.
  std::vector<CategoryStock> by_category() const {
    std::vector<const CategorySlot*> used;
    for (const CategorySlot& s : slots_)
      if (s.items > 0) used.push_back(&s);
    std::ranges::sort(used, [](const CategorySlot* a, const CategorySlot* b) {
      if (a->value != b->value) return a->value > b->value;
      return stock_detail::in_list_order(a->first_name, a->first_id, b->first_name, b->first_id);
    });
    std::vector<CategoryStock> rows;
    rows.reserve(used.size());
    for (const CategorySlot* s : used) rows.push_back(CategoryStock{s->name, s->items, s->value});
    return rows;
  }

 private:
  // Categories that share a name share a row; items without a live category share one too.
  struct CategorySlot {
    std::string name;
    int64_t items = 0;
    int64_t value = 0;
    std::string first_name, first_id;  // the row's first item in the list's order
  };

  size_t slot_named(const std::string& name) {
    auto [it, made] = slot_of_name_.emplace(name, slots_.size());
    if (made) slots_.push_back(CategorySlot{name, 0, 0, {}, {}});
    return it->second;
  }

  // Least sold first, then the most stock value, then the list's order; only the first rows are
  // kept, in order, and an item joins them only when it comes before the last of them.
  void consider_slow_mover(std::string_view id, std::string_view name, int64_t on_hand,
                           int64_t value) {
    auto comes_before = [&](int64_t qty_sold, const SlowMover& m) {
      if (qty_sold != m.qty_sold) return qty_sold < m.qty_sold;
      if (value != m.stock_value) return value > m.stock_value;
      return stock_detail::in_list_order(name, id, m.name, m.item_id);
    };
    // The kept rows are in order, so an item that does not come before the last of a full list
    // comes before none of them: most items of a short range are turned away by that one test.
    // Selling less only moves an item up, so an item that would not get in even had it sold the
    // least of any item is turned away before its sales are looked up.
    const bool full = slow_.size() >= REPORT_LIST_ROWS;
    if (full && !comes_before(least_sold_, slow_.back())) return;
    const ItemSales* sold = sold_.find(id);
    const int64_t qty_sold = sold ? sold->qty : 0;
    auto before = [&](const SlowMover& m) { return comes_before(qty_sold, m); };
    if (full && !before(slow_.back())) return;
    auto at = std::ranges::find_if(slow_, before);
    if (at == slow_.end() && full) return;
    slow_.insert(at, SlowMover{std::string(id), std::string(name), on_hand, qty_sold, value});
    if (slow_.size() > REPORT_LIST_ROWS) slow_.pop_back();
  }

  const FirstSeenRows<ItemSales>& sold_;
  std::vector<CategorySlot> slots_;
  std::unordered_map<std::string, size_t> slot_of_name_;
  std::unordered_map<std::string, size_t, ReportTextHash, std::equal_to<>> slot_of_id_;
  size_t no_category_ = 0;
  int64_t value_ = 0;
  int64_t least_sold_ = 0;  // the least any item sold in the range; an item not sold sold 0
  std::vector<SlowMover> slow_;
};

// Steps `st` on, failing should its first column not rise: the walks below meet their rows by
// the bytes of their ids, as `<` on texts orders them, and the engine gives that order.
Result<bool> step_in_id_order(db::Stmt& st, std::string& last_id) {
  if (!VANTOLO_TRY(st.step())) return false;
  const auto id = VANTOLO_TRY(db::col_text_view(st, 0));
  if (!last_id.empty() && !(last_id < id)) return fail(AppError::internal());
  last_id.assign(id);
  return true;
}

// The stock parts from the running figures kept beside the ledger: what the item list shows of a
// shop's stock to its owner, with the list's refusals (any live item whose figures left 64 bits
// refuses, active or not; the first such item in the list's order says why), without building
// each item's view. The live items and the figures are walked side by side, both in item id
// order from indexes holding every column read, so each item meets its figures as both walks
// go on, with no lookup and nothing held for the walk.
core::Status add_kept_stock(db::Conn& conn, std::string_view shop_id, StockParts& parts,
                            ReportTally& t) {
  auto items = VANTOLO_TRY(
      conn.prepare("SELECT i.id, i.name, i.category_id, i.active FROM items i INDEXED BY "
                   "items_figures_order WHERE i.shop_id = ?1 AND i.deleted_at IS NULL ORDER BY "
                   "i.id"));
  items.bind_all(shop_id);
  auto figures = VANTOLO_TRY(conn.prepare(
      "SELECT item_id, on_hand, avg_cost FROM item_stock WHERE shop_id = ?1 ORDER BY item_id"));
  figures.bind_all(shop_id);
  std::string last_item, last_figures;
  bool more_figures = VANTOLO_TRY(step_in_id_order(figures, last_figures));

  struct Refusal {
    std::string name, id;
    core::AppError why;
  };
  std::optional<Refusal> refusal;
  auto refuse = [&](std::string_view name, std::string_view id, core::AppError why) {
    if (!refusal || stock_detail::in_list_order(name, id, refusal->name, refusal->id))
      refusal = Refusal{std::string(name), std::string(id), std::move(why)};
  };

  while (VANTOLO_TRY(step_in_id_order(items, last_item))) {
    const auto id = VANTOLO_TRY(db::col_text_view(items, 0));
    const auto name = VANTOLO_TRY(db::col_text_view(items, 1));
    while (more_figures && last_figures < id)
      more_figures = VANTOLO_TRY(step_in_id_order(figures, last_figures));
    // No figures: the item has no live movement, and holds nothing.
    int64_t on_hand = 0, value = 0;
    if (more_figures && last_figures == id) {
      const auto kept_on_hand = VANTOLO_TRY(db::col_opt_int(figures, 1));
      const auto avg_cost = VANTOLO_TRY(db::col_opt_int(figures, 2));
      if (!kept_on_hand) {
        refuse(name, id, core::quantity_too_large());
        continue;
      }
      if (!avg_cost) {
        refuse(name, id, core::amount_too_large());
        continue;
      }
      on_hand = *kept_on_hand;
      if (on_hand >= 1) {
        const __int128 v = core::div_round(static_cast<__int128>(on_hand) * *avg_cost, 100);
        if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) {
          refuse(name, id, core::amount_too_large());
          continue;
        }
        value = static_cast<int64_t>(v);
      }
    }
    if (refusal || !VANTOLO_TRY(db::col_bool(items, 3))) continue;
    std::optional<std::string_view> category;
    if (items.column_type(2) != db::Stmt::Type::Null)
      category = VANTOLO_TRY(db::col_text_view(items, 2));
    parts.add(id, name, category, on_hand, value, t);
  }
  if (refusal) return fail(std::move(refusal->why));
  return {};
}

// The names of the shop's live categories by id: all that the stock parts need of them.
Result<std::unordered_map<std::string, std::string>> live_category_names(db::Conn& conn,
                                                                         std::string_view shop_id) {
  auto st = VANTOLO_TRY(
      conn.prepare("SELECT id, name FROM categories WHERE shop_id = ?1 AND deleted_at IS NULL"));
  st.bind_all(shop_id);
  std::unordered_map<std::string, std::string> names;
  for (;;) {
    if (!VANTOLO_TRY(st.step())) return names;
    auto id = VANTOLO_TRY(db::col_text(st, 0));
    names.emplace(std::move(id), VANTOLO_TRY(db::col_text(st, 1)));
  }
}
}  // namespace

// ---- Queries shared with other commands ----

Result<std::vector<PrescriptionEntry>> prescriptions_register(db::Conn& conn,
                                                              std::string_view shop_id,
                                                              std::string_view from,
                                                              std::string_view to) {
  // Each register row reads its sale. A short range finds its few prescriptions through the
  // sales of its dates; a long one reads every prescription and looks up each one's sale, rather
  // than probing for a prescription behind each of a year's sales. Either way, oldest sale first
  // (by id where two were made in the same millisecond, so both ways agree).
  static constexpr std::string_view SELECT =
      detail::Join<detail::kSelect, kPrescriptionColumns, kSpace>::value;
  static const std::string by_prescription =
      std::string(SELECT) +
      "FROM prescriptions p JOIN sales s ON s.id = p.sale_id WHERE p.shop_id = ?1 AND "
      "s.business_date BETWEEN ?2 AND ?3 AND p.deleted_at IS NULL ORDER BY s.created_at, s.id";
  static const std::string by_sale =
      std::string(SELECT) +
      "FROM sales s CROSS JOIN prescriptions p ON p.sale_id = s.id WHERE s.shop_id = ?1 AND "
      "s.business_date BETWEEN ?2 AND ?3 AND p.shop_id = ?1 AND p.deleted_at IS NULL ORDER BY "
      "s.created_at, s.id";
  auto first = core::day_number(from);
  auto last = core::day_number(to);
  const bool short_range = first && last && *last - *first < REPORT_MONTHLY_FROM;
  auto rows = VANTOLO_TRY(db::query_all<PrescriptionRow>(
      conn, short_range ? by_sale : by_prescription, shop_id, from, to));
  std::vector<PrescriptionEntry> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    r.entry.voided = r.status == "voided";
    r.entry.items = r.items.value_or("");
    out.push_back(std::move(r.entry));
  }
  return out;
}

// ---- The builder ----

Result<Report> build_report(db::Conn& conn, const ReportInputs& in) {
  Report out;
  out.shop_name = VANTOLO_TRY(db::query_found<std::string>(
      conn, db::no_row_error(), "SELECT name FROM shops WHERE id = ?1", in.shop_id));

  PeriodFigures f =
      VANTOLO_TRY(range_figures(conn, in.shop_id, in.from, in.to, in.use_stored_figures));
  ReportTally& t = f.tally;
  ReportTotals& totals = out.totals;
  totals.sales = f.sales;
  totals.profit = f.profit;
  totals.discounts = f.discounts;
  totals.count = f.count;
  totals.voids = f.voids;
  totals.cash = f.cash;
  totals.mobile_money = f.mobile_money;
  totals.credit = f.credit;
  totals.supplier_paid = f.supplier_paid;
  totals.returns = f.returns;

  std::map<std::string, SeriesRow> series;  // ordered by period, byte order
  for (const auto& [date, day] : f.by_date) {
    std::string key = date.substr(0, in.period_key_length);
    SeriesRow& row = series[key];
    row.period = key;
    t.add(row.sales, day.sales);
    t.add(row.profit, day.profit);
    t.add(row.count, day.count);
  }
  for (auto& [period, row] : series) out.series.push_back(std::move(row));

  // Items sold first, in the order they were first sold; items only returned after them.
  FirstSeenRows<ItemSales> items;
  for (ItemFigure& i : f.sold.take()) {
    ItemSales& row = items.at(i.item_id, [&] { return ItemSales{i.item_id, std::move(i.name)}; });
    t.add(row.qty, i.qty);
    t.add(row.sales, i.sales);
    t.add(row.profit, i.profit);
  }
  for (ItemFigure& i : f.returned.take()) {
    ItemSales& row = items.at(i.item_id, [&] { return ItemSales{i.item_id, std::move(i.name)}; });
    t.sub(row.qty, i.qty);
    t.sub(row.sales, i.sales);
    t.sub(row.profit, i.profit);
  }

  // Largest first; equal sums by category, so the order does not hang on the engine's.
  for (const auto& [category, amount] : f.expenses)
    if (amount != 0) out.expenses_by_category.push_back(ExpenseTotal{category, amount});
  std::ranges::stable_sort(out.expenses_by_category, std::ranges::greater{}, &ExpenseTotal::amount);
  for (const ExpenseTotal& e : out.expenses_by_category) t.add(totals.expenses, e.amount);

  // Sellers who share a name share a row, made where the first of them first sold.
  FirstSeenRows<CashierTotal> cashiers;
  for (const CashierFigure& c : f.cashiers.rows()) {
    auto name = VANTOLO_TRY(db::query_found<std::string>(
        conn, AppError::internal(), "SELECT name FROM users WHERE id = ?1", c.user_id));
    CashierTotal& row = cashiers.at(name, [&] { return CashierTotal{name, 0, 0}; });
    row.count += c.count;
    t.add(row.sales, c.sales);
  }

  const auto categories = VANTOLO_TRY(live_category_names(conn, in.shop_id));
  StockParts stock(items, categories);
  if (in.items) {
    for (const ItemView& v : *in.items)
      if (v.active) stock.add(v.id, v.name, v.category_id, v.on_hand, v.stock_value.value_or(0), t);
  } else {
    VANTOLO_TRY(add_kept_stock(conn, in.shop_id, stock, t));
  }
  out.slow_movers = stock.take_slow_movers();
  out.best_sellers = best_sellers(items.take());

  totals.net_profit = t.diff(totals.profit, totals.expenses);
  out.stock_by_category = stock.by_category();

  auto debtors = VANTOLO_TRY(customer_rows(conn, in.shop_id));
  for (const CustomerRow& c : debtors) {
    if (out.debtors.size() == REPORT_LIST_ROWS) break;
    if (c.balance > 0) out.debtors.push_back(Debtor{c.name, c.phone, c.balance});
  }

  out.cashiers = cashiers.take();
  std::stable_sort(out.cashiers.begin(), out.cashiers.end(),
                   [](const CashierTotal& a, const CashierTotal& b) { return a.sales > b.sales; });
  out.stock_value = stock.value();
  VANTOLO_TRY(t.status());

  out.credit_outstanding = VANTOLO_TRY(credit_outstanding_total(conn, in.shop_id));
  out.owed_to_suppliers = VANTOLO_TRY(owed_to_suppliers(conn, in.shop_id));
  out.prescriptions = VANTOLO_TRY(prescriptions_register(conn, in.shop_id, in.from, in.to));

  out.from = std::string(in.from);
  out.to = std::string(in.to);
  out.group = std::string(in.group);
  return out;
}

// ---- The command ----

Result<Report> report(App& app, const ReportRequest& request) {
  // Who may see the figures is settled before anything about the dates is said.
  const auto session = VANTOLO_TRY(authorize(app, Action::ViewReports, app.clock().now_unix()));
  auto from = core::day_number(request.from);
  auto to = core::day_number(request.to);
  if (!from || !to) return fail(core::invalid_input("choose the dates for the report"));
  if (*to < *from) return fail(core::invalid_input("the report's end is before its start"));
  const int64_t between = *to - *from;
  if (between > REPORT_MAX_DAYS_BETWEEN)
    return fail(core::invalid_input("choose ten years at most"));
  const bool daily = between < REPORT_MONTHLY_FROM;

  // The item list's figures are read in the report's own snapshot, the rest of the report's
  // figures beside them. A year's report reads for a while: it reads beside the writer, so no
  // till waits to sell.
  VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  const std::string today = app.clock().today_iso();
  return app.shared().read([&](db::Conn& conn) -> Result<Report> {
    ReportInputs in{session.shop_id,  request.from, request.to,
                    daily ? 10u : 7u, nullptr,      daily ? "day" : "month"};
    // The kept figures answer what the owner's item list shows in shop mode; a pharmacy values
    // each batch at its own cost, and someone else's list shows no costs: those lists are built
    // as the item list builds them.
    const auto settings = VANTOLO_TRY(load_shop_settings(conn, session.shop_id));
    std::vector<ItemView> views;
    if (settings.pharmacy_mode || session.role != Role::Owner) {
      views = VANTOLO_TRY(stock_detail::item_views_locked(conn, session, today));
      in.items = &views;
    }
    return build_report(conn, in);
  });
}

Result<ReportRequest> parse_report_args(const nlohmann::json& args) {
  auto refuse = [](const std::string& why) {
    return fail(core::invalid_input(fmt::format("the request wasn't understood: {}", why)));
  };
  const nlohmann::json* request = nullptr;
  if (args.is_object()) {
    auto it = args.find("request");
    if (it == args.end()) return refuse(core::missing_field_text("request"));
    request = &*it;
  } else if (args.is_array()) {
    if (args.size() != 1) return refuse(core::invalid_length_text(args.size(), "1 element"));
    request = &args[0];
  } else {
    return refuse(core::invalid_type_text(args, "struct ReportArgs"));
  }
  auto r = core::read_json<ReportRequest>(*request);
  if (!r) return refuse(r.error());
  return std::move(*r);
}

Result<nlohmann::json> report_to_json(const Result<Report>& r) {
  const Report& report = VANTOLO_TRY(r);
  return core::sorted(core::write_json(report));
}

}  // namespace vantolo::app
