// The catalogue: items as the owner edits them (checks, the row writers, the edit's audit detail),
// one item's page with its batches and ledger, archiving, barcodes and price changes, pictures,
// the shop's own item codes, and categories.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/audit.hpp"
#include "app/stock/item_rows.hpp"
#include "app/stock/stock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

// The fifteen editable fields of an item, in the order the readers use.
struct ItemInput {
  std::string name;
  std::optional<std::string> category_id;
  std::optional<std::string> generic_name;
  std::optional<std::string> strength;
  std::optional<std::string> form;
  std::optional<std::string> barcode;
  std::string base_unit;
  std::optional<std::string> pack_unit;
  std::optional<int64_t> pack_size;
  int64_t cost_price = 0;
  int64_t sell_price = 0;
  int64_t reorder_level = 0;
  bool rx_only = false;
  std::optional<int64_t> pack_price;
  std::optional<int64_t> wholesale_price;
  bool operator==(const ItemInput&) const = default;
};

struct SaveItem {
  std::optional<std::string> id;  // none adds a new item
  ItemInput item;
  int64_t opening_stock = 0;  // a new item's stock on the shelf; ignored on a change
};

struct PriceChange {
  std::string item_id;
  int64_t sell_price = 0;
  std::optional<int64_t> pack_price;
  std::optional<int64_t> wholesale_price;
};

// What a price change did: the items it changed, and the names of those it left as they were
// because a new price would be above the most a price can be.
struct PricesChanged {
  uint64_t changed = 0;
  std::vector<std::string> above_ceiling;
};

struct BatchLine {
  std::string id;
  std::optional<std::string> batch_no;
  std::optional<std::string> expiry_date;
  std::optional<int64_t> days_left;
  ExpiryState state = ExpiryState::Ok;
  int64_t on_hand = 0;
  std::string received_at;
  std::optional<int64_t> unit_cost;
  std::optional<int64_t> value;
};

struct LedgerLine {
  std::string id;
  std::string at;
  MovementType kind = MovementType::Adjust;
  int64_t qty = 0;
  int64_t balance = 0;
  std::optional<std::string> reason;
  std::optional<std::string> note;
  std::optional<std::string> who;
  std::optional<int64_t> unit_cost;
  bool awaiting_review = false;
};

struct ItemDetail {
  ItemView item;
  std::vector<BatchLine> batches;  // pharmacy mode only, first expiry first
  std::vector<LedgerLine> ledger;  // newest first
};

struct CategoryRow {
  std::string id;
  std::string name;
  int64_t item_count = 0;  // live, active items
};

// ---- Checks ----

// Trimmed; blank is none; over `max` characters is "the {label} is too long ({max} characters
// at most)".
core::Result<std::optional<std::string>> check_optional_text(const std::optional<std::string>& v,
                                                             size_t max, std::string_view label);
// The field rules in their fixed order, answering the normalised input. Beyond them, a pack's
// worth at the unit price or cost must stay within 64 bits ("that amount is too large"), so no
// sale or stock value of the item can overflow later. The price ceiling holds for a price that
// is set: with the item as `stored`, a price the input leaves as it is passes as it is, so an
// item saved above the ceiling before it was set can still be edited.
core::Result<ItemInput> check_item_input(const ItemInput& in, const ItemInput* stored = nullptr);
// The same rules but the ceiling, for a caller that meets the stored item only later.
core::Result<ItemInput> check_item_fields(const ItemInput& in);
// Whether the checked input sets a price above the ceiling (with `stored`, one it changes).
bool sets_price_above_ceiling(const ItemInput& in, const ItemInput* stored);

// ---- Lookups and row writers (the caller holds the lock; writers run in its transaction) ----

core::Result<bool> category_exists(db::Conn& conn, std::string_view category_id,
                                   std::string_view shop_id);
core::Result<std::optional<std::string>> category_name(db::Conn& conn,
                                                       std::string_view category_id);
// The name of a live item of the shop holding the barcode, other than `except`.
core::Result<std::optional<std::string>> barcode_holder(db::Conn& conn, std::string_view shop_id,
                                                        std::string_view barcode,
                                                        std::optional<std::string_view> except);
// Whether a live item of the shop other than `except` has the name, without regard to case.
core::Result<bool> item_name_taken(db::Conn& conn, std::string_view shop_id, std::string_view name,
                                   std::optional<std::string_view> except);
// The refusal of a name or barcode that a live item of the shop other than `except` already
// has, checked under the write lock; none when both are free.
core::Result<std::optional<core::AppError>>
item_name_or_barcode_taken(db::Conn& conn, std::string_view shop_id, const ItemInput& in,
                           std::optional<std::string_view> except);
// The item row and its unnumbered stock batch; answers the item's id. Checks nothing.
core::Result<std::string> insert_item(WriteCtx& ctx, std::string_view shop_id, const ItemInput& in);
// The same, answering the batch's id too, for a writer that puts stock on it at once.
struct NewItemIds {
  std::string item_id;
  std::string batch_id;
};
core::Result<NewItemIds> insert_item_with_batch(WriteCtx& ctx, std::string_view shop_id,
                                                const ItemInput& in);
core::Status update_item_row(WriteCtx& ctx, std::string_view item_id, const ItemInput& in);
ItemInput item_input_of(const Item& item);
inline bool same_item_input(const ItemInput& a, const ItemInput& b) { return a == b; }
nlohmann::json item_input_to_json(const ItemInput& in);
// The fields whose JSON values differ, each as [old, new].
nlohmann::json item_change_detail(const ItemInput& before, const ItemInput& now);
// The updated_at of the item's live picture, or none.
core::Result<std::optional<std::string>> item_photo_version(db::Conn& conn,
                                                            std::string_view item_id);

// The shop's live categories by name without regard to case, with their live active items.
core::Result<std::vector<CategoryRow>> categories_with_counts(db::Conn& conn,
                                                              std::string_view shop_id);
core::Result<std::optional<std::string>> find_category(db::Conn& conn, std::string_view shop_id,
                                                       std::string_view name);
core::Result<std::string> insert_category(WriteCtx& ctx, std::string_view shop_id,
                                          std::string_view name);
core::Status rename_category(WriteCtx& ctx, std::string_view id, std::string_view name);

// The next code of this device after the shop's codes in use and `given` (codes already handed
// out in the caller's transaction). Only reads.
core::Result<std::string> make_item_code(db::Conn& conn, std::string_view shop_id,
                                         std::span<const std::string> given);

// A JPEG data URL as the picture store takes it: "the picture must be a JPEG", "the picture is
// too big: choose another or take it again", "that picture can't be read".
core::Status check_photo(std::string_view photo);

// ---- Commands ----

core::Result<ItemDetail> item_detail(App& app, const std::string& id);
core::Result<std::string> save_item(App& app, const SaveItem& req);
core::Status set_item_active(App& app, const std::string& id, bool active);
core::Result<std::string> new_item_code(App& app);
core::Status set_item_barcode(App& app, const std::string& id, const std::string& barcode);
// Item id to data URL, for the items of this shop that have a picture.
core::Result<nlohmann::json> item_photos(App& app, const std::vector<std::string>& ids);
core::Status set_item_photo(App& app, const std::string& id,
                            const std::optional<std::string>& photo);
// An item that a change would take above the price ceiling is left out and named; the others
// are changed.
core::Result<PricesChanged> change_prices(App& app, const std::vector<PriceChange>& changes);
core::Result<uint64_t> give_item_codes(App& app, const std::vector<std::string>& ids);
core::Result<std::vector<CategoryRow>> list_categories(App& app);
core::Result<std::string> save_category(App& app, const std::optional<std::string>& id,
                                        const std::string& name);
core::Status delete_category(App& app, const std::string& id);

inline constexpr size_t MAX_PRICE_CHANGES = 5'000;
inline constexpr size_t MAX_PHOTOS_ASKED = 500;
inline constexpr size_t MAX_PHOTO_CHARS = 60'000;

}  // namespace vantolo::app

// ---- JSON forms: members in the order the records list them ----

template <> struct vantolo::core::JsonRecord<vantolo::app::ItemInput> {
  static constexpr std::string_view name = "ItemInput";
  static auto fields() {
    using R = vantolo::app::ItemInput;
    return std::tuple{field("name", &R::name),
                      field("category_id", &R::category_id),
                      field("generic_name", &R::generic_name),
                      field("strength", &R::strength),
                      field("form", &R::form),
                      field("barcode", &R::barcode),
                      field("base_unit", &R::base_unit),
                      field("pack_unit", &R::pack_unit),
                      field("pack_size", &R::pack_size),
                      field("cost_price", &R::cost_price),
                      field("sell_price", &R::sell_price),
                      field("reorder_level", &R::reorder_level),
                      field("rx_only", &R::rx_only),
                      left_off(field("pack_price", &R::pack_price)),
                      left_off(field("wholesale_price", &R::wholesale_price))};
  }
};

// opening_stock is 0 when absent or left off the array; null there is refused.
template <> struct vantolo::core::JsonRecord<vantolo::app::SaveItem> {
  static constexpr std::string_view name = "SaveItem";
  static auto fields() {
    using R = vantolo::app::SaveItem;
    return std::tuple{field("id", &R::id), field("item", &R::item),
                      left_off(field_or("opening_stock", &R::opening_stock, int64_t{0}))};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::PriceChange> {
  static constexpr std::string_view name = "PriceChange";
  static auto fields() {
    using R = vantolo::app::PriceChange;
    return std::tuple{field("item_id", &R::item_id), field("sell_price", &R::sell_price),
                      field("pack_price", &R::pack_price),
                      field("wholesale_price", &R::wholesale_price)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::PricesChanged> {
  static constexpr std::string_view name = "PricesChanged";
  static auto fields() {
    using R = vantolo::app::PricesChanged;
    return std::tuple{field("changed", &R::changed), field("above_ceiling", &R::above_ceiling)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::BatchLine> {
  static constexpr std::string_view name = "BatchDetail";
  static auto fields() {
    using R = vantolo::app::BatchLine;
    return std::tuple{field("id", &R::id),
                      field("batch_no", &R::batch_no),
                      field("expiry_date", &R::expiry_date),
                      field("days_left", &R::days_left),
                      field("state", &R::state),
                      field("on_hand", &R::on_hand),
                      field("received_at", &R::received_at),
                      field("unit_cost", &R::unit_cost),
                      field("value", &R::value)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::LedgerLine> {
  static constexpr std::string_view name = "LedgerEntry";
  static auto fields() {
    using R = vantolo::app::LedgerLine;
    return std::tuple{field("id", &R::id),
                      field("at", &R::at),
                      field("kind", &R::kind),
                      field("qty", &R::qty),
                      field("balance", &R::balance),
                      field("reason", &R::reason),
                      field("note", &R::note),
                      field("who", &R::who),
                      field("unit_cost", &R::unit_cost),
                      field("awaiting_review", &R::awaiting_review)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ItemDetail> {
  static constexpr std::string_view name = "ItemDetail";
  static auto fields() {
    using R = vantolo::app::ItemDetail;
    return std::tuple{field("item", &R::item), field("batches", &R::batches),
                      field("ledger", &R::ledger)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::CategoryRow> {
  static constexpr std::string_view name = "CategoryCount";
  static auto fields() {
    using R = vantolo::app::CategoryRow;
    return std::tuple{field("id", &R::id), field("name", &R::name),
                      field("item_count", &R::item_count)};
  }
};
