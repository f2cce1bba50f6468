// An item list read from a table of cells: the columns named by the header row, every data row
// turned into an item to add or a problem to show, and rows that repeat a name or barcode caught.
// Pure: no clock, no database, no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "sheets/import_table.hpp"

namespace vantolo::app {

using sheets::SheetCell;

// The columns an item sheet can have, in the order of SheetItem's fields they fill.
enum class SheetColumn : uint8_t {
  Name,
  Category,
  Barcode,
  Unit,
  CostPrice,
  SellPrice,
  ReorderLevel,
  OpeningStock,
  GenericName,
  Strength,
  Form,
  PackUnit,
  PackSize,
  RxOnly,
};
inline constexpr size_t SHEET_COLUMN_COUNT = 14;

// One accepted data row. `line` counts every row of the table, the header being line 1.
struct SheetItem {
  uint64_t line = 0;
  std::string name;
  std::optional<std::string> category;
  std::optional<std::string> barcode;
  std::string unit = "piece";
  std::optional<int64_t> cost_price;  // ten-thousandths of a leone per base unit
  int64_t sell_price = 0;             // hundredths of a leone per base unit
  int64_t reorder_level = 0;
  int64_t opening_stock = 0;
  std::optional<std::string> generic_name;
  std::optional<std::string> strength;
  std::optional<std::string> form;
  std::optional<std::string> pack_unit;
  std::optional<int64_t> pack_size;
  bool rx_only = false;
  bool operator==(const SheetItem&) const = default;
};

// One refused data row: the text of its name cell (possibly empty) and why.
struct SheetProblem {
  uint64_t line = 0;
  std::string name;
  std::string message;
  bool operator==(const SheetProblem&) const = default;
};

struct ParsedSheet {
  std::vector<SheetItem> items;
  std::vector<SheetProblem> problems;
};

// A message for the user, already in its final words.
template <typename T> using SheetRead = std::expected<T, std::string>;

// The header key of a header cell: its text lower-cased, keeping only ASCII letters and digits.
std::string header_key(const SheetCell& cell);
// The column a header key names, if any.
std::optional<SheetColumn> column_of_key(std::string_view key);

// The table read as an item sheet, or the one message why the file as a whole is not one.
SheetRead<ParsedSheet> parse_item_sheet(const sheets::SheetTable& table);

// A cell's text: trimmed text, whole numbers below 10^15 without a point, other numbers in
// their shortest decimal form (never an exponent), "true"/"false".
std::string cell_text(const SheetCell& cell);
// A whole number from 0 to 10,000,000, or none for an empty cell.
SheetRead<std::optional<int64_t>> cell_whole_number(const SheetCell& cell, std::string_view label);
// A text of at most `cap` characters, or none for an empty one.
SheetRead<std::optional<std::string>> cell_short_text(const SheetCell& cell, size_t cap,
                                                      std::string_view label);
// A cost with up to four decimal places of a leone, in ten-thousandths.
SheetRead<std::optional<int64_t>> cell_cost(const SheetCell& cell);
// Never fails: yes for true, a non-zero number or one of the yes words.
bool cell_yes_no(const SheetCell& cell);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::SheetItem> {
  static constexpr std::string_view name = "SheetItem";
  static auto fields() {
    using R = vantolo::app::SheetItem;
    return std::tuple{field("line", &R::line),
                      field("name", &R::name),
                      field("category", &R::category),
                      field("barcode", &R::barcode),
                      field("unit", &R::unit),
                      field("cost_price", &R::cost_price),
                      field("sell_price", &R::sell_price),
                      field("reorder_level", &R::reorder_level),
                      field("opening_stock", &R::opening_stock),
                      field("generic_name", &R::generic_name),
                      field("strength", &R::strength),
                      field("form", &R::form),
                      field("pack_unit", &R::pack_unit),
                      field("pack_size", &R::pack_size),
                      field("rx_only", &R::rx_only)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SheetProblem> {
  static constexpr std::string_view name = "SheetProblem";
  static auto fields() {
    using R = vantolo::app::SheetProblem;
    return std::tuple{field("line", &R::line), field("name", &R::name),
                      field("message", &R::message)};
  }
};
