// What the import readers share: their failure texts, the grid that bounds a sheet's used range
// before its table is built, and one entry per container format.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sheets/import_table.hpp"

namespace vantolo::sheets {

core::AppError csv_failure(std::string_view why);
core::AppError open_failure(std::string_view why);
core::AppError no_sheets();
core::AppError sheet_failure(std::string_view why);
core::AppError too_many_rows();

// One value as sheet_row_to_cells turns it into a cell, its text moved.
SheetCell sheet_value_to_cell(SheetValue&& v);

inline constexpr std::string_view UNKNOWN_FORMAT = "Cannot detect file format";

// a + b, or the largest value where the sum would pass it.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The values of one sheet, met twice. On the first pass the used range is measured as values
// arrive, so a sheet whose range passes a bound is refused before any cell of its table exists;
// on the second the table of exactly that range is filled. Nothing but the table is kept.
class SheetGrid {
 public:
  // A value over `rows` × `cols` cells from (row, col), counted from 0 (a repeated cell covers
  // more than one); one with no value is left out of the range. Answers false once a bound is
  // passed; failure() then holds the error.
  bool add(uint64_t row, uint64_t col, SheetValue value, uint64_t rows = 1, uint64_t cols = 1);
  // The measuring pass without the value itself: a value with `text_bytes` of text is there. A
  // reader that can tell where its values are and how long their texts are without converting
  // them measures this way, and converts each value once, on the filling pass.
  bool mark(uint64_t row, uint64_t col, uint64_t text_bytes, uint64_t rows = 1, uint64_t cols = 1);
  // The text counted so far on the measuring pass, each value for every place it covers.
  uint64_t text_bytes() const { return text_bytes_; }
  // The refusal of a sheet whose cells hold more text than the bound.
  static core::AppError too_much_text();
  const core::AppError& failure() const { return *failure_; }
  // Ends the measuring pass: the next values fill the table of the used range.
  void start_filling();
  bool filling() const { return filling_; }
  // The used range, top to bottom, each value converted as sheet_row_to_cells converts it.
  SheetTable take() { return std::move(table_); }

 private:
  bool refuse(core::AppError e);
  uint64_t top_ = UINT64_MAX, left_ = UINT64_MAX, bottom_ = 0, right_ = 0;  // bottom/right: past
  uint64_t covered_ = 0, values_ = 0, text_bytes_ = 0;
  bool filling_ = false;
  SheetTable table_;
  std::optional<core::AppError> failure_;
};

// The shared strings of a workbook, held as one text and where each string ends in it: a table
// of millions of empty strings costs four bytes each, not a string object each. Their text
// together is held to the bound on a sheet's text.
class SharedStrings {
 public:
  // False, adding nothing, once their text would pass the bound.
  bool add(std::string_view s);
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // Why a table that passed the bound is refused, to be put in the part's own failure.
  static std::string too_much_text();

 private:
  std::string text_;
  std::vector<uint32_t> ends_;
};

// The table of the values `pass` gives a grid: the pass runs twice, measuring then filling, and
// the first failure of either ends the read.
template <typename Pass> core::Result<SheetTable> read_in_two_passes(Pass&& pass) {
  SheetGrid grid;
  VANTOLO_TRY(pass(grid));
  grid.start_filling();
  VANTOLO_TRY(pass(grid));
  return grid.take();
}

// CSV text as the import reads it.
core::Result<SheetTable> read_csv_table(std::string_view bytes);
// A zip container: xlsx, xlsb or ods.
core::Result<SheetTable> read_zip_workbook(std::string_view bytes);
// A compound file: xls.
core::Result<SheetTable> read_xls_workbook(std::string_view bytes);

// A stream of a compound file by name (ASCII letters compared without case); `missing` tells
// a file without it from a damaged one.
std::expected<std::string, std::string>
read_compound_stream(std::string_view file, std::u16string_view name, bool& missing);

// UTF-8 with each maximal subpart of an ill-formed sequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// UTF-16LE code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

// The binary formats' shared forms (BIFF8 in xls, BIFF12 in xlsb): a number packed into 30 bits
// of an RK value, and the value of an error cell by its code (an unknown code is #N/A).
double rk_number(uint32_t rk);
SheetValue error_from_code(uint8_t code);

// Dates as spreadsheets keep them: the serial day number of the 1900 system.
inline constexpr double DAYS_1904_TO_1900 = 1462;
// An ISO date, date-time or time of day ("2024-01-01", "2024-01-01T12:00:00", "12:00:00") as a
// serial day number; nothing for any other text.
std::optional<double> iso_to_serial(std::string_view iso);
// An ISO duration of hours, minutes and seconds ("PT36H30M00S") as a number of days.
std::optional<double> iso_duration_to_days(std::string_view iso);
// Whether a number format shows a date or a time: a built-in id or a format code.
bool is_builtin_date_format(uint32_t id);
bool is_date_format_code(std::string_view code);
// An error by the sign a file writes for it ("#DIV/0!", "#GETTING_DATA" for the getting-data one).
std::optional<SheetError> error_from_sign(std::string_view sign);

}  // namespace vantolo::sheets
