// The rows of items and batches as the shared queries read them: the query texts, the
// records and their column tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/rows.hpp"

namespace vantolo::app {

// One live row of `items`. Prices in hundredths per base unit; cost_price in
// cost units.
struct Item {
  std::string id;
  std::string shop_id;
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
  bool active = true;
  std::optional<int64_t> pack_price;
  std::optional<int64_t> wholesale_price;
  bool operator==(const Item&) const = default;
};

// A batch with its balance (`qty`, the sum of its live movements).
struct BatchStock {
  std::string id;
  std::string shop_id;
  std::string item_id;
  std::optional<std::string> batch_no;
  std::optional<std::string> expiry_date;
  std::optional<int64_t> cost_price;
  std::string received_at;
  int64_t qty = 0;
  bool operator==(const BatchStock&) const = default;
};

inline Result<Item> read_item_row(const db::Stmt& st) { return db::read_row<Item>(st); }
inline Result<BatchStock> read_batch_row(const db::Stmt& st) {
  return db::read_row<BatchStock>(st);
}

}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::Item> {
  using T = vantolo::app::Item;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{
        column("id", &T::id),
        column("shop_id", &T::shop_id),
        column("name", &T::name),
        column("category_id", &T::category_id),
        column("generic_name", &T::generic_name),
        column("strength", &T::strength),
        column("form", &T::form),
        column("barcode", &T::barcode),
        column("base_unit", &T::base_unit),
        column("pack_unit", &T::pack_unit),
        column("pack_size", &T::pack_size),
        column("cost_price", &T::cost_price),
        column("sell_price", &T::sell_price),
        column("reorder_level", &T::reorder_level),
        column("rx_only", &T::rx_only),
        column("active", &T::active),
        column("pack_price", &T::pack_price),
        column("wholesale_price", &T::wholesale_price),
    };
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::BatchStock> {
  using T = vantolo::app::BatchStock;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{
        column("b.id", &T::id),
        column("b.shop_id", &T::shop_id),
        column("b.item_id", &T::item_id),
        column("b.batch_no", &T::batch_no),
        column("b.expiry_date", &T::expiry_date),
        column("b.cost_price", &T::cost_price),
        column("b.received_at", &T::received_at),
        column("COALESCE((SELECT SUM(m.qty) FROM stock_movements m WHERE m.batch_id = b.id AND "
               "m.deleted_at IS NULL), 0)",
               &T::qty),
    };
  }
};

namespace vantolo::app {

namespace detail {
inline constexpr std::string_view kFromItems = " FROM items";
inline constexpr std::string_view kFromBatches = "\nFROM batches b";
}  // namespace detail

// The item columns, in the order read_item_row reads them.
inline constexpr std::string_view ITEM_COLUMNS = db::select_list<Item>;
// "SELECT <ITEM_COLUMNS> FROM items"; e.g. + " WHERE id = ?1 AND deleted_at IS NULL".
inline constexpr std::string_view ITEM_QUERY =
    detail::Join<detail::kSelect, ITEM_COLUMNS, detail::kFromItems>::value;

inline constexpr std::string_view BATCH_COLUMNS = db::select_list<BatchStock>;
// A batch with its on-hand quantity; e.g. + " WHERE b.id = ?1 AND b.deleted_at IS NULL".
inline constexpr std::string_view BATCH_QUERY =
    detail::Join<detail::kSelect, BATCH_COLUMNS, detail::kFromBatches>::value;

}  // namespace vantolo::app
