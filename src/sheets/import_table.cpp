// The import entry: the checks on the upload, the choice between CSV text and a workbook, the
// cell conversions, and the grid that bounds a sheet's used range before its table exists.
#include "sheets/import_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.hpp"
#include "sheets/reader.hpp"

namespace vantolo::sheets {

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view sig) {
  return bytes.starts_with(sig);
}

const std::string_view ZIP_SIGNATURE("PK", 2);
const std::string_view CFB_SIGNATURE("\xD0\xCF\x11\xE0", 4);

// The name's ending chooses CSV; otherwise the absence of both container signatures does.
bool read_as_csv(std::string_view file_name, std::string_view bytes) {
  std::string lower = core::to_lower(file_name);
  if (lower.ends_with(".csv") || lower.ends_with(".txt")) return true;
  return !starts_with_bytes(bytes, ZIP_SIGNATURE) && !starts_with_bytes(bytes, CFB_SIGNATURE);
}

// The shortest decimal that reads back as `n`, never with an exponent.
std::string serial_text(double n) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", n);
  return std::string(buf, end);
}

}  // namespace

std::string_view sheet_error_sign(SheetError e) {
  switch (e) {
  case SheetError::Null:
    return "#NULL!";
  case SheetError::Div0:
    return "#DIV/0!";
  case SheetError::Value:
    return "#VALUE!";
  case SheetError::Ref:
    return "#REF!";
  case SheetError::Name:
    return "#NAME?";
  case SheetError::Num:
    return "#NUM!";
  case SheetError::NA:
    return "#N/A";
  case SheetError::Data:
    return "#DATA!";
  }
  return "#N/A";
}

SheetCell csv_field_to_cell(std::string_view field) {
  if (core::trim(field).empty()) return SheetCell::empty();
  return SheetCell::of_text(std::string(field));
}

SheetCell sheet_value_to_cell(SheetValue&& v) {
  // No spreadsheet holds an infinite or undefined number: bytes that spell one are the error a
  // sheet shows for a number out of range.
  bool numeric = v.kind == SheetValue::Kind::Float || v.kind == SheetValue::Kind::DateTime;
  if (numeric && !std::isfinite(v.number))
    return SheetCell::of_text(std::string(sheet_error_sign(SheetError::Num)));
  switch (v.kind) {
  case SheetValue::Kind::None:
    return SheetCell::empty();
  case SheetValue::Kind::Integer:
    return SheetCell::of_number(static_cast<double>(v.integer));
  case SheetValue::Kind::Float:
    return SheetCell::of_number(v.number);
  case SheetValue::Kind::Text:
  case SheetValue::Kind::DateTimeIso:
  case SheetValue::Kind::DurationIso:
    return SheetCell::of_text(std::move(v.text));
  case SheetValue::Kind::Bool:
    return SheetCell::of_bool(v.boolean);
  case SheetValue::Kind::DateTime:
    return SheetCell::of_text(serial_text(v.number));
  case SheetValue::Kind::Error:
    return SheetCell::of_text(std::string(sheet_error_sign(v.error)));
  }
  return SheetCell::empty();
}

SheetRow sheet_row_to_cells(std::span<const SheetValue> values) {
  SheetRow row;
  row.reserve(values.size());
  for (const SheetValue& v : values) row.push_back(sheet_value_to_cell(SheetValue(v)));
  return row;
}

core::Result<SheetTable> read_import_table(std::string_view file_name, std::string_view bytes) {
  if (bytes.empty()) return core::fail(core::invalid_input("the file is empty"));
  if (bytes.size() > MAX_IMPORT_BYTES)
    return core::fail(core::invalid_input("the file is too big (20 MB at most)"));
  core::Result<SheetTable> table;
  if (read_as_csv(file_name, bytes))
    table = read_csv_table(bytes);
  else if (starts_with_bytes(bytes, ZIP_SIGNATURE))
    table = read_zip_workbook(bytes);
  else
    table = read_xls_workbook(bytes);
  auto rows = VANTOLO_TRY(std::move(table));
  if (rows.size() > MAX_IMPORT_ROWS) return core::fail(too_many_rows());
  return rows;
}

// The descriptions quote names and values from the file: they are made valid UTF-8 here.
core::AppError csv_failure(std::string_view why) {
  return core::invalid_input(
      fmt::format("could not read the CSV file: {}", decode_utf8_lossy(why)));
}
core::AppError open_failure(std::string_view why) {
  return core::invalid_input(
      fmt::format("could not open the spreadsheet: {}", decode_utf8_lossy(why)));
}
core::AppError no_sheets() { return core::invalid_input("the spreadsheet has no sheets"); }
core::AppError sheet_failure(std::string_view why) {
  return core::invalid_input(
      fmt::format("could not read the first sheet: {}", decode_utf8_lossy(why)));
}
core::AppError too_many_rows() {
  return core::invalid_input(
      fmt::format("the file has more than {} rows: split it into smaller files", MAX_IMPORT_ITEMS));
}

namespace {
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
}  // namespace

bool SheetGrid::refuse(core::AppError e) {
  failure_ = std::move(e);
  return false;
}

core::AppError SheetGrid::too_much_text() {
  return sheet_failure(
      fmt::format("its cells hold more than {} MB of text", MAX_IMPORT_TEXT_BYTES / 1048576));
}

bool SharedStrings::add(std::string_view s) {
  if (text_.size() + s.size() > MAX_IMPORT_TEXT_BYTES) return false;
  text_.append(s);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
  return true;
}

std::string SharedStrings::too_much_text() {
  return fmt::format("its shared strings hold more than {} MB of text",
                     MAX_IMPORT_TEXT_BYTES / 1048576);
}

bool SheetGrid::add(uint64_t row, uint64_t col, SheetValue value, uint64_t rows, uint64_t cols) {
  if (failure_) return false;
  if (value.kind == SheetValue::Kind::None || rows == 0 || cols == 0) return true;
  if (filling_) {
    // The same values as on the measuring pass: each lies inside the range.
    SheetCell cell = sheet_value_to_cell(std::move(value));
    if (rows == 1 && cols == 1) {
      table_[row - top_][col - left_] = std::move(cell);
      return true;
    }
    for (uint64_t r = row - top_; r < row - top_ + rows; ++r)
      for (uint64_t c = col - left_; c < col - left_ + cols; ++c) table_[r][c] = cell;
    return true;
  }
  return mark(row, col, value.text.size(), rows, cols);
}

bool SheetGrid::mark(uint64_t row, uint64_t col, uint64_t text_bytes, uint64_t rows,
                     uint64_t cols) {
  if (failure_) return false;
  if (rows == 0 || cols == 0) return true;
  uint64_t top = std::min(top_, row), left = std::min(left_, col);
  uint64_t bottom = std::max(bottom_, saturating_add(row, rows));
  uint64_t right = std::max(right_, saturating_add(col, cols));
  // The row bound comes first: it is the refusal the owner can act on.
  if (bottom - top > MAX_IMPORT_ROWS) return refuse(too_many_rows());
  if (right - left > MAX_IMPORT_COLUMNS)
    return refuse(
        sheet_failure(fmt::format("its used range is wider than {} columns", MAX_IMPORT_COLUMNS)));
  // Values written over one another count each time: the filling pass places each of them.
  covered_ = saturating_add(covered_, saturating_mul(rows, cols));
  if (saturating_mul(bottom - top, right - left) > MAX_IMPORT_CELLS || covered_ > MAX_IMPORT_CELLS)
    return refuse(
        sheet_failure(fmt::format("its used range holds more than {} cells", MAX_IMPORT_CELLS)));
  text_bytes_ = saturating_add(text_bytes_, saturating_mul(text_bytes, rows * cols));
  if (text_bytes_ > MAX_IMPORT_TEXT_BYTES) return refuse(too_much_text());
  top_ = top;
  left_ = left;
  bottom_ = bottom;
  right_ = right;
  ++values_;
  return true;
}

void SheetGrid::start_filling() {
  if (filling_) return;
  filling_ = true;
  if (values_ > 0) table_.assign(bottom_ - top_, SheetRow(right_ - left_));
}

}  // namespace vantolo::sheets
