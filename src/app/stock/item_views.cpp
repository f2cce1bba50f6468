// Items with their stock figures: loading, the view of one item, and the item list, read from
// the running figures that the schema's triggers keep with the movements (or, for checking them,
// from one pass over every movement).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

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
#include "exec/heap.hpp"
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
      conn,
      item_query(" WHERE shop_id = ?1 AND deleted_at IS NULL ORDER BY name COLLATE NOCASE, id"),
      shop_id);
}

namespace {

// The engine's NOCASE comparison: bytes compared with only A-Z folded, a text before the longer
// ones it begins (the comparison stops at a NUL byte, as the engine's does).
int nocase_compare(std::string_view a, std::string_view b) {
  auto fold = [](unsigned char c) -> int { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == 0) {
      if (y != 0) return -1;
      break;
    }
    if (fold(x) != fold(y)) return fold(x) < fold(y) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// load_items' order: by name without regard to case, then by id, so the order never depends on
// how the engine happened to scan.
bool listed_before(std::string_view name_a, std::string_view id_a, std::string_view name_b,
                   std::string_view id_b) {
  int c = nocase_compare(name_a, name_b);
  return c != 0 ? c < 0 : id_a < id_b;
}

// The shop's live items in load_items' order, sorted here rather than by the statement: the
// engine's sort carries every column of every row through its sorter, where this moves indexes.
std::vector<uint32_t> sort_by_name(const std::deque<Item>& items) {
  std::vector<uint32_t> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) out[i] = static_cast<uint32_t>(i);
  std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) {
    return listed_before(items[a].name, items[a].id, items[b].name, items[b].id);
  });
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
      value = VANTOLO_TRY(value_at_cost(v.on_hand, *avg));
    }
  } else {
    auto lots_of_batches = batch_cost_lots(expiry->batches, *avg);
    for (size_t i = 0; i < expiry->batches.size(); ++i) {
      const BatchStock& b = expiry->batches[i];
      if (b.qty <= 0) continue;
      bool expired = is_expired(b, expiry->today);
      auto& bucket = expired ? v.expired_qty : v.sellable;
      bucket = VANTOLO_TRY(add_qty(bucket, b.qty));
      if (b.expiry_date && (!v.next_expiry || *b.expiry_date < *v.next_expiry))
        v.next_expiry = b.expiry_date;
      auto term = VANTOLO_TRY(value_at_cost(b.qty, lots_of_batches[i].unit_cost));
      value = VANTOLO_TRY(core::money_add(value, term));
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
      avg_cost =
          VANTOLO_TRY(fit_amount(core::div_round(static_cast<__int128>(value) * 100, v.on_hand)));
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

namespace item_list {

// What the item list needs of one item's ledger.
struct ItemStock {
  LedgerFigures figures;
  std::optional<std::string> last_count_at;
};

// What every view of one list shares. An entry written under one set of terms is good only for
// lists under the same: the role decides the costs shown, and in pharmacy mode the day and the
// alert days decide the expiry states.
struct ListTerms {
  std::string shop_id;
  bool show_costs = false;
  bool pharmacy = false;
  int64_t alert_days = 0;
  std::string today;  // empty outside pharmacy mode, where no view depends on it
  bool operator==(const ListTerms&) const = default;
};

Result<ListTerms> list_terms(db::Conn& conn, const Session& session, std::string_view today) {
  auto settings = VANTOLO_TRY(load_shop_settings(conn, session.shop_id));
  ListTerms t;
  t.shop_id = session.shop_id;
  t.show_costs = session.role == Role::Owner;
  t.pharmacy = settings.pharmacy_mode;
  if (t.pharmacy) {
    t.alert_days = static_cast<int64_t>(settings.expiry_alert_days);
    t.today = std::string(today);
  }
  return t;
}

// Everything besides the item row that its view shows; absent parts are null or empty.
struct ItemParts {
  std::optional<std::string> category;
  const ItemStock* stock = nullptr;
  const std::string* last_flag_at = nullptr;
  std::span<const BatchStock> batches;
  const std::string* photo = nullptr;
};

Result<ItemView> view_of(Item item, ItemParts parts, const ListTerms& terms) {
  std::optional<CountFlagTimes> flag_times;
  if (parts.last_flag_at) {
    flag_times = CountFlagTimes{*parts.last_flag_at, std::nullopt};
    if (parts.stock) flag_times->last_count_at = parts.stock->last_count_at;
  }
  std::optional<ExpiryContext> expiry;
  if (terms.pharmacy) expiry = ExpiryContext{parts.batches, terms.today, terms.alert_days};
  const LedgerFigures figures = parts.stock ? parts.stock->figures : LedgerFigures{};
  auto view = VANTOLO_TRY(build_item_view(std::move(item), std::move(parts.category), figures,
                                          flag_times, terms.show_costs, expiry));
  if (parts.photo) view.photo = *parts.photo;
  return view;
}

// A batch's order within its item: soonest expiry first, then the oldest receipt; the id settles
// ties, so one item's batches come in the same order however they are read.
constexpr std::string_view BATCH_ORDER =
    "b.expiry_date IS NULL, b.expiry_date, b.received_at, b.id";

// Where a list stands in the item marks and in the category marks: the highest stamp of each it
// has taken in.
struct Stamps {
  int64_t items = 0;
  int64_t categories = 0;
  bool operator==(const Stamps&) const = default;
};

// The items changed since a list's stamps: the items stamped in the item marks above its item
// stamp, and the items of every category stamped in the category marks above its category stamp
// (read as a set the engine looks each row up by).
struct Changed {
  Stamps since;

  // `sql` (whose ?1 is the shop) narrowed to the changed items by its item column.
  static std::string where(std::string_view sql, std::string_view item_column) {
    return fmt::format("{} AND {} IN ({})", sql, item_column, CHANGED_ITEMS);
  }
  void bind(db::Stmt& st, std::string_view shop) const {
    st.bind_all(shop, since.items, since.categories);
  }
  template <typename T>
  Result<std::vector<T>> rows(db::Conn& conn, const std::string& sql, std::string_view shop) const {
    return db::query_all<T>(conn, sql, shop, since.items, since.categories);
  }

  // The ids of the shop's (?1) items changed since the item stamp ?2 and the category stamp ?3,
  // each once. Each part is read through its stamp's index (and the items by their category's):
  // the shop, which every row of a till shares, must not lead the engine to read them all.
  static constexpr std::string_view CHANGED_ITEMS =
      "SELECT item_id FROM item_list_marks WHERE stamp > ?2 AND +shop_id = ?1 UNION SELECT id "
      "FROM items WHERE category_id IN (SELECT category_id FROM category_list_marks WHERE stamp > "
      "?3) AND +shop_id = ?1";
};

// The parts of a whole list's views beside the item rows, found by walking the item rows in id
// order beside statements that give their rows in item id order (as their indexes hold them), so
// no item is looked up by hashing its id. Each item's parts are indexes into the rows read.
class ListParts {
 public:
  static constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
  struct Found {
    uint32_t stock = NONE;
    uint32_t flag = NONE;
    uint32_t photo = NONE;
    uint32_t batches_from = 0, batches_to = 0;
  };

  explicit ListParts(const std::deque<Item>& items) : items_(items), found_(items.size()) {
    by_id_.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i)
      by_id_.push_back(Key{prefix_of(items[i].id), static_cast<uint32_t>(i)});
    std::sort(by_id_.begin(), by_id_.end(), [&](const Key& a, const Key& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : items[a.index].id < items[b.index].id;
    });
  }

  void add_stock(std::string_view item_id, ItemStock stock) {
    const size_t i = find(item_id);
    if (i == NOT_FOUND || found_[i].stock != NONE) return;
    found_[i].stock = static_cast<uint32_t>(stock_.size());
    stock_.push_back(std::move(stock));
  }
  void add_flag(std::string_view item_id, std::string at) {
    const size_t i = find(item_id);
    if (i == NOT_FOUND || found_[i].flag != NONE) return;
    found_[i].flag = static_cast<uint32_t>(flags_.size());
    flags_.push_back(std::move(at));
  }
  void add_photo(std::string_view item_id, std::string version) {
    const size_t i = find(item_id);
    if (i == NOT_FOUND || found_[i].photo != NONE) return;
    found_[i].photo = static_cast<uint32_t>(photos_.size());
    photos_.push_back(std::move(version));
  }
  // The batches, each item's together and in their order.
  void set_batches(std::vector<BatchStock> rows) {
    batches_ = std::move(rows);
    for (size_t from = 0; from < batches_.size();) {
      size_t to = from + 1;
      while (to < batches_.size() && batches_[to].item_id == batches_[from].item_id) ++to;
      const size_t i = find(batches_[from].item_id);
      if (i != NOT_FOUND && found_[i].batches_from == found_[i].batches_to) {
        found_[i].batches_from = static_cast<uint32_t>(from);
        found_[i].batches_to = static_cast<uint32_t>(to);
      }
      from = to;
    }
  }

  // The parts of the item at `index` in the item rows, but its category.
  ItemParts parts_of(size_t index) const {
    const Found& f = found_[index];
    ItemParts parts;
    if (f.stock != NONE) parts.stock = &stock_[f.stock];
    if (f.flag != NONE) parts.last_flag_at = &flags_[f.flag];
    if (f.photo != NONE) parts.photo = &photos_[f.photo];
    parts.batches = std::span<const BatchStock>(batches_).subspan(f.batches_from,
                                                                  f.batches_to - f.batches_from);
    return parts;
  }

 private:
  static constexpr size_t NOT_FOUND = std::numeric_limits<size_t>::max();

  // An id's first eight bytes as a number that orders as they do, so that most comparisons of
  // two ids need not reach their texts.
  static uint64_t prefix_of(std::string_view id) {
    uint64_t p = 0;
    for (size_t i = 0; i < 8; ++i)
      p = p << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
    return p;
  }
  struct Key {
    uint64_t prefix;
    uint32_t index;  // into items_
  };

  // The index of the item `id` in the item rows, or NOT_FOUND. Ids asked in ascending order are
  // found by moving on from the last; one asked out of order is searched for.
  size_t find(std::string_view id) {
    const uint64_t p = prefix_of(id);
    auto before = [&](const Key& k) {  // the key's id comes before `id`
      return k.prefix != p ? k.prefix < p : std::string_view(items_[k.index].id) < id;
    };
    if (next_ > 0 && !before(by_id_[next_ - 1])) {
      next_ = static_cast<size_t>(std::partition_point(by_id_.begin(), by_id_.end(), before) -
                                  by_id_.begin());
    }
    while (next_ < by_id_.size() && before(by_id_[next_])) ++next_;
    if (next_ == by_id_.size() || by_id_[next_].prefix != p || items_[by_id_[next_].index].id != id)
      return NOT_FOUND;
    return by_id_[next_++].index;
  }

  const std::deque<Item>& items_;
  std::vector<Key> by_id_;    // the items in id order
  size_t next_ = 0;           // where the walk in by_id_ stands
  std::vector<Found> found_;  // by index into items_
  std::vector<ItemStock> stock_;
  std::vector<std::string> flags_;
  std::vector<std::string> photos_;
  std::vector<BatchStock> batches_;
};

// Every movement of the shop read once, streamed into each item's cost entries and latest count;
// the rows come grouped by item, so each item is found once, not once per row.
Status stock_from_ledger(db::Conn& conn, std::string_view shop_id, ListParts& parts) {
  auto st = VANTOLO_TRY(conn.prepare(LEDGER_PASS_QUERY));
  st.bind_all(shop_id);
  std::vector<CostLot> lots;
  std::optional<std::string> last_count_at;
  std::string current;
  auto close_item = [&] {
    parts.add_stock(current, ItemStock{ledger_figures(lots), std::move(last_count_at)});
    lots.clear();
    last_count_at.reset();
  };
  bool any = false;
  for (;;) {
    auto row = VANTOLO_TRY(db::next_row<LedgerPassRow>(st));
    if (!row) break;
    LedgerPassRow& r = *row;
    if (!any || r.item_id != current) {
      if (any) close_item();
      current = std::move(r.item_id);
      any = true;
    }
    lots.push_back(CostLot{r.qty, r.unit_cost, r.kind});
    if (r.count_at && (!last_count_at || *last_count_at < *r.count_at))
      last_count_at = std::move(r.count_at);
  }
  if (any) close_item();
  return {};
}

// The kept running figures, in item id order as their key holds them.
Status kept_stock(db::Conn& conn, std::string_view shop_id, ListParts& parts) {
  auto st = VANTOLO_TRY(conn.prepare(
      "SELECT item_id, on_hand, avg_cost, last_count_at FROM item_stock WHERE shop_id = ?1"));
  st.bind_all(shop_id);
  for (;;) {
    auto row = VANTOLO_TRY(db::next_row<KeptStockRow>(st));
    if (!row) return {};
    KeptStockRow& r = *row;
    parts.add_stock(r.item_id,
                    ItemStock{LedgerFigures{r.on_hand, r.avg_cost}, std::move(r.last_count_at)});
  }
}

// The stock figures of every item of a shop, handed to the list's parts.
using StockSource = Status (*)(db::Conn&, std::string_view, ListParts&);

// The count flags (each item's latest) and, in pharmacy mode, the batches of the shop's items,
// handed to the list's parts.
Status add_flags_and_batches(db::Conn& conn, const ListTerms& terms, ListParts& found) {
  const std::string& shop = terms.shop_id;
  {
    auto st =
        VANTOLO_TRY(conn.prepare("SELECT item_id, max(created_at) FROM count_flags WHERE shop_id = "
                                 "?1 AND deleted_at IS NULL GROUP BY item_id"));
    st.bind_all(shop);
    while (auto row = VANTOLO_TRY(db::next_row<IdText>(st)))
      found.add_flag(row->id, std::move(row->text));
  }
  if (terms.pharmacy) {
    found.set_batches(VANTOLO_TRY(db::query_all<BatchStock>(
        conn,
        batch_query(fmt::format(" WHERE +b.shop_id = ?1 AND b.deleted_at IS NULL\nORDER BY "
                                "b.item_id, {}",
                                BATCH_ORDER)),
        shop)));
  }
  return {};
}

// Every live item of the shop in the list's order, handed to `fn` as its row's id and name with
// its view (or the reason it has none); `fn` answers a Status, and its failure stops the walk.
// `count`, when given, is set to the number of items before the first is handed over. Under a
// lock the caller holds.
template <typename F>
Status each_view(db::Conn& conn, const ListTerms& terms, StockSource source, F&& fn,
                 size_t* count = nullptr) {
  const std::string& shop = terms.shop_id;
  // Held in blocks, so that no row moves as more are read (a vector grown row by row moves them
  // all at each doubling). They are not counted beforehand: on a cold call, reading their index
  // alone first costs a seek for each of its pages, which this read takes in beside the rows'.
  std::deque<Item> items;
  {
    auto st = VANTOLO_TRY(conn.prepare(item_query(" WHERE shop_id = ?1 AND deleted_at IS NULL")));
    st.bind_all(shop);
    while (VANTOLO_TRY(st.step())) items.push_back(VANTOLO_TRY(read_item_row(st)));
  }
  if (count) *count = items.size();
  auto categories = VANTOLO_TRY(db::query_all<IdText>(
      conn, "SELECT id, name FROM categories WHERE shop_id = ?1 AND deleted_at IS NULL", shop));
  std::sort(categories.begin(), categories.end(),
            [](const IdText& a, const IdText& b) { return a.id < b.id; });
  ListParts found(items);
  VANTOLO_TRY(source(conn, shop, found));
  VANTOLO_TRY(add_flags_and_batches(conn, terms, found));
  {
    auto st = VANTOLO_TRY(conn.prepare(
        "SELECT id, updated_at FROM item_photos WHERE shop_id = ?1 AND photo IS NOT NULL AND "
        "deleted_at IS NULL"));
    st.bind_all(shop);
    while (auto row = VANTOLO_TRY(db::next_row<IdText>(st)))
      found.add_photo(row->id, std::move(row->text));
  }

  for (uint32_t index : sort_by_name(items)) {
    Item& item = items[index];
    ItemParts parts = found.parts_of(index);
    if (item.category_id) {
      auto it = std::lower_bound(categories.begin(), categories.end(), *item.category_id,
                                 [](const IdText& c, const std::string& id) { return c.id < id; });
      if (it != categories.end() && it->id == *item.category_id) parts.category = it->text;
    }
    std::string id = item.id, name = item.name;
    VANTOLO_TRY(
        fn(std::move(id), std::move(name), view_of(std::move(item), std::move(parts), terms)));
  }
  return {};
}

Result<std::vector<ItemView>> item_views(db::Conn& conn, const ListTerms& terms,
                                         StockSource source) {
  std::vector<ItemView> out;
  VANTOLO_TRY(each_view(conn, terms, source,
                        [&](std::string, std::string, Result<ItemView> view) -> Status {
                          out.push_back(VANTOLO_TRY(std::move(view)));
                          return {};
                        }));
  return out;
}

// An item changed since a list's stamps, read with everything besides its row that its view
// shows, in one statement.
struct ChangedItemRow {
  Item item;
  std::optional<std::string> category;
  bool has_stock = false;
  std::optional<int64_t> on_hand;
  std::optional<int64_t> avg_cost;
  std::optional<std::string> last_count_at;
  std::optional<std::string> last_flag_at;
  std::optional<std::string> photo;
};

}  // namespace item_list
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::item_list::ChangedItemRow> {
  using T = vantolo::app::item_list::ChangedItemRow;
  static constexpr bool selected = true;
  // The item's columns, then each part of its view looked up by the item's id and shop (its
  // stock figures joined once, as `s`).
  static constexpr auto columns() {
    return std::tuple_cat(
        columns_within(&T::item, RowColumns<vantolo::app::Item>::columns()),
        std::tuple{
            column("(SELECT c.name FROM categories c WHERE c.id = items.category_id AND c.shop_id "
                   "= items.shop_id AND c.deleted_at IS NULL)",
                   &T::category),
            column("s.stock_item IS NOT NULL", &T::has_stock),
            column("s.on_hand", &T::on_hand),
            column("s.avg_cost", &T::avg_cost),
            column("s.last_count_at", &T::last_count_at),
            column("(SELECT max(f.created_at) FROM count_flags f WHERE f.item_id = items.id AND "
                   "f.shop_id = items.shop_id AND f.deleted_at IS NULL)",
                   &T::last_flag_at),
            column("(SELECT p.updated_at FROM item_photos p WHERE p.id = items.id AND p.shop_id = "
                   "items.shop_id AND p.photo IS NOT NULL AND p.deleted_at IS NULL)",
                   &T::photo),
        });
  }
};

namespace vantolo::app {
namespace item_list {

// An item's row with its stock figures, as ChangedItemRow reads it.
constexpr std::string_view ITEM_ROWS_FROM =
    "FROM items LEFT JOIN (SELECT shop_id AS stock_shop, item_id AS stock_item, on_hand, "
    "avg_cost, last_count_at FROM item_stock) s ON s.stock_shop = items.shop_id AND "
    "s.stock_item = items.id";

// The view of an item read as a ChangedItemRow, with its batches (none outside pharmacy mode).
Result<ItemView> view_of_row(ChangedItemRow r, std::span<const BatchStock> batches,
                             const ListTerms& terms) {
  ItemParts parts;
  parts.category = std::move(r.category);
  ItemStock stock{LedgerFigures{r.on_hand, r.avg_cost}, std::move(r.last_count_at)};
  if (r.has_stock) parts.stock = &stock;
  if (r.last_flag_at) parts.last_flag_at = &*r.last_flag_at;
  parts.batches = batches;
  if (r.photo) parts.photo = &*r.photo;
  return view_of(std::move(r.item), parts, terms);
}

// The live items of the shop (?1) changed since the stamps ?2 and ?3, with every part of their
// views; the shop is not an index's lead here, so the engine reads only the changed ids.
std::string changed_rows_query() {
  return fmt::format(
      "SELECT {} {} WHERE +items.shop_id = ?1 AND items.deleted_at IS NULL AND items.id IN ({})",
      db::select_list<ChangedItemRow>, ITEM_ROWS_FROM, Changed::CHANGED_ITEMS);
}

// The live items of the shop changed since `since`, each with its view as each_view would give
// it, read by one statement (and, in pharmacy mode, one more for their batches).
template <typename F>
Status each_changed_view(db::Conn& conn, const ListTerms& terms, Stamps since, F&& fn) {
  const std::string& shop = terms.shop_id;
  const Changed changed{since};
  std::unordered_map<std::string, std::vector<BatchStock>> batches;
  if (terms.pharmacy) {
    auto rows = VANTOLO_TRY(changed.rows<BatchStock>(
        conn,
        changed.where(batch_query(" WHERE +b.shop_id = ?1 AND b.deleted_at IS NULL"), "b.item_id") +
            fmt::format("\nORDER BY b.item_id, {}", BATCH_ORDER),
        shop));
    for (auto& b : rows) batches[b.item_id].push_back(std::move(b));
  }
  auto st = VANTOLO_TRY(conn.prepare(changed_rows_query()));
  changed.bind(st, shop);
  for (;;) {
    auto row = VANTOLO_TRY(db::next_row<ChangedItemRow>(st));
    if (!row) return {};
    std::string id = row->item.id, name = row->item.name;
    auto it = batches.find(id);
    const std::span<const BatchStock> its_batches =
        it == batches.end() ? std::span<const BatchStock>{} : it->second;
    VANTOLO_TRY(
        fn(std::move(id), std::move(name), view_of_row(std::move(*row), its_batches, terms)));
  }
}

// Every live item's view as each_view gives it, in no order, but for its texts: made by the same
// function from the item's reorder level and state, its stock figures, latest count flag and, in
// pharmacy mode, batches. The stock page sums a big shop's every item and shows only the few low
// or to be counted, so the items are streamed from one statement and none is kept: a pass that
// holds every item makes and frees tens of megabytes each time, which the long reads' worker
// then gives back to the system page by page.
template <typename F> Status each_figures(db::Conn& conn, const ListTerms& terms, F&& fn) {
  std::vector<BatchStock> batches;  // by item, each item's in their order
  if (terms.pharmacy) {
    batches = VANTOLO_TRY(db::query_all<BatchStock>(
        conn,
        batch_query(fmt::format(" WHERE +b.shop_id = ?1 AND b.deleted_at IS NULL\nORDER BY "
                                "b.item_id, {}",
                                BATCH_ORDER)),
        terms.shop_id));
  }
  auto st = VANTOLO_TRY(conn.prepare(
      "SELECT i.id, i.reorder_level, i.active, s.item_id IS NOT NULL, s.on_hand, s.avg_cost, "
      "s.last_count_at, (SELECT max(f.created_at) FROM count_flags f WHERE f.item_id = i.id AND "
      "f.shop_id = i.shop_id AND f.deleted_at IS NULL) FROM items i LEFT JOIN item_stock s ON "
      "s.shop_id = i.shop_id AND s.item_id = i.id WHERE i.shop_id = ?1 AND i.deleted_at IS NULL"));
  st.bind_all(terms.shop_id);
  while (VANTOLO_TRY(st.step())) {
    Item item;
    item.id = VANTOLO_TRY(db::col_text(st, 0));
    item.reorder_level = VANTOLO_TRY(db::col_int(st, 1));
    item.active = VANTOLO_TRY(db::col_bool(st, 2));
    ItemParts parts;
    ItemStock stock{
        LedgerFigures{VANTOLO_TRY(db::col_opt_int(st, 4)), VANTOLO_TRY(db::col_opt_int(st, 5))},
        VANTOLO_TRY(db::col_opt_text(st, 6))};
    if (VANTOLO_TRY(db::col_bool(st, 3))) parts.stock = &stock;
    auto flag = VANTOLO_TRY(db::col_opt_text(st, 7));
    if (flag) parts.last_flag_at = &*flag;
    if (terms.pharmacy) {
      auto [from, to] = std::equal_range(
          batches.begin(), batches.end(), item.id, [](const auto& x, const auto& y) {
            auto id = [](const auto& v) -> std::string_view {
              if constexpr (std::is_same_v<std::decay_t<decltype(v)>, BatchStock>)
                return v.item_id;
              else
                return v;
            };
            return id(x) < id(y);
          });
      parts.batches = std::span<const BatchStock>(from, to);
    }
    VANTOLO_TRY(fn(view_of(std::move(item), parts, terms)));
  }
  return {};
}

// The full views of the shop's live items `ids` (those gone left out), each as each_view gives
// it, in the list's order; each item looked up by its id.
Result<std::vector<ItemView>> views_of_ids(db::Conn& conn, const ListTerms& terms,
                                           const std::vector<std::string>& ids) {
  std::vector<ItemView> out;
  if (ids.empty()) return out;
  auto rows = VANTOLO_TRY(conn.prepare(fmt::format(
      "SELECT {} {} WHERE items.id = ?2 AND items.shop_id = ?1 AND items.deleted_at IS NULL",
      db::select_list<ChangedItemRow>, ITEM_ROWS_FROM)));
  std::optional<db::Stmt> batches_of;
  if (terms.pharmacy) {
    batches_of = VANTOLO_TRY(conn.prepare(batch_query(fmt::format(
        " WHERE b.item_id = ?2 AND +b.shop_id = ?1 AND b.deleted_at IS NULL\nORDER BY {}",
        BATCH_ORDER))));
  }
  for (const std::string& id : ids) {
    std::vector<BatchStock> batches;
    if (batches_of) {
      batches_of->reset();
      batches_of->bind_all(terms.shop_id, id);
      while (auto b = VANTOLO_TRY(db::next_row<BatchStock>(*batches_of)))
        batches.push_back(std::move(*b));
    }
    rows.reset();
    rows.bind_all(terms.shop_id, id);
    auto row = VANTOLO_TRY(db::next_row<ChangedItemRow>(rows));
    if (!row) continue;
    out.push_back(VANTOLO_TRY(view_of_row(std::move(*row), batches, terms)));
  }
  std::sort(out.begin(), out.end(), [](const ItemView& a, const ItemView& b) {
    return listed_before(a.name, a.id, b.name, b.id);
  });
  return out;
}

// One item's place in the list: its JSON text as the list writes it, or the reason the list
// cannot be given while the item stands as it is. A new entry holds its text itself; once the
// list's text takes it in, the entry only points at its bytes there. The id and the name the
// list's order needs are read from the text itself, where both stand as written whenever neither
// needs escaping (an item's id never does, and a name seldom); only otherwise, and for a refusal,
// are they kept apart.
class Entry {
 public:
  Entry(std::string id, std::string name, Result<ItemView> view) {
    if (!view) {
      apart_ = std::make_unique<Apart>(Apart{std::move(id), std::move(name), view.error()});
      return;
    }
    own_ = core::write_json_text(*view);
    text_ = own_;
    figures_ = figures_of(*view);
    find_keys(std::move(id), std::move(name));
  }
  // An entry written straight onto the end of `into`, a list's text still being written, and
  // pointing at its bytes there; once the text is whole (and may have moved), moved_to places it.
  Entry(std::string id, std::string name, Result<ItemView> view, std::string& into) {
    if (!view) {
      apart_ = std::make_unique<Apart>(Apart{std::move(id), std::move(name), view.error()});
      return;
    }
    const size_t at = into.size();
    core::append_json_text(into, *view);
    text_ = std::string_view(into).substr(at);
    figures_ = figures_of(*view);
    find_keys(std::move(id), std::move(name));
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  std::string_view id() const {
    return apart_ ? apart_->id : text_.substr(ID_KEY.size(), id_size_);
  }
  std::string_view name() const {
    return apart_ ? apart_->name
                  : text_.substr(ID_KEY.size() + id_size_ + NAME_KEY.size(), name_size_);
  }
  // Empty for a refusal, which has no text.
  std::string_view text() const { return text_; }
  const std::optional<AppError>& refusal() const {
    static const std::optional<AppError> none;
    return apart_ ? apart_->refusal : none;
  }
  bool has_text() const { return !refusal(); }
  // What the stock page reads of the view, kept beside its text so that summing a big shop's
  // list reads none of the texts back.
  struct Figures {
    int64_t stock_value = 0;  // 0 where the view shows no value
    bool active = false;
    bool low = false;
    bool needs_count = false;
  };
  const Figures& figures() const { return figures_; }
  void take_figures(const Entry& from) { figures_ = from.figures_; }

  // Points the entry at its bytes where they now stand, giving up its own copy.
  void moved_to(const char* at) {
    text_ = std::string_view(at, text_.size());
    if (!own_.empty()) std::string().swap(own_);
  }

 private:
  static constexpr std::string_view ID_KEY = "{\"id\":\"", NAME_KEY = "\",\"name\":\"";
  struct Apart {
    std::string id;
    std::string name;
    std::optional<AppError> refusal;
  };

  // Reads the id and the name from the text where both stand as written, else keeps them apart.
  void find_keys(std::string id, std::string name) {
    // `{"id":"<id>","name":"<name>"` begins every item's text.
    const std::string_view t = text_;
    const size_t name_at = ID_KEY.size() + id.size() + NAME_KEY.size();
    if (t.starts_with(ID_KEY) && t.substr(ID_KEY.size(), id.size()) == id &&
        t.substr(ID_KEY.size() + id.size(), NAME_KEY.size()) == NAME_KEY &&
        t.substr(name_at, name.size()) == name && t.size() > name_at + name.size() &&
        t[name_at + name.size()] == '"') {
      id_size_ = id.size();
      name_size_ = name.size();
    } else {
      apart_ = std::make_unique<Apart>(Apart{std::move(id), std::move(name), std::nullopt});
    }
  }

  static Figures figures_of(const ItemView& v) {
    return Figures{v.stock_value.value_or(0), v.active, v.low, v.needs_count};
  }

  Figures figures_;
  std::string own_;        // its text until the list's text takes it in
  std::string_view text_;  // into own_, or into the list's text
  size_t id_size_ = 0, name_size_ = 0;
  std::unique_ptr<Apart> apart_;
};

bool entry_before(const std::unique_ptr<Entry>& a, const std::unique_ptr<Entry>& b) {
  return listed_before(a->name(), a->id(), b->name(), b->id());
}

// The entries of one list found by their id, which is read from each entry itself.
struct EntryIdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  size_t operator()(const Entry* e) const { return (*this)(e->id()); }
};
struct EntryIdEqual {
  using is_transparent = void;
  static std::string_view id_of(std::string_view id) { return id; }
  static std::string_view id_of(const Entry* e) { return e->id(); }
  bool operator()(const auto& a, const auto& b) const { return id_of(a) == id_of(b); }
};

// The list under one set of terms as of its stamps in the marks. Its answer, `[` and every
// entry's text joined by commas and `]`, is kept whole and handed out as it stands: the entries
// point into it rather than holding copies. A change while no answer handed out is still held
// is written into it in place; otherwise the text is written out anew.
struct KeptList {
  ListTerms terms;
  Stamps stamp;
  std::vector<std::unique_ptr<Entry>> order;  // in the list's order
  std::unordered_set<Entry*, EntryIdHash, EntryIdEqual> by_id;
  std::shared_ptr<std::string> text = std::make_shared<std::string>("[]");
  // Which state of the text this is: a new number whenever the text may have changed, never
  // given to another list, so an answer made from one state is known again by it.
  uint64_t version = next_version();
  size_t refused = 0;  // entries that stand refused

  static uint64_t next_version() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }

  // A list read whole in its order is written straight into its text: `[`, then each entry
  // written onto the end by write_next, then finish_text. After `sample` entries the text makes
  // room for `items` entries of their mean length, and some slack, so that it grows at most once
  // more.
  void start_text() { text = std::make_shared<std::string>("["); }
  void write_next(std::string id, std::string name, Result<ItemView> view, size_t items) {
    constexpr size_t sample = 64;
    std::string& t = *text;
    if (view && t.size() > 1) t.push_back(',');
    order.push_back(std::make_unique<Entry>(std::move(id), std::move(name), std::move(view), t));
    if (order.size() == sample && items > sample) {
      const size_t want = t.size() / sample * items;
      t.reserve(want + want / SLACK_PART + want / 16);
    }
  }
  void finish_text() {
    text->push_back(']');
    if (text->capacity() - text->size() > text->size() / 4) {  // the guess fell far short
      auto fitted = std::make_shared<std::string>();
      fitted->reserve(text->size() + text->size() / SLACK_PART);
      fitted->append(*text);
      text = std::move(fitted);
    }
    moved_from(0);  // the entries were placed as the text grew, perhaps moving it
    for (const auto& e : order) track(e.get());
  }

  // Writes the whole text anew from the entries: over the old bytes when no answer holds them
  // and they have room, else in a buffer of its own.
  void write_text() {
    size_t total = 2;
    for (const auto& e : order)
      if (e->has_text()) total += e->text().size() + 1;
    if (text.use_count() == 1 && total <= text->capacity()) {
      write_text_over();
      return;
    }
    auto fresh = std::make_shared<std::string>();
    fresh->reserve(total + total / SLACK_PART);
    fresh->push_back('[');
    bool first = true;
    for (const auto& e : order) {
      if (!e->has_text()) continue;
      if (!first) fresh->push_back(',');
      first = false;
      fresh->append(e->text());
    }
    fresh->push_back(']');
    text = std::move(fresh);  // the old bytes stay with whoever still holds an answer
    moved_from(0);
  }

  // Takes out the entries of `ids` and puts `fresh` (in any order) in their places: a few found
  // and placed by binary search and written into the text in place, many in one pass over the
  // list with the text written anew.
  void replace(const std::vector<std::string>& ids, std::vector<std::unique_ptr<Entry>> fresh) {
    if (ids.size() + fresh.size() <= 2 * FEW_CHANGES && text.use_count() == 1) {
      std::vector<std::string> rewritten;
      std::erase_if(fresh, [&](const std::unique_ptr<Entry>& e) {
        if (!rewrite_in_place(*e)) return false;
        rewritten.emplace_back(e->id());
        return true;
      });
      for (const std::string& id : ids)
        if (std::find(rewritten.begin(), rewritten.end(), id) == rewritten.end()) remove(id);
      for (auto& e : fresh) add(std::move(e));
      return;
    }
    // An entry under the same name as the one it replaces (a category renamed, a price changed)
    // takes that one's place in the order; the rest are merged in by name.
    std::unordered_map<const Entry*, std::unique_ptr<Entry>> same_place;
    std::vector<std::unique_ptr<Entry>> placed;
    for (auto& e : fresh) {
      auto found = by_id.find(e->id());
      if (found != by_id.end() && (*found)->name() == e->name()) {
        Entry* old = *found;
        if (!old->has_text()) --refused;
        by_id.erase(found);
        same_place.emplace(old, std::move(e));
      } else {
        placed.push_back(std::move(e));
      }
    }
    std::unordered_set<const Entry*> gone;
    for (const std::string& id : ids) {
      auto found = by_id.find(std::string_view(id));
      if (found == by_id.end()) continue;
      if (!(*found)->has_text()) --refused;
      gone.insert(*found);
      by_id.erase(found);
    }
    // The entries taken out, and those replaced in place, are dropped before the text is
    // written again.
    size_t kept = 0;
    for (auto& e : order) {
      if (gone.contains(e.get())) continue;
      if (auto it = same_place.find(e.get()); it != same_place.end()) {
        e = std::move(it->second);
        track(e.get());
      }
      if (&order[kept] != &e) order[kept] = std::move(e);
      ++kept;
    }
    order.resize(kept);
    std::sort(placed.begin(), placed.end(), entry_before);
    for (const auto& e : placed) track(e.get());
    merge_in(std::move(placed));
    write_text();
  }

 private:
  // Changes this few are placed one by one.
  static constexpr size_t FEW_CHANGES = 32;
  // A text written anew leaves this part of its size free for entries to grow into.
  static constexpr size_t SLACK_PART = 32;

  // Writes `fresh` over the bytes of the entry it replaces when both have text of one length
  // under the same name (so the same place in the list), as a sale's new quantity often leaves
  // it: nothing after it moves. Answers whether it did. Only while no answer holds the text.
  bool rewrite_in_place(const Entry& fresh) {
    if (!fresh.has_text()) return false;
    auto found = by_id.find(fresh.id());
    if (found == by_id.end()) return false;
    Entry& old = **found;
    if (!old.has_text() || old.name() != fresh.name() || old.text().size() != fresh.text().size())
      return false;
    const auto at = static_cast<size_t>(old.text().data() - text->data());
    text->replace(at, fresh.text().size(), fresh.text());
    old.take_figures(fresh);  // the old entry stays, now standing for the fresh view
    return true;
  }

  void track(Entry* e) {
    if (!e->has_text()) ++refused;
    by_id.insert(e);
  }

  // Puts `more`, in the list's order, among the entries: each found by binary search when they
  // are few beside the list, else in one merge of both.
  void merge_in(std::vector<std::unique_ptr<Entry>> more) {
    if (more.empty()) return;
    std::vector<std::unique_ptr<Entry>> merged;
    merged.reserve(order.size() + more.size());
    if (more.size() * 16 < order.size()) {
      auto from = order.begin();
      for (auto& e : more) {
        auto at = std::lower_bound(from, order.end(), e, entry_before);
        merged.insert(merged.end(), std::make_move_iterator(from), std::make_move_iterator(at));
        merged.push_back(std::move(e));
        from = at;
      }
      merged.insert(merged.end(), std::make_move_iterator(from),
                    std::make_move_iterator(order.end()));
    } else {
      std::merge(std::make_move_iterator(order.begin()), std::make_move_iterator(order.end()),
                 std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()),
                 std::back_inserter(merged), entry_before);
    }
    order = std::move(merged);
  }

  // write_text over the bytes the text holds, which no answer holds and which have room for the
  // new text. Each entry still in the text moves to its new place (those moving towards the front
  // first, front to back, then those moving towards the end, back to front, so that none is
  // written over before it has moved); then the entries of their own are copied in, and the commas
  // and brackets written between.
  void write_text_over() {
    std::string& t = *text;
    const char* const old_begin = t.data();
    const char* const old_end = old_begin + t.size();
    auto inside = [&](const Entry& e) {  // the entries of their own hold bytes elsewhere
      const std::less<const char*> less;
      return !less(e.text().data(), old_begin) && less(e.text().data(), old_end);
    };
    std::vector<size_t> new_at(order.size(), 0);
    size_t at = 1, count = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      const Entry& e = *order[i];
      if (!e.has_text()) continue;
      new_at[i] = at;
      at += e.text().size() + 1;
      ++count;
    }
    const size_t size = count == 0 ? 2 : at;
    if (size > t.size()) t.resize(size);  // within its capacity: the bytes stay where they are
    char* const base = t.data();
    auto move_entry = [&](size_t i) {
      const Entry& e = *order[i];
      std::memmove(base + new_at[i], e.text().data(), e.text().size());
    };
    for (size_t i = 0; i < order.size(); ++i) {
      const Entry& e = *order[i];
      if (e.has_text() && inside(e) && base + new_at[i] < e.text().data()) move_entry(i);
    }
    for (size_t i = order.size(); i-- > 0;) {
      const Entry& e = *order[i];
      if (e.has_text() && inside(e) && base + new_at[i] > e.text().data()) move_entry(i);
    }
    for (size_t i = 0; i < order.size(); ++i) {
      const Entry& e = *order[i];
      if (e.has_text() && !inside(e))
        std::memcpy(base + new_at[i], e.text().data(), e.text().size());
    }
    t[0] = '[';
    size_t written = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      Entry& e = *order[i];
      if (!e.has_text()) continue;
      if (++written < count) t[new_at[i] + e.text().size()] = ',';
      e.moved_to(base + new_at[i]);
    }
    t[size - 1] = ']';
    t.resize(size);
  }

  // Where the entry at `index` would begin in the text: after the last entry with text before it.
  size_t offset_at(size_t index) const {
    for (size_t j = index; j-- > 0;) {
      const Entry& e = *order[j];
      if (e.has_text())
        return static_cast<size_t>(e.text().data() - text->data()) + e.text().size() + 1;
    }
    return 1;
  }

  // Points the entries from `index` on at their bytes, which now stand from offset_at(index).
  void moved_from(size_t index) {
    size_t at = offset_at(index);
    for (size_t i = index; i < order.size(); ++i) {
      Entry& e = *order[i];
      if (!e.has_text()) continue;
      e.moved_to(text->data() + at);
      at += e.text().size() + 1;
    }
  }

  size_t index_of(const Entry* e) const {
    auto at = std::lower_bound(order.begin(), order.end(), e,
                               [](const std::unique_ptr<Entry>& a, const Entry* b) {
                                 return listed_before(a->name(), a->id(), b->name(), b->id());
                               });
    if (at == order.end() || at->get() != e)  // never so: a name and an id place one entry
      at = std::find_if(order.begin(), order.end(), [&](const auto& x) { return x.get() == e; });
    return static_cast<size_t>(at - order.begin());
  }

  void add(std::unique_ptr<Entry> e) {
    const size_t index = static_cast<size_t>(
        std::lower_bound(order.begin(), order.end(), e, entry_before) - order.begin());
    Entry* placed = e.get();
    track(placed);
    if (!placed->has_text()) {
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(index), std::move(e));
      return;
    }
    // Its text goes before the next entry with text, or after the last one.
    const size_t at = offset_at(index);
    const bool last = std::none_of(order.begin() + static_cast<std::ptrdiff_t>(index), order.end(),
                                   [](const auto& x) { return x->has_text(); });
    const bool alone = text->size() == 2;
    std::string piece;
    piece.reserve(placed->text().size() + 1);
    if (last && !alone) piece.push_back(',');
    piece.append(placed->text());
    if (!last) piece.push_back(',');
    const size_t write_at = last ? text->size() - 1 : at;
    grow_for(piece.size());
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(index), std::move(e));
    text->insert(write_at, piece);
    moved_from(index);
  }

  void remove(std::string_view id) {
    auto found = by_id.find(id);
    if (found == by_id.end()) return;
    Entry* e = *found;
    by_id.erase(found);
    const size_t index = index_of(e);
    if (!e->has_text()) {
      --refused;
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(index));
      return;
    }
    size_t from = static_cast<size_t>(e->text().data() - text->data());
    size_t count = e->text().size();
    if ((*text)[from + count] == ',')
      ++count;  // its comma after it
    else if ((*text)[from - 1] == ',')
      --from, ++count;  // the last entry: the comma before it
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(index));
    text->erase(from, count);
    moved_from(index);
  }

  // Makes room for `more` bytes without the string's own growth, which would double its size.
  void grow_for(size_t more) {
    if (text->size() + more <= text->capacity()) return;
    const size_t want = text->size() + more;
    auto bigger = std::make_shared<std::string>();
    bigger->reserve(want + want / SLACK_PART);
    bigger->append(*text);
    text = std::move(bigger);
    moved_from(0);
  }
};

std::unique_ptr<Entry> entry_of(std::string id, std::string name, Result<ItemView> view) {
  return std::make_unique<Entry>(std::move(id), std::move(name), std::move(view));
}

// Lists kept at once: one per role is what a shop asks for.
constexpr size_t MAX_KEPT_LISTS = 2;

}  // namespace item_list

using namespace item_list;

// The lists kept between calls, each with the stamp it stands at. Reached only under the
// database lock (through AppShared), so it needs no lock of its own.
class ItemListCache {
 public:
  std::vector<std::unique_ptr<KeptList>> lists;  // the most recently used last
  // Held, never with the database lock, while a whole list is read beside the writer: phones
  // asking at once for a list nobody keeps wait for the one read rather than each reading
  // every item again.
  std::mutex reading_whole;
};

ItemListCache& AppShared::item_list_cache(DbGuard&) {
  if (!item_list_cache_) item_list_cache_ = std::make_shared<ItemListCache>();
  return *item_list_cache_;
}

namespace {

Result<std::unique_ptr<KeptList>> whole_list(db::Conn& conn, const ListTerms& terms, Stamps stamp) {
  auto list = std::make_unique<KeptList>();
  list->terms = terms;
  list->stamp = stamp;
  size_t items = 0;
  list->start_text();
  VANTOLO_TRY(each_view(
      conn, terms, kept_stock,
      [&](std::string id, std::string name, Result<ItemView> view) -> Status {
        // each_view gives them in order
        list->write_next(std::move(id), std::move(name), std::move(view), items);
        return {};
      },
      &items));
  list->finish_text();
  return list;
}

// Brings `list` up to `stamp`: each item changed since is read again. Answers false when so many
// changed that the caller should read the whole list instead.
Result<bool> catch_up(db::Conn& conn, KeptList& list, Stamps stamp) {
  auto changed = VANTOLO_TRY(db::query_all<std::string>(conn, std::string(Changed::CHANGED_ITEMS),
                                                        list.terms.shop_id, list.stamp.items,
                                                        list.stamp.categories));
  if (changed.size() > list.order.size() / 2) return false;
  std::vector<std::unique_ptr<Entry>> fresh;
  fresh.reserve(changed.size());
  VANTOLO_TRY(each_changed_view(
      conn, list.terms, list.stamp, [&](std::string id, std::string name, Result<ItemView> view) {
        fresh.push_back(entry_of(std::move(id), std::move(name), std::move(view)));
        return Status{};
      }));
  list.replace(changed, std::move(fresh));
  list.stamp = stamp;
  list.version = KeptList::next_version();
  return true;
}

Result<ItemListText> text_of(const KeptList& list) {
  if (list.refused > 0) {
    for (const auto& e : list.order)
      if (e->refusal()) return fail(*e->refusal());
  }
  return ItemListText{list.text, list.version};
}

// The list's text under the caller's lock, inside one read transaction: the stamp and every row
// read to catch up come from the same snapshot, whoever else writes the file.
Result<Stamps> stamps_now(db::Conn& conn) {
  auto st = VANTOLO_TRY(
      conn.prepare("SELECT (SELECT COALESCE(max(stamp), 0) FROM item_list_marks), (SELECT "
                   "COALESCE(max(stamp), 0) FROM category_list_marks)"));
  if (!VANTOLO_TRY(st.step())) return fail(AppError::internal());
  return Stamps{VANTOLO_TRY(db::col_int(st, 0)), VANTOLO_TRY(db::col_int(st, 1))};
}

// The list kept under `terms`, brought up to date (or read whole), and kept as the most recently
// used. It stays the cache's while the caller holds the lock.
Result<const KeptList*> kept_list(db::Conn& conn, ItemListCache& cache, const ListTerms& terms) {
  const Stamps now = VANTOLO_TRY(stamps_now(conn));
  auto& lists = cache.lists;
  auto found =
      std::find_if(lists.begin(), lists.end(), [&](const auto& l) { return l->terms == terms; });
  std::unique_ptr<KeptList> list;
  if (found != lists.end()) {
    list = std::move(*found);
    lists.erase(found);  // put back on success only: a failure midway leaves nothing half-read
    if (list->stamp != now) {
      auto caught_up = VANTOLO_TRY(catch_up(conn, *list, now));
      if (!caught_up) list.reset();
    }
  }
  if (!list) list = VANTOLO_TRY(whole_list(conn, terms, now));
  if (lists.size() >= MAX_KEPT_LISTS) lists.erase(lists.begin());
  lists.push_back(std::move(list));
  return lists.back().get();
}

}  // namespace

Result<std::vector<ItemView>> list_items(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  std::string today = app.clock().today_iso();
  auto g = app.shared().lock();
  auto terms = VANTOLO_TRY(list_terms(g.conn(), session, today));
  return item_views(g.conn(), terms, kept_stock);
}

namespace {

// Several reads under the database lock as one transaction, ended when it goes out of scope: a
// read has nothing to keep or lose, so it always commits.
class ReadTransaction {
 public:
  explicit ReadTransaction(db::Conn& conn) : conn_(conn) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    if (open_) (void)conn_.exec("COMMIT");
  }
  core::Status begin() {
    VANTOLO_TRY(conn_.exec("BEGIN"));
    open_ = true;
    return {};
  }

 private:
  db::Conn& conn_;
  bool open_ = false;
};

// What one hold of the database lock finds: the answer `of` makes of the list kept under the
// session's terms (brought up to date first), else the cache to read a whole list into.
template <class R> struct KeptOrMissing {
  std::optional<R> answer;
  ItemListCache* cache = nullptr;
};

// Runs `fn(conn, terms, cache)` under the database lock, in one read transaction, with the
// session's list terms and the lists kept so far.
template <class R, class F>
Result<R> with_kept_lists(App& app, const Session& session, std::string_view today, F&& fn) {
  auto g = app.shared().lock();
  db::Conn& conn = g.conn();
  ReadTransaction read{conn};
  VANTOLO_TRY(read.begin());
  auto terms = VANTOLO_TRY(list_terms(conn, session, today));
  return fn(conn, terms, app.shared().item_list_cache(g));
}

template <class R, class Of>
Result<KeptOrMissing<R>> kept_answer_if_any(App& app, const Session& session,
                                            std::string_view today, Of& of) {
  return with_kept_lists<KeptOrMissing<R>>(
      app, session, today,
      [&](db::Conn& conn, const ListTerms& terms,
          ItemListCache& cache) -> Result<KeptOrMissing<R>> {
        const bool kept = std::any_of(cache.lists.begin(), cache.lists.end(),
                                      [&](const auto& l) { return l->terms == terms; });
        if (!kept) return KeptOrMissing<R>{std::nullopt, &cache};
        const KeptList* list = VANTOLO_TRY(kept_list(conn, cache, terms));
        return KeptOrMissing<R>{VANTOLO_TRY(of(*list)), &cache};
      });
}

// What `of` answers of the session's list, kept between calls. Nothing kept under these terms
// (the first call, or the terms changed): every item is read, which takes a while at a big shop,
// so it is read in one snapshot on the reader connection while sales go on committing, then kept
// and brought up to what committed meanwhile.
template <class R, class Of>
Result<R> from_kept_list(App& app, const Session& session, std::string_view today, Of&& of) {
  auto first = VANTOLO_TRY(kept_answer_if_any<R>(app, session, today, of));
  if (first.answer) return std::move(*first.answer);

  std::lock_guard reading(first.cache->reading_whole);
  auto again = VANTOLO_TRY(kept_answer_if_any<R>(app, session, today, of));
  if (again.answer) return std::move(*again.answer);  // another caller read it meanwhile
  auto whole =
      VANTOLO_TRY(app.shared().read_list([&](db::Conn& conn) -> Result<std::unique_ptr<KeptList>> {
        auto terms = VANTOLO_TRY(list_terms(conn, session, today));
        return whole_list(conn, terms, VANTOLO_TRY(stamps_now(conn)));
      }));
  auto answer = with_kept_lists<R>(
      app, session, today,
      [&](db::Conn& conn, const ListTerms& terms, ItemListCache& cache) -> Result<R> {
        // Settings changed in between: the list read is of other terms and goes; the kept lists
        // answer as ever.
        if (whole->terms == terms) {
          std::erase_if(cache.lists, [&](const auto& l) { return l->terms == terms; });
          if (cache.lists.size() >= MAX_KEPT_LISTS) cache.lists.erase(cache.lists.begin());
          cache.lists.push_back(std::move(whole));
        }
        return of(*VANTOLO_TRY(kept_list(conn, cache, terms)));
      });
  // Reading every item left the reading's blocks free: given back, outside the lock.
  whole.reset();
  exec::give_back_heap();
  return answer;
}

}  // namespace

Result<ItemListText> list_items_text(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  return from_kept_list<ItemListText>(app, session, app.clock().today_iso(), text_of);
}

namespace {

// More changes than this and the page is better served by the whole list.
constexpr size_t MOST_CHANGES_SENT = 2'000;

// The terms as the page is told them: the views of two marks with the same text were written
// under the same terms, from records whose stamps count in the same generation
// (AppShared::list_generation). Other records, or these before a restore, count in another: the
// restored stamps count on from the backup's, past the numbers of a page's mark taken before, and
// such a mark would look current while it misses what the restore changed.
std::string terms_text(std::string_view generation, const ListTerms& t) {
  return fmt::format("{}|{}|{}|{}|{}|{}", generation, t.shop_id, t.show_costs ? "costs" : "",
                     t.pharmacy ? "rx" : "", t.alert_days, t.today);
}

}  // namespace

Result<ItemListChanges> item_list_changes(App& app, const std::optional<ItemListMark>& since) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  std::string today = app.clock().today_iso();
  // One snapshot on the lists' reader connection: the mark and the changes read agree, whatever
  // commits meanwhile.
  return app.shared().read_list([&](db::Conn& conn) -> Result<ItemListChanges> {
    auto terms = VANTOLO_TRY(list_terms(conn, session, today));
    const Stamps now = VANTOLO_TRY(stamps_now(conn));
    ItemListChanges out;
    out.mark =
        ItemListMark{terms_text(app.shared().list_generation(), terms), now.items, now.categories};
    const Stamps from = since ? Stamps{since->items, since->categories} : Stamps{};
    // A mark from other terms or other records (another database, or this one before a restore),
    // or from beyond the till's: what the page holds is no part of this list.
    if (!since || since->terms != out.mark.terms || from.items > now.items ||
        from.categories > now.categories) {
      out.whole = true;
      return out;
    }
    if (from == now) return out;
    auto changed = VANTOLO_TRY(db::query_all<std::string>(
        conn, std::string(Changed::CHANGED_ITEMS), terms.shop_id, from.items, from.categories));
    if (changed.size() > MOST_CHANGES_SENT) {
      out.whole = true;
      return out;
    }
    std::unordered_set<std::string> live;
    bool refused = false;
    VANTOLO_TRY(each_changed_view(
        conn, terms, from, [&](std::string id, std::string, Result<ItemView> view) -> Status {
          if (!view) {
            refused = true;  // the whole list gives its reason
            return {};
          }
          live.insert(std::move(id));
          out.items.push_back(std::move(*view));
          return {};
        }));
    if (refused) {
      out.items.clear();
      out.whole = true;
      return out;
    }
    for (auto& id : changed)
      if (!live.contains(id)) out.gone.push_back(std::move(id));
    return out;
  });
}

Result<std::vector<ItemView>> list_items_from_ledger(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  std::string today = app.clock().today_iso();
  auto g = app.shared().lock();
  auto terms = VANTOLO_TRY(list_terms(g.conn(), session, today));
  return item_views(g.conn(), terms, stock_from_ledger);
}

}  // namespace vantolo::app

namespace vantolo::app::stock_detail {

bool in_list_order(std::string_view name_a, std::string_view id_a, std::string_view name_b,
                   std::string_view id_b) {
  return app::listed_before(name_a, id_a, name_b, id_b);
}

std::vector<std::string> item_list_catch_up_statements() {
  return {std::string(item_list::Changed::CHANGED_ITEMS), item_list::changed_rows_query()};
}

Result<StockFigures> stock_figures_locked(db::Conn& conn, const Session& session,
                                          std::string_view today) {
  auto terms = VANTOLO_TRY(item_list::list_terms(conn, session, today));
  StockFigures out;
  std::vector<std::string> low, to_count;
  VANTOLO_TRY(item_list::each_figures(conn, terms, [&](Result<ItemView> view) -> Status {
    const ItemView& v = VANTOLO_TRY(view);
    if (!v.active) return {};
    ++out.item_count;
    out.total_value = VANTOLO_TRY(core::money_add(out.total_value, v.stock_value.value_or(0)));
    if (v.low) low.push_back(v.id);
    if (v.needs_count) to_count.push_back(v.id);
    return {};
  }));
  out.low = VANTOLO_TRY(item_list::views_of_ids(conn, terms, low));
  out.to_count = VANTOLO_TRY(item_list::views_of_ids(conn, terms, to_count));
  return out;
}

Result<std::vector<ItemView>> item_views_locked(db::Conn& conn, const Session& session,
                                                std::string_view today) {
  auto terms = VANTOLO_TRY(item_list::list_terms(conn, session, today));
  return item_list::item_views(conn, terms, item_list::kept_stock);
}

}  // namespace vantolo::app::stock_detail
