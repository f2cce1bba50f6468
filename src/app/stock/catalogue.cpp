// The catalogue commands and the item pieces they share. Every edit makes its rows and its audit
// entry in one write transaction; a call that would change nothing writes nothing, so nothing is
// queued for the other tills.
#include "app/stock/catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "app/settings.hpp"
#include "app/sync_state.hpp"
#include "app/synced_write.hpp"
#include "core/codes.hpp"
#include "core/dates.hpp"
#include "core/input_rules.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {
namespace {

// The select in categories_with_counts gives its columns in this same order: id, name, then a
// count subquery without an alias. "item count" in the mapping below is therefore a label, not a
// name found in the SQL.
struct CategoryCountRow {
  std::string id;
  std::string name;
  int64_t item_count = 0;
};

struct IdName {
  std::string id;
  std::string name;
};

}  // namespace
}  // namespace vantolo::app

// The specialisation has to stand in a namespace that encloses vantolo::db, and before the first
// query that reads this row type. That is why vantolo::app is closed above and opened again below.
template <> struct vantolo::db::RowColumns<vantolo::app::CategoryCountRow> {
  using T = vantolo::app::CategoryCountRow;
  static constexpr auto columns() {
    return std::tuple{column("c.id", &T::id), column("c.name", &T::name),
                      column("item count", &T::item_count)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::IdName> {
  using T = vantolo::app::IdName;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id), column("name", &T::name)};
  }
};

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {

// Counted in characters by core::char_count, after trimming. The refusal in check_item_fields
// spells out 80 in its text, so the two have to change together.
constexpr size_t ITEM_NAME_MAX = 80;
// Holds for the base unit and for the pack unit alike.
constexpr size_t ITEM_UNIT_MAX = 20;
constexpr int64_t MAX_REORDER_LEVEL = 10'000'000;
// Inclusive. A size of 1 is accepted as well, but a pack price asks for at least 2.
constexpr int64_t MAX_PACK_SIZE = 100'000;
constexpr int64_t MAX_OPENING_STOCK = 10'000'000;

// Shorthand for functions that return a bare Status. Those returning a Result of something else
// build the same failure with fail and core::invalid_input.
Status invalid(std::string_view text) { return fail(core::invalid_input(text)); }

// a x b within 64 bits, or "that amount is too large".
Status product_fits(int64_t a, int64_t b) {
  // The product itself is dropped: what counts is whether the multiplication overflowed.
  if (!core::checked_mul(a, b)) return fail(core::amount_too_large());
  return {};
}

// The signed-in person's item of this shop: another shop's item looks like no item.
Result<Item> load_shop_item(db::Conn& conn, std::string_view id, std::string_view shop_id) {
  auto item = VANTOLO_TRY(load_item(conn, id));
  // load_item is given no shop, so the shop is compared here. Later writes find the row by item id
  // alone, which makes this check the one that keeps a command inside its own shop.
  if (item.shop_id != shop_id) return fail(AppError::not_found("item"));
  return item;
}

// The order of the tests matters: expired is settled before the alert window. With alert_days at
// 30, -1 is Expired, 0 and 30 are Expiring, 31 is Ok, and a batch without an expiry date is Ok.
ExpiryState state_of(std::optional<int64_t> days_left, int64_t alert_days) {
  if (!days_left) return ExpiryState::Ok;
  if (*days_left < 0) return ExpiryState::Expired;
  if (*days_left <= alert_days) return ExpiryState::Expiring;
  return ExpiryState::Ok;
}

// The device number of this till's receipt letters; a database without its device row is A.
// Asked only to make a code, so it refuses while a restored till has not caught up.
Result<int> this_device_number(db::Conn& conn) {
  VANTOLO_TRY(refuse_until_caught_up(conn, NumberKind::ItemCode));
  auto device = VANTOLO_TRY(load_this_device(conn));
  return core::item_code_device_number(device ? device->receipt_prefix : std::string("A"));
}

// Differs on purpose from barcode_holder, which skips removed items: a removed item's barcode may
// be put on another item by hand, yet it still counts here when a new code is worked out.
Result<std::vector<std::string>> shop_barcodes(db::Conn& conn, std::string_view shop_id) {
  // Removed items count too, so a code is never handed out twice.
  return db::query_all<std::string>(
      conn, "SELECT barcode FROM items WHERE shop_id = ?1 AND barcode IS NOT NULL", shop_id);
}

}  // namespace

// ---- Checks ----

bool sets_price_above_ceiling(const ItemInput& in, const ItemInput* stored) {
  // A price equal to the stored one passes whatever its size, so an item already above the ceiling
  // can still have its other fields edited. With a ceiling of 1,000 and a stored price of 1,200,
  // sending 1,200 passes, 1,100 is refused and 900 passes. Without a stored item every price is
  // held to its ceiling.
  const auto set_above = [&](auto member, int64_t ceiling) {
    const auto& value = in.*member;
    if (stored && value == (*stored).*member) return false;
    // The sell and cost prices are plain integers, the pack and wholesale prices are optional. The
    // branch is picked at compile time because *value would not compile for an integer; an absent
    // price is never above the ceiling.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, int64_t>)
      return value > ceiling;
    else
      return value && *value > ceiling;
  };
  return set_above(&ItemInput::sell_price, core::MAX_PRICE) ||
         set_above(&ItemInput::pack_price, core::MAX_PRICE) ||
         set_above(&ItemInput::wholesale_price, core::MAX_PRICE) ||
         set_above(&ItemInput::cost_price, core::MAX_COST_PRICE);
}

// Gives one of three results: a failure, no value, or the trimmed text. Blank text counts as no
// value, so " 500mg " becomes "500mg" and a field of spaces is stored as null rather than as an
// empty string.
Result<std::optional<std::string>> check_optional_text(const std::optional<std::string>& v,
                                                       size_t max, std::string_view label) {
  if (!v) return std::optional<std::string>();
  std::string t = core::trim(*v);
  if (t.empty()) return std::optional<std::string>();
  // Measured after trimming, so spaces around the text do not use up the limit.
  if (core::char_count(t) > max)
    return fail(
        core::invalid_input(fmt::format("the {} is too long ({} characters at most)", label, max)));
  if (core::has_control_character(t)) return fail(core::control_character_refusal(label));
  return std::optional<std::string>(std::move(t));
}

// The full check for an item: the field rules first, then the price ceiling on the cleaned copy,
// where a pack or wholesale price of 0 has already become none. Pass the stored item for a change,
// so that its unchanged prices are let through.
Result<ItemInput> check_item_input(const ItemInput& in, const ItemInput* stored) {
  auto out = VANTOLO_TRY(check_item_fields(in));
  if (sets_price_above_ceiling(out, stored))
    return fail(core::invalid_input(core::PRICE_TOO_LARGE));
  return out;
}

// Checks the fields without touching the database and returns a cleaned copy. Callers must store
// that copy and not their input, because trimming and the turning of blanks and zeros into null
// happen in it, and same_item_input compares against it. The price ceiling, the category's
// existence and duplicate names are left to the callers.
Result<ItemInput> check_item_fields(const ItemInput& in) {
  ItemInput out = in;
  out.name = core::trim(in.name);
  if (out.name.empty()) return fail(core::invalid_input("enter the item's name"));
  if (core::char_count(out.name) > ITEM_NAME_MAX)
    return fail(core::invalid_input("the name is too long (80 characters at most)"));
  if (core::has_control_character(out.name)) return fail(core::control_character_refusal("name"));
  out.base_unit = core::trim(in.base_unit);
  // A blank unit and one over 20 characters get the same refusal.
  if (out.base_unit.empty() || core::char_count(out.base_unit) > ITEM_UNIT_MAX)
    return fail(core::invalid_input("enter the unit it is sold in (e.g. piece, bottle, tablet)"));
  if (core::has_control_character(out.base_unit))
    return fail(core::control_character_refusal("unit"));
  if (in.cost_price < 0 || in.sell_price < 0)
    return fail(core::invalid_input("prices cannot be negative"));
  if (in.reorder_level < 0 || in.reorder_level > MAX_REORDER_LEVEL)
    return fail(core::invalid_input("the reorder level must be 0 or more"));
  if (in.pack_size && (*in.pack_size < 1 || *in.pack_size > MAX_PACK_SIZE))
    return fail(core::invalid_input("the pack size must be at least 1"));
  // Cleaned before the pack price is looked at, because the test below reads out.pack_unit: a unit
  // made of spaces must count as no pack.
  auto pack_unit = VANTOLO_TRY(check_optional_text(in.pack_unit, ITEM_UNIT_MAX, "pack unit"));
  out.pack_unit = std::move(pack_unit);
  // A pack price of 0 means no pack price and is stored as null. Any other needs a pack unit and a
  // size of 2 or more: 4,500 for a "box" of 12 passes, the same price with a size of 1 is refused.
  // Negative prices enter this branch too and are turned down inside it.
  if (in.pack_price && *in.pack_price != 0) {
    if (!out.pack_unit || !in.pack_size || *in.pack_size < 2)
      return fail(
          core::invalid_input("a pack price needs the pack (e.g. box) and how many are in it"));
    if (*in.pack_price < 0) return fail(core::invalid_input("prices cannot be negative"));
  } else {
    out.pack_price.reset();
  }
  // Same rule as the pack price, without the need for a pack: 0 becomes null, a negative price is
  // refused.
  if (in.wholesale_price && *in.wholesale_price != 0) {
    if (*in.wholesale_price < 0) return fail(core::invalid_input("prices cannot be negative"));
  } else {
    out.wholesale_price.reset();
  }
  // An empty id stands for no category. Left as it is, save_item would look it up as a category
  // id.
  if (in.category_id && in.category_id->empty()) out.category_id.reset();
  // Pairs a member pointer with its limit and label, so one loop can read the field from the input
  // and write the cleaned text to the same field of the copy.
  struct Text {
    std::optional<std::string> ItemInput::*member;
    size_t max;
    std::string_view label;
  };
  // The barcode limit of 40 is written again in set_item_barcode, which checks a barcode on its
  // own; keep the two equal.
  for (const Text& t :
       {Text{&ItemInput::generic_name, 80, "generic name"},
        Text{&ItemInput::strength, 30, "strength"}, Text{&ItemInput::form, 30, "form"},
        Text{&ItemInput::barcode, 40, "barcode"}}) {
    auto checked = VANTOLO_TRY(check_optional_text(in.*t.member, t.max, t.label));
    out.*t.member = std::move(checked);
  }
  // A whole pack at the unit price or cost is what a sale or a stock value multiplies out.
  if (out.pack_size) {
    // At the largest pack, 100,000, a price still fits up to about 92 trillion, since the 64-bit
    // limit is about 9.2 quintillion.
    VANTOLO_TRY(product_fits(*out.pack_size, out.sell_price));
    VANTOLO_TRY(product_fits(*out.pack_size, out.cost_price));
  }
  return out;
}

// ---- Lookups and row writers ----

Result<bool> category_exists(db::Conn& conn, std::string_view category_id,
                             std::string_view shop_id) {
  // EXISTS yields a row whether or not the category is found, so the answer lies in the value.
  // Another shop's category and a deleted one both give false.
  auto found =
      VANTOLO_TRY(db::query_one<bool>(conn,
                                      "SELECT EXISTS (SELECT 1 FROM categories WHERE id = ?1 AND "
                                      "shop_id = ?2 AND deleted_at IS NULL)",
                                      category_id, shop_id));
  return found.value_or(false);
}

// Takes no shop, so the id must be vouched for first: the category commands call category_exists
// before this, and item_detail takes the id from an item already matched to the shop. A deleted
// category gives no name.
Result<std::optional<std::string>> category_name(db::Conn& conn, std::string_view category_id) {
  return db::query_one<std::string>(
      conn, "SELECT name FROM categories WHERE id = ?1 AND deleted_at IS NULL", category_id);
}

// Returns the name of the item that has the barcode, for use in the refusal. IS NOT is needed
// because except may be absent: "id IS NOT NULL" holds for every stored id, while "id <> NULL"
// would match no row and hide every clash. Archived items still hold their barcode, as the query
// tests deleted_at and not active.
Result<std::optional<std::string>> barcode_holder(db::Conn& conn, std::string_view shop_id,
                                                  std::string_view barcode,
                                                  std::optional<std::string_view> except) {
  return db::query_one<std::string>(conn,
                                    "SELECT name FROM items WHERE shop_id = ?1 AND barcode = ?2 "
                                    "AND deleted_at IS NULL AND id IS NOT ?3",
                                    shop_id, barcode, except);
}

// NOCASE in SQLite folds ASCII letters only: "Paracetamol" clashes with "PARACETAMOL", but "É" and
// "é" count as different. The except argument works as in barcode_holder and lets an item keep its
// own name.
Result<bool> item_name_taken(db::Conn& conn, std::string_view shop_id, std::string_view name,
                             std::optional<std::string_view> except) {
  auto taken =
      VANTOLO_TRY(db::query_one<bool>(conn,
                                      "SELECT EXISTS (SELECT 1 FROM items WHERE shop_id = ?1 AND "
                                      "name = ?2 COLLATE NOCASE AND deleted_at IS NULL AND id IS "
                                      "NOT ?3)",
                                      shop_id, name, except));
  return taken.value_or(false);
}

// The two layers mean different things: the outer failure says a query failed, the inner error is
// a refusal to show, and nullopt says both are free. Call it inside the write transaction that
// stores the item, as save_item does, so that no other write can take the name in between. When
// both are taken, the name is the one reported.
Result<std::optional<AppError>> item_name_or_barcode_taken(db::Conn& conn, std::string_view shop_id,
                                                           const ItemInput& in,
                                                           std::optional<std::string_view> except) {
  if (VANTOLO_TRY(item_name_taken(conn, shop_id, in.name, except)))
    return core::invalid_input(fmt::format("there is already an item called {}", in.name));
  // Items without a barcode never clash, so any number of them may go without.
  if (in.barcode) {
    auto holder = VANTOLO_TRY(barcode_holder(conn, shop_id, *in.barcode, except));
    if (holder) return core::invalid_input(fmt::format("that barcode is already on {}", *holder));
  }
  return std::nullopt;
}

// For callers that do not need the batch id; it is dropped here, and save_item asks
// item_stock_batch for the batch when it has opening stock to record.
Result<std::string> insert_item(WriteCtx& ctx, std::string_view shop_id, const ItemInput& in) {
  auto ids = VANTOLO_TRY(insert_item_with_batch(ctx, shop_id, in));
  return std::move(ids.item_id);
}

// Writes the item and its first batch in the caller's transaction, so neither is left without the
// other. It checks nothing: the input must be cleaned and its name and barcode found free
// beforehand.
Result<NewItemIds> insert_item_with_batch(WriteCtx& ctx, std::string_view shop_id,
                                          const ItemInput& in) {
  std::string id = platform::new_uuid_v7(ctx.at_ms);
  // Columns and arguments are matched by position, so a new column goes into the same place in
  // both lists. The literal 1 is the active flag: a new item is never archived.
  VANTOLO_TRY(
      insert_synced<"items", "id, shop_id, name, category_id, generic_name, strength, form, "
                             "barcode, base_unit, pack_unit, pack_size, cost_price, sell_price, "
                             "reorder_level, rx_only, active, pack_price, wholesale_price">(
          ctx, id, shop_id, in.name, in.category_id, in.generic_name, in.strength, in.form,
          in.barcode, in.base_unit, in.pack_unit, in.pack_size, in.cost_price, in.sell_price,
          in.reorder_level, in.rx_only, int64_t{1}, in.pack_price, in.wholesale_price));
  std::string batch = platform::new_uuid_v7(ctx.at_ms);
  // The first batch carries no batch number, expiry date or cost of its own. It gives stock
  // movements a batch to point to, such as the opening stock in save_item.
  VANTOLO_TRY(insert_synced<"batches", "id, shop_id, item_id, received_at">(ctx, batch, shop_id, id,
                                                                            ctx.at));
  return NewItemIds{std::move(id), std::move(batch)};
}

// Writes every field of the input, not just those that differ. To change one field, start from
// item_input_of the stored item and alter that, or the others are overwritten. The active flag is
// not touched. It writes even when nothing differs, so callers compare first.
Status update_item_row(WriteCtx& ctx, std::string_view item_id, const ItemInput& in) {
  return update_synced<"items",
                       "name = ?2, category_id = ?3, generic_name = ?4, strength = ?5, form = ?6, "
                       "barcode = ?7, base_unit = ?8, pack_unit = ?9, pack_size = ?10, "
                       "cost_price = ?11, sell_price = ?12, reorder_level = ?13, rx_only = ?14, "
                       "pack_price = ?15, wholesale_price = ?16",
                       "id = ?1">(ctx, item_id, in.name, in.category_id, in.generic_name,
                                  in.strength, in.form, in.barcode, in.base_unit, in.pack_unit,
                                  in.pack_size, in.cost_price, in.sell_price, in.reorder_level,
                                  in.rx_only, in.pack_price, in.wholesale_price);
}

// The values are matched to ItemInput's fields by position, so this list must follow the order of
// that struct. Several neighbours share a type, and swapping two of them would still compile.
ItemInput item_input_of(const Item& item) {
  return ItemInput{item.name,      item.category_id, item.generic_name,   item.strength,
                   item.form,      item.barcode,     item.base_unit,      item.pack_unit,
                   item.pack_size, item.cost_price,  item.sell_price,     item.reorder_level,
                   item.rx_only,   item.pack_price,  item.wholesale_price};
}

// Absent values are written as null instead of being left out, so both sides of a comparison have
// the same keys and a barcode that was added can show as a change from null.
nlohmann::json item_input_to_json(const ItemInput& in) {
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"name", in.name},
                        {"category_id", opt(in.category_id)},
                        {"generic_name", opt(in.generic_name)},
                        {"strength", opt(in.strength)},
                        {"form", opt(in.form)},
                        {"barcode", opt(in.barcode)},
                        {"base_unit", in.base_unit},
                        {"pack_unit", opt(in.pack_unit)},
                        {"pack_size", opt(in.pack_size)},
                        {"cost_price", in.cost_price},
                        {"sell_price", in.sell_price},
                        {"reorder_level", in.reorder_level},
                        {"rx_only", in.rx_only},
                        {"pack_price", opt(in.pack_price)},
                        {"wholesale_price", opt(in.wholesale_price)}};
}

// Both sides go through the same JSON form, so the keys in the audit detail are those of
// item_input_to_json.
nlohmann::json item_change_detail(const ItemInput& before, const ItemInput& now) {
  return changed_fields(item_input_to_json(before), item_input_to_json(now));
}

// The time of the picture's last change serves as its version, so the picture itself need not be
// read. An item whose picture was taken away keeps its row with a null photo, which is why the
// query tests for that.
Result<std::optional<std::string>> item_photo_version(db::Conn& conn, std::string_view item_id) {
  return db::query_one<std::string>(conn,
                                    "SELECT updated_at FROM item_photos WHERE id = ?1 AND photo "
                                    "IS NOT NULL AND deleted_at IS NULL",
                                    item_id);
}

// The count is a subquery and not a join, so a category without items is still listed, with 0.
// Archived and removed items are not counted.
Result<std::vector<CategoryRow>> categories_with_counts(db::Conn& conn, std::string_view shop_id) {
  auto rows = VANTOLO_TRY(db::query_all<CategoryCountRow>(
      conn,
      "SELECT c.id, c.name, (SELECT count(*) FROM items i WHERE i.category_id = c.id AND "
      "i.active = 1 AND i.deleted_at IS NULL)\n"
      "FROM categories c WHERE c.shop_id = ?1 AND c.deleted_at IS NULL ORDER BY c.name COLLATE "
      "NOCASE",
      shop_id));
  std::vector<CategoryRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(CategoryRow{std::move(r.id), std::move(r.name), r.item_count});
  return out;
}

// Ignores the case of ASCII letters, so "drinks" finds "Drinks". A deleted category is passed
// over, which leaves its name free for a new one.
Result<std::optional<std::string>> find_category(db::Conn& conn, std::string_view shop_id,
                                                 std::string_view name) {
  return db::query_one<std::string>(conn,
                                    "SELECT id FROM categories WHERE shop_id = ?1 AND name = ?2 "
                                    "COLLATE NOCASE AND deleted_at IS NULL",
                                    shop_id, name);
}

// Does not look for a category of the same name; save_category does that first, in the same
// transaction.
Result<std::string> insert_category(WriteCtx& ctx, std::string_view shop_id,
                                    std::string_view name) {
  std::string id = platform::new_uuid_v7(ctx.at_ms);
  VANTOLO_TRY(insert_synced<"categories", "id, shop_id, name">(ctx, id, shop_id, name));
  return id;
}

Status rename_category(WriteCtx& ctx, std::string_view id, std::string_view name) {
  return update_synced<"categories", "name = ?2", "id = ?1">(ctx, id, name);
}

// The codes in given are treated as in use though no item holds them yet, so a caller can ask for
// several before saving. Nothing is stored here: a code is not reserved until an item is saved
// with it.
Result<std::string> make_item_code(db::Conn& conn, std::string_view shop_id,
                                   std::span<const std::string> given) {
  // Asked for first, so a refusal comes before the shop's barcodes are read.
  auto device = VANTOLO_TRY(this_device_number(conn));
  auto codes = VANTOLO_TRY(shop_barcodes(conn, shop_id));
  codes.insert(codes.end(), given.begin(), given.end());
  return core::next_item_code(device, codes);
}

// Looks at the outer form and does not decode the picture. The size limit covers the whole string,
// prefix included, and is tested before the scan that visits every character.
Status check_photo(std::string_view photo) {
  constexpr std::string_view PREFIX = "data:image/jpeg;base64,";
  if (!photo.starts_with(PREFIX)) return invalid("the picture must be a JPEG");
  if (photo.size() > MAX_PHOTO_CHARS)
    return invalid("the picture is too big: choose another or take it again");
  std::string_view payload = photo.substr(PREFIX.size());
  auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  };
  if (!payload.starts_with("/9j/") || !std::all_of(payload.begin(), payload.end(), base64))
    return invalid("that picture can't be read");
  return {};
}

// ---- Item detail ----

Result<ItemDetail> item_detail(App& app, const std::string& id) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  // Costs are shown to the owner alone. For other roles the unit cost and value below are left
  // unset, and build_item_view is told the same.
  bool show_costs = session.role == Role::Owner;
  std::string today = app.clock().today_iso();
  // Held until the function returns, so the item, its history, its batches and the settings all
  // describe the same moment.
  auto g = app.shared().lock();
  db::Conn& conn = g.conn();
  auto item = VANTOLO_TRY(load_shop_item(conn, id, session.shop_id));
  auto history = VANTOLO_TRY(item_movement_history(conn, item.id));
  std::vector<CostLot> lots;
  lots.reserve(history.size());
  // A second, smaller copy of the history, in the form that both the item view and the average
  // cost take. It is built before the ledger loop moves the texts out of the history.
  for (const auto& e : history) lots.push_back(CostLot{e.qty, e.unit_cost, e.type});
  std::optional<std::string> category;
  if (item.category_id) {
    auto name = VANTOLO_TRY(category_name(conn, *item.category_id));
    category = std::move(name);
  }
  auto item_flags = VANTOLO_TRY(count_flag_times(conn, session.shop_id, item.id));
  auto settings = VANTOLO_TRY(load_shop_settings(conn, session.shop_id));
  auto alert_days = static_cast<int64_t>(settings.expiry_alert_days);
  std::vector<BatchStock> batches;
  // Outside pharmacy mode the batches stay empty, so the result has no batch lines and the view is
  // built without an expiry context.
  if (settings.pharmacy_mode) {
    auto b = VANTOLO_TRY(lots_for_item(conn, item.id));
    batches = std::move(b);
  }
  std::optional<ExpiryContext> expiry;
  if (settings.pharmacy_mode) expiry = ExpiryContext{batches, today, alert_days};
  auto view =
      VANTOLO_TRY(build_item_view(item, std::move(category), lots, item_flags, show_costs, expiry));
  auto photo = VANTOLO_TRY(item_photo_version(conn, item.id));
  view.photo = std::move(photo);

  // The cost used below for a batch that has none of its own.
  auto average = VANTOLO_TRY(ledger_average_cost(lots));
  ItemDetail out;
  out.item = std::move(view);
  for (const BatchStock& b : batches) {
    // Used-up batches are left out. One with a negative quantity is kept, so the shortfall can be
    // seen.
    if (b.qty == 0) continue;
    BatchLine line;
    line.id = b.id;
    line.batch_no = b.batch_no;
    line.expiry_date = b.expiry_date;
    if (b.expiry_date) line.days_left = core::days_between(*b.expiry_date, today);
    line.state = state_of(line.days_left, alert_days);
    line.on_hand = b.qty;
    line.received_at = b.received_at;
    if (show_costs) {
      int64_t cost = b.cost_price.value_or(average);
      line.unit_cost = cost;
      line.value = 0;
      // A batch below zero keeps a value of 0 instead of a negative one.
      if (b.qty >= 1) {
        // The product is taken in 128 bits because it can pass 64 bits before the division by 100
        // brings it down; the result is then tested against the 64-bit limit. For example, 12 on
        // hand at a cost of 250 give 3,000, and a value of 30.
        __int128 v = core::div_round(static_cast<__int128>(b.qty) * cost, 100);
        if (v > std::numeric_limits<int64_t>::max()) return fail(core::amount_too_large());
        line.value = static_cast<int64_t>(v);
      }
    }
    out.batches.push_back(std::move(line));
  }
  // Running stock after each movement, which needs the history oldest first. Movements of +10, -3
  // and -2 give balances of 10, 7 and 5. A sum beyond 64 bits fails the whole call.
  int64_t balance = 0;
  out.ledger.reserve(history.size());
  for (auto& e : history) {
    auto next = core::checked_add(balance, e.qty);
    if (!next) return fail(core::quantity_too_large());
    balance = *next;
    LedgerLine line;
    // True for a movement costed from the last known cost that nobody has reviewed. A movement
    // without a cost source does not match.
    line.awaiting_review = e.cost_source == std::optional<std::string>("last_cost") && !e.reviewed;
    line.id = std::move(e.id);
    line.at = std::move(e.created_at);
    line.kind = e.type;
    line.qty = e.qty;
    line.balance = balance;
    line.reason = std::move(e.reason);
    line.note = std::move(e.note);
    line.who = std::move(e.user_name);
    if (show_costs) line.unit_cost = e.unit_cost;
    out.ledger.push_back(std::move(line));
  }
  // Turned round after the balances are worked out, so the newest line comes first and carries the
  // current stock.
  std::reverse(out.ledger.begin(), out.ledger.end());
  return out;
}

// ---- Saving items ----

Result<std::string> save_item(App& app, const SaveItem& req) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  // A change meets its stored item under the lock: the ceiling is checked there.
  auto input = VANTOLO_TRY(req.id ? check_item_fields(req.item) : check_item_input(req.item));
  // Tested for a change too, though the figure is used for a new item only.
  if (req.opening_stock < 0 || req.opening_stock > MAX_OPENING_STOCK)
    return fail(core::invalid_input("opening stock must be 0 or more"));
  if (!req.id && req.opening_stock > 0) {
    // The opening stock is valued at its cost and at its price wherever stock is shown.
    VANTOLO_TRY(product_fits(req.opening_stock, input.cost_price));
    VANTOLO_TRY(product_fits(req.opening_stock, input.sell_price));
  }
  const ItemInput& in = input;
  return app.shared().write([&](WriteCtx& ctx) -> Result<std::string> {
    // Looked up inside the transaction, so the category cannot be deleted between this check and
    // the write.
    if (in.category_id) {
      auto exists = VANTOLO_TRY(category_exists(ctx.conn, *in.category_id, session.shop_id));
      if (!exists) return fail(AppError::not_found("category"));
    }
    std::optional<std::string_view> except;
    // A change leaves its own row out of the duplicate search; otherwise saving an item under its
    // present name would be refused.
    if (req.id) except = *req.id;
    if (auto taken = VANTOLO_TRY(item_name_or_barcode_taken(ctx.conn, session.shop_id, in, except)))
      return fail(std::move(*taken));
    if (!req.id) {
      auto id = VANTOLO_TRY(insert_item(ctx, session.shop_id, in));
      VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "item.add", "item", id,
                              nlohmann::json{{"name", in.name}}));
      // Opening stock is recorded as a received movement at the entered cost and not as a number
      // on the item, so it appears in the ledger like other stock. With 0 no movement is written.
      if (req.opening_stock > 0) {
        auto batch = VANTOLO_TRY(item_stock_batch(ctx.conn, id));
        StockMovement m;
        m.shop_id = session.shop_id;
        m.item_id = id;
        m.batch_id = batch;
        m.type = MovementType::Receive;
        m.qty = req.opening_stock;
        m.unit_cost = in.cost_price;
        m.reason = "opening_stock";
        m.cost_source = "entered";
        m.user_id = session.user_id;
        VANTOLO_TRY(insert_stock_movement(ctx, m));
      }
      return id;
    }
    auto item = VANTOLO_TRY(load_shop_item(ctx.conn, *req.id, session.shop_id));
    ItemInput before = item_input_of(item);
    // The ceiling test put off above: it needs the stored prices, so that one already too high and
    // left alone does not block the edit.
    if (sets_price_above_ceiling(in, &before))
      return fail(core::invalid_input(core::PRICE_TOO_LARGE));
    // Returns before the row and the audit entry are written. The input is already cleaned, so a
    // difference in outer spaces alone does not count as a change.
    if (same_item_input(before, in)) return *req.id;
    VANTOLO_TRY(update_item_row(ctx, *req.id, in));
    nlohmann::json detail = item_change_detail(before, in);
    // Added to the changed fields so that the audit entry names the item even when its name stayed
    // the same.
    detail["item"] = in.name;
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "item.update", "item", *req.id,
                            std::move(detail)));
    return *req.id;
  });
}

// ---- Archiving, barcodes and price changes ----

Status set_item_active(App& app, const std::string& id, bool active) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  return app.shared().write([&](WriteCtx& ctx) -> Status {
    auto item = VANTOLO_TRY(load_shop_item(ctx.conn, id, session.shop_id));
    // Archiving is not removal: deleted_at stays as it was, so an archived item goes on holding
    // its name and barcode against other items.
    VANTOLO_TRY(update_synced<"items", "active = ?2", "id = ?1">(ctx, id, active));
    return write_audit(ctx, session.shop_id, session.user_id,
                       active ? "item.restore" : "item.archive", "item", id,
                       nlohmann::json{{"name", item.name}});
  });
}

// Puts a barcode on an item and leaves its other fields as stored. A blank barcode is refused, so
// this command cannot clear one; save_item can, by sending the item without it.
Status set_item_barcode(App& app, const std::string& id, const std::string& barcode) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  auto checked = VANTOLO_TRY(check_optional_text(barcode, 40, "barcode"));
  if (!checked) return invalid("scan or type the barcode");
  const std::string& code = *checked;
  return app.shared().write([&](WriteCtx& ctx) -> Status {
    auto item = VANTOLO_TRY(load_shop_item(ctx.conn, id, session.shop_id));
    auto holder =
        VANTOLO_TRY(barcode_holder(ctx.conn, session.shop_id, code, std::string_view(id)));
    if (holder) return invalid(fmt::format("that barcode is already on {}", *holder));
    // Scanning the code the item already has succeeds without a write or an audit entry.
    if (item.barcode == code) return {};
    ItemInput in = item_input_of(item);
    in.barcode = code;
    VANTOLO_TRY(update_item_row(ctx, id, in));
    // The inner braces make a two-value array, old then new, with null for an item that had no
    // barcode.
    return write_audit(
        ctx, session.shop_id, session.user_id, "item.update", "item", id,
        nlohmann::json{
            {"barcode",
             {item.barcode ? nlohmann::json(*item.barcode) : nlohmann::json(nullptr), code}},
            {"item", item.name}});
  });
}

// Changes the prices of many items in one transaction. An unknown item or a price that breaks a
// rule fails the whole call and names the item where it is known; a price above the ceiling skips
// just that item and reports its name.
Result<PricesChanged> change_prices(App& app, const std::vector<PriceChange>& changes) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  if (changes.empty()) return fail(core::invalid_input("choose the items to change"));
  if (changes.size() > MAX_PRICE_CHANGES)
    return fail(core::invalid_input("change at most 5,000 items at a time"));
  return app.shared().write([&](WriteCtx& ctx) -> Result<PricesChanged> {
    auto opt = [](const std::optional<int64_t>& v) {
      return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    PricesChanged out;
    nlohmann::json entries = nlohmann::json::array();
    uint64_t step = 0;
    for (const PriceChange& c : changes) {
      // Thousands of items on a slow disk take a while: a stop meanwhile gives the whole change
      // up between two items, rather than wait for it.
      VANTOLO_TRY(long_write_goes_on(step++));
      auto item = VANTOLO_TRY(load_shop_item(ctx.conn, c.item_id, session.shop_id));
      // Stricter than check_item_fields, which accepts a sell price of 0.
      if (c.sell_price < 1)
        return fail(core::invalid_input(
            fmt::format("{}: the new price must be more than Le 0", item.name)));
      ItemInput before = item_input_of(item);
      ItemInput wanted = before;
      // All three prices are replaced, so a change that leaves out the pack or wholesale price
      // clears the stored one.
      wanted.sell_price = c.sell_price;
      wanted.pack_price = c.pack_price;
      wanted.wholesale_price = c.wholesale_price;
      // Not passed through VANTOLO_TRY, so that the item's name can be put before the message;
      // among thousands of items the bare text would not say which one failed.
      auto checked = check_item_fields(wanted);
      if (!checked)
        return fail(
            core::invalid_input(fmt::format("{}: {}", item.name, checked.error().message())));
      // One item a rule would take above the ceiling leaves the rest of the change to be made.
      if (sets_price_above_ceiling(*checked, &before)) {
        out.above_ceiling.push_back(item.name);
        continue;
      }
      // An unchanged item is neither written nor counted. An item listed twice is loaded again
      // with the first change already in it, and counts twice if the second changes it too.
      if (same_item_input(*checked, before)) continue;
      VANTOLO_TRY(update_item_row(ctx, item.id, *checked));
      entries.push_back(nlohmann::json{
          {"item", checked->name},
          {"pack_price", {opt(before.pack_price), opt(checked->pack_price)}},
          {"sell_price", {before.sell_price, checked->sell_price}},
          {"wholesale_price", {opt(before.wholesale_price), opt(checked->wholesale_price)}}});
    }
    // One audit entry covers the whole call, so it has no single item id and lists the items with
    // their old and new prices instead. If nothing changed, none is written.
    if (!entries.empty()) {
      VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "item.prices", "item",
                              std::nullopt, nlohmann::json{{"items", entries}}));
    }
    out.changed = static_cast<uint64_t>(entries.size());
    return out;
  });
}

// ---- Pictures ----

Result<nlohmann::json> item_photos(App& app, const std::vector<std::string>& ids) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  if (ids.size() > MAX_PHOTOS_ASKED)
    return fail(core::invalid_input("ask for at most 500 pictures at a time"));
  // Made an object from the start, so a call that finds no pictures returns {} and not null.
  nlohmann::json out = nlohmann::json::object();
  auto g = app.shared().lock();
  for (const std::string& id : ids) {
    auto photo =
        VANTOLO_TRY(db::query_one<std::string>(g.conn(),
                                               "SELECT photo FROM item_photos WHERE id = ?1 AND "
                                               "shop_id = ?2 AND photo IS NOT NULL AND deleted_at "
                                               "IS NULL",
                                               id, session.shop_id));
    // An id without a picture, or one from another shop, is simply missing from the answer; it
    // does not fail the call.
    if (photo) out[id] = std::move(*photo);
  }
  return out;
}

// Without a photo this removes the picture. The row stays with a null photo, which item_photos and
// item_photo_version both treat as no picture.
Status set_item_photo(App& app, const std::string& id, const std::optional<std::string>& photo) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  if (photo) {
    VANTOLO_TRY(check_photo(*photo));
  }
  return app.shared().write([&](WriteCtx& ctx) -> Status {
    auto item = VANTOLO_TRY(load_shop_item(ctx.conn, id, session.shop_id));
    // The picture's row uses the item's id as its own, so an item has at most one. Clearing
    // deleted_at brings back a row that had been marked deleted. The conflict is found by id
    // alone, so the item's shop has to be checked first, as above.
    VANTOLO_TRY(upsert_synced<"item_photos", "id, shop_id, photo", "id",
                              "photo = excluded.photo, deleted_at = NULL">(ctx, id, session.shop_id,
                                                                           photo));
    return write_audit(ctx, session.shop_id, session.user_id,
                       photo ? "item.photo" : "item.photo_remove", "item", id,
                       nlohmann::json{{"name", item.name}});
  });
}

// ---- Item codes ----

Result<std::string> new_item_code(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  auto g = app.shared().lock();
  // Reads under the lock and writes nothing; the code takes effect once an item is saved with it.
  return make_item_code(g.conn(), session.shop_id, {});
}

// Gives a code to items that have no barcode and returns how many got one. An empty list means the
// whole shop, archived items left out. Items named by id are taken even when archived, and those
// with a barcode are passed over.
Result<uint64_t> give_item_codes(App& app, const std::vector<std::string>& ids) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  return app.shared().write([&](WriteCtx& ctx) -> Result<uint64_t> {
    std::vector<Item> chosen;
    if (ids.empty()) {
      auto items = VANTOLO_TRY(load_items(ctx.conn, session.shop_id));
      for (auto& item : items)
        if (item.active && !item.barcode) chosen.push_back(std::move(item));
    } else {
      // An id named twice is given one code, not two of which the first is lost.
      std::unordered_set<std::string_view> seen;
      for (const std::string& id : ids) {
        auto item = VANTOLO_TRY(load_shop_item(ctx.conn, id, session.shop_id));
        if (!item.barcode && seen.insert(id).second) chosen.push_back(std::move(item));
      }
    }
    // Comes before the device number is asked for, so a call with nothing to do returns 0 even on
    // a till that would be refused a code.
    if (chosen.empty()) return uint64_t{0};
    // The shop's codes are read once: each code given here is this device's highest so far, so
    // the next one follows from it alone and the call stays linear in the items.
    auto device = VANTOLO_TRY(this_device_number(ctx.conn));
    auto in_use = VANTOLO_TRY(shop_barcodes(ctx.conn, session.shop_id));
    std::string last;
    for (Item& item : chosen) {
      // The first code is worked out from the shop's whole list, the later ones from the code just
      // given.
      auto code = VANTOLO_TRY(last.empty() ? core::next_item_code(device, in_use)
                                           : core::next_item_code(device, std::span(&last, 1)));
      ItemInput in = item_input_of(item);
      in.barcode = code;
      VANTOLO_TRY(update_item_row(ctx, item.id, in));
      // The old value is a plain null because items with a barcode were never chosen.
      VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "item.update", "item", item.id,
                              nlohmann::json{{"barcode", {nullptr, code}}, {"item", item.name}}));
      last = std::move(code);
    }
    return static_cast<uint64_t>(chosen.size());
  });
}

// ---- Categories ----

Result<std::vector<CategoryRow>> list_categories(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  // Counting every category's items reads the whole item table: on the lists' reader
  // connection, so neither a sale nor a report's read holds it up.
  return app.shared().read_list(
      [&](db::Conn& conn) { return categories_with_counts(conn, session.shop_id); });
}

Result<std::string> save_category(App& app, const std::optional<std::string>& id,
                                  const std::string& name) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  auto checked = core::check_short_name(name);
  if (!checked) return fail(core::invalid_input("enter a category name (40 characters at most)"));
  const std::string& trimmed = *checked;
  return app.shared().write([&](WriteCtx& ctx) -> Result<std::string> {
    // Looked up inside the transaction, so two saves of the same new name cannot both find it
    // free.
    auto existing = VANTOLO_TRY(find_category(ctx.conn, session.shop_id, trimmed));
    if (existing) {
      if (id && *id == *existing) return *id;
      return fail(
          core::invalid_input(fmt::format("there is already a category called {}", trimmed)));
    }
    if (id) {
      auto exists = VANTOLO_TRY(category_exists(ctx.conn, *id, session.shop_id));
      if (!exists) return fail(AppError::not_found("category"));
      // Read before the rename, since the audit entry records the old name beside the new one.
      auto old = VANTOLO_TRY(category_name(ctx.conn, *id));
      VANTOLO_TRY(rename_category(ctx, *id, trimmed));
      VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "category.rename", "category",
                              *id, nlohmann::json{{"name", {old.value_or(""), trimmed}}}));
      return *id;
    }
    auto added = VANTOLO_TRY(insert_category(ctx, session.shop_id, trimmed));
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "category.add", "category",
                            added, nlohmann::json{{"name", trimmed}}));
    return added;
  });
}

Status delete_category(App& app, const std::string& id) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  return app.shared().write([&](WriteCtx& ctx) -> Status {
    auto exists = VANTOLO_TRY(category_exists(ctx.conn, id, session.shop_id));
    if (!exists) return fail(AppError::not_found("category"));
    // Read while the category still exists: category_name skips deleted rows, so after the update
    // below it would find nothing.
    auto name = VANTOLO_TRY(category_name(ctx.conn, id));
    // Items let go of the category before it is marked deleted, so none is left pointing at it.
    // The match is on the category id alone and takes in archived items too; the shop was settled
    // by category_exists.
    VANTOLO_TRY(update_synced<"items", "category_id = NULL", "category_id = ?1">(ctx, id));
    // The row is kept and given the time of the transaction as its deletion time. The lookups in
    // this unit skip such rows, so the name can be used again.
    VANTOLO_TRY(update_synced<"categories", "deleted_at = ?2", "id = ?1">(ctx, id, ctx.at));
    return write_audit(ctx, session.shop_id, session.user_id, "category.delete", "category", id,
                       nlohmann::json{{"name", name.value_or("")}});
  });
}

}  // namespace vantolo::app
