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

// One item's running figures as kept beside the ledger; none where a figure left 64 bits.
struct KeptFigures {
  std::optional<int64_t> on_hand;
  std::optional<int64_t> avg_cost;
};

// What the report's stock parts need of one live item: the item list's figures without its view.
struct KeptItemStock {
  std::string id;
  std::string name;
  std::optional<std::string> category_id;
  bool active = true;
  const KeptFigures* kept = nullptr;  // none: the item has no live movement, and holds nothing
};

}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::KeptItemStock> {
  using T = vantolo::app::KeptItemStock;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("i.id", &T::id), column("i.name", &T::name),
                      column("i.category_id", &T::category_id), column("i.active", &T::active)};
  }
};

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
        // The prescription-only items of the sale, "name x qty" in base units.
        column("(SELECT group_concat(name || ' x ' || q, ', ') FROM (SELECT i.name AS name, "
               "SUM(i.qty * i.per) AS q FROM sale_items i JOIN items it ON it.id = i.item_id "
               "WHERE i.sale_id = s.id AND it.rx_only = 1 GROUP BY i.item_id, i.name))",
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

// One active item as the stock parts count it, in the item list's order.
struct StockRow {
  std::string id;
  std::string name;
  std::optional<std::string> category_id;
  int64_t on_hand = 0;
  int64_t stock_value = 0;
};

std::vector<StockRow> stock_rows_of(const std::vector<ItemView>& views) {
  std::vector<StockRow> rows;
  for (const ItemView& v : views)
    if (v.active)
      rows.push_back(StockRow{v.id, v.name, v.category_id, v.on_hand, v.stock_value.value_or(0)});
  return rows;
}

// Every item's kept running figures in item id order, so one item's are found by halving. The
// engine orders ids by their bytes, as `<` on strings does.
struct KeptFiguresById {
  std::vector<std::string> ids;
  std::vector<KeptFigures> figures;

  const KeptFigures* find(std::string_view id) const {
    auto it = std::lower_bound(ids.begin(), ids.end(), id,
                               [](const std::string& a, std::string_view b) { return a < b; });
    if (it == ids.end() || *it != id) return nullptr;
    return &figures[static_cast<size_t>(it - ids.begin())];
  }
};

Result<KeptFiguresById> kept_figures_by_id(db::Conn& conn, std::string_view shop_id) {
  KeptFiguresById out;
  auto st = VANTOLO_TRY(conn.prepare(
      "SELECT item_id, on_hand, avg_cost FROM item_stock WHERE shop_id = ?1 ORDER BY item_id"));
  st.bind_all(shop_id);
  for (;;) {
    if (!VANTOLO_TRY(st.step())) break;
    out.ids.push_back(VANTOLO_TRY(db::col_text(st, 0)));
    KeptFigures k;
    k.on_hand = VANTOLO_TRY(db::col_opt_int(st, 1));
    k.avg_cost = VANTOLO_TRY(db::col_opt_int(st, 2));
    out.figures.push_back(k);
  }
  return out;
}

// The same rows from the running figures kept beside the ledger: what the item list shows of a
// shop's stock to its owner, with the list's refusals (any live item whose figures left 64 bits
// refuses, active or not), without building each item's view. The items come from their index
// in the list's order, each checked against the one before it (and put in order here should the
// engine's order ever differ); their figures are read in a second plain pass and matched here:
// the engine would look up each item's figures one by one, several times slower.
Result<std::vector<StockRow>> kept_stock_rows(db::Conn& conn, std::string_view shop_id) {
  static constexpr std::string_view kColumns = db::select_list<KeptItemStock>;
  static const std::string sql =
      std::string(detail::Join<detail::kSelect, kColumns, kSpace>::value) +
      "FROM items i INDEXED BY items_list_order WHERE i.shop_id = ?1 AND i.deleted_at IS NULL "
      "ORDER BY i.name COLLATE NOCASE, i.id";
  const auto kept = VANTOLO_TRY(kept_figures_by_id(conn, shop_id));
  std::vector<KeptItemStock> items;
  items.reserve(kept.ids.size());
  bool in_order = true;
  {
    auto st = VANTOLO_TRY(conn.prepare(sql));
    st.bind_all(shop_id);
    for (;;) {
      auto row = VANTOLO_TRY(db::next_row<KeptItemStock>(st));
      if (!row) break;
      row->kept = kept.find(row->id);
      if (in_order && !items.empty() &&
          !stock_detail::in_list_order(items.back().name, items.back().id, row->name, row->id))
        in_order = false;
      items.push_back(std::move(*row));
    }
  }
  // The item list's order.
  std::vector<KeptItemStock*> order;
  order.reserve(items.size());
  for (KeptItemStock& k : items) order.push_back(&k);
  if (!in_order)
    std::sort(order.begin(), order.end(), [](const KeptItemStock* a, const KeptItemStock* b) {
      return stock_detail::in_list_order(a->name, a->id, b->name, b->id);
    });

  std::vector<StockRow> rows;
  rows.reserve(order.size());
  for (KeptItemStock* k : order) {
    if (k->kept && !k->kept->on_hand) return fail(core::quantity_too_large());
    if (k->kept && !k->kept->avg_cost) return fail(core::amount_too_large());
    const int64_t on_hand = k->kept ? *k->kept->on_hand : 0;
    int64_t value = 0;
    if (on_hand >= 1) {
      const __int128 v = core::div_round(static_cast<__int128>(on_hand) * *k->kept->avg_cost, 100);
      if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min())
        return fail(core::amount_too_large());
      value = static_cast<int64_t>(v);
    }
    if (k->active)
      rows.push_back(StockRow{std::move(k->id), std::move(k->name), std::move(k->category_id),
                              on_hand, value});
  }
  return rows;
}

std::vector<SlowMover> slow_movers(const std::vector<StockRow>& items,
                                   const FirstSeenRows<ItemSales>& sums) {
  // Least sold first, then the most stock value; equal ones keep the list's order. Only the
  // first rows are kept, so only they are put in order.
  struct Candidate {
    const StockRow* item;
    int64_t qty_sold;
  };
  std::vector<Candidate> candidates;
  for (const StockRow& item : items) {
    if (item.on_hand < 1) continue;
    const ItemSales* sold = sums.find(item.id);
    candidates.push_back(Candidate{&item, sold ? sold->qty : 0});
  }
  const size_t keep = std::min(candidates.size(), REPORT_LIST_ROWS);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                    candidates.end(), [](const Candidate& a, const Candidate& b) {
                      if (a.qty_sold != b.qty_sold) return a.qty_sold < b.qty_sold;
                      if (a.item->stock_value != b.item->stock_value)
                        return a.item->stock_value > b.item->stock_value;
                      return a.item < b.item;  // the list's order
                    });
  std::vector<SlowMover> rows;
  rows.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const StockRow& item = *candidates[i].item;
    rows.push_back(
        SlowMover{item.id, item.name, item.on_hand, candidates[i].qty_sold, item.stock_value});
  }
  return rows;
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

std::vector<CategoryStock>
stock_by_category(const std::vector<StockRow>& items,
                  const std::unordered_map<std::string, std::string>& names, ReportTally& tally) {
  static const std::string no_category = "No category";
  FirstSeenRows<CategoryStock> table;
  for (const StockRow& item : items) {
    const std::string* name = &no_category;
    if (item.category_id)
      if (auto it = names.find(*item.category_id); it != names.end()) name = &it->second;
    CategoryStock& row = table.at(*name, [&] { return CategoryStock{*name, 0, 0}; });
    row.items += 1;
    tally.add(row.value, item.stock_value);
  }
  std::vector<CategoryStock> rows = table.take();
  std::stable_sort(rows.begin(), rows.end(), [](const CategoryStock& a, const CategoryStock& b) {
    return a.value > b.value;
  });
  return rows;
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

  const std::vector<StockRow> all_items =
      in.items ? stock_rows_of(*in.items) : VANTOLO_TRY(kept_stock_rows(conn, in.shop_id));
  out.slow_movers = slow_movers(all_items, items);
  out.best_sellers = best_sellers(items.take());

  const auto categories = VANTOLO_TRY(live_category_names(conn, in.shop_id));
  totals.net_profit = t.diff(totals.profit, totals.expenses);
  out.stock_by_category = stock_by_category(all_items, categories, t);

  auto debtors = VANTOLO_TRY(customer_rows(conn, in.shop_id));
  for (const CustomerRow& c : debtors) {
    if (out.debtors.size() == REPORT_LIST_ROWS) break;
    if (c.balance > 0) out.debtors.push_back(Debtor{c.name, c.phone, c.balance});
  }

  out.cashiers = cashiers.take();
  std::stable_sort(out.cashiers.begin(), out.cashiers.end(),
                   [](const CashierTotal& a, const CashierTotal& b) { return a.sales > b.sales; });
  for (const StockRow& item : all_items) t.add(out.stock_value, item.stock_value);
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
