// The import file reader: an uploaded CSV text or the first sheet of a workbook (xlsx, xls, xlsb,
// ods) turned into a table of cells, each reduced to one of four kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantolo::sheets {

// One cell of an imported table. Only the member of its kind is meaningful.
struct SheetCell {
  enum class Kind : uint8_t { Empty, Text, Number, Bool };

  std::string text;   // Kind::Text, UTF-8
  double number = 0;  // Kind::Number
  Kind kind = Kind::Empty;
  bool boolean = false;  // Kind::Bool

  static SheetCell empty() { return {}; }
  static SheetCell of_text(std::string t) { return {std::move(t), 0, Kind::Text, false}; }
  static SheetCell of_number(double n) { return {{}, n, Kind::Number, false}; }
  static SheetCell of_bool(bool b) { return {{}, 0, Kind::Bool, b}; }

  bool operator==(const SheetCell&) const = default;
};

using SheetRow = std::vector<SheetCell>;
using SheetTable = std::vector<SheetRow>;

// The errors a spreadsheet cell can hold; `Data` is the getting-data error.
enum class SheetError : uint8_t { Null, Div0, Value, Ref, Name, Num, NA, Data };

// The sign a spreadsheet shows for an error ("#DIV/0!", "#DATA!" for the getting-data error).
std::string_view sheet_error_sign(SheetError e);

// One value of a workbook's sheet as a spreadsheet reader yields it.
struct SheetValue {
  enum class Kind : uint8_t {
    None,         // no value
    Integer,      // `integer`
    Float,        // `number`
    Text,         // `text`
    Bool,         // `boolean`
    DateTime,     // `number`: a serial day number under a date or time format
    DateTimeIso,  // `text`: a date-time written as ISO text
    DurationIso,  // `text`: a duration written as ISO text
    Error,        // `error`
  };

  std::string text;
  double number = 0;
  int64_t integer = 0;
  Kind kind = Kind::None;
  bool boolean = false;
  SheetError error = SheetError::NA;
};

// The bounds of an import. A file of exactly MAX_IMPORT_BYTES is read.
inline constexpr size_t MAX_IMPORT_BYTES = 20 * 1048576;
// The owner counts the items of a sheet, not its header: the table holds the header row and at
// most MAX_IMPORT_ITEMS rows below it.
inline constexpr size_t MAX_IMPORT_ITEMS = 20000;
inline constexpr size_t MAX_IMPORT_ROWS = MAX_IMPORT_ITEMS + 1;
// A row wider than the widest sheet the spreadsheet programs make, or a table of more cells than
// this, is refused before it is built: one stray cell far off would otherwise cost gigabytes.
inline constexpr size_t MAX_IMPORT_COLUMNS = 16384;
inline constexpr size_t MAX_IMPORT_CELLS = 1'000'000;
// The text of a sheet's cells together, each cell counted for every place it covers: one long
// shared or repeated text named by many cells would otherwise be copied into each of them.
inline constexpr size_t MAX_IMPORT_TEXT_BYTES = 64 * 1048576;

// The one entry: the file's name (possibly empty; it only selects CSV by its ending) and its
// whole content. Fails with an "invalid" error whose message says what is wrong with the file.
core::Result<SheetTable> read_import_table(std::string_view file_name, std::string_view bytes);

// A CSV field: empty or only White_Space gives Empty; anything else Text exactly as read.
SheetCell csv_field_to_cell(std::string_view field);

// A row of spreadsheet values, left to right: dates become the text of their serial number,
// errors the text of their sign.
SheetRow sheet_row_to_cells(std::span<const SheetValue> values);

}  // namespace vantolo::sheets
