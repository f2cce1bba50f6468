// The item-sheet rules: header words, the cell readers and the reading of the data rows in the
// fixed field order, so that the first failing field of a row is the one the owner sees.
#include "app/stock/item_sheet.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/money.hpp"
#include "core/text.hpp"

namespace vantolo::app {

namespace {

using sheets::SheetRow;
using Kind = SheetCell::Kind;

// The largest pack size, reorder level or opening stock a cell may hold, itself allowed: 10000000
// passes and 10000001 is refused as too large.
constexpr int64_t WHOLE_NUMBER_MAX = 10'000'000;
constexpr double INT64_LIMIT = 9223372036854775808.0;  // 2^63, the first double beyond int64

// One column with the header words that select it. The words are compared with what header_key
// returns, so a new one must be written in lowercase ASCII letters and digits without spaces.
// Unused places stay empty, and column_of_key passes over them. The Name entry fills all eight
// places, so a ninth word there needs a larger array.
struct ColumnWords {
  SheetColumn column;
  std::array<std::string_view, 8> words;
};

// No word belongs to two columns.
constexpr std::array<ColumnWords, SHEET_COLUMN_COUNT> HEADER_WORDS{{
    {SheetColumn::Name,
     {"name", "item", "itemname", "product", "productname", "description", "drug", "drugname"}},
    {SheetColumn::Category, {"category", "group", "section", "department"}},
    {SheetColumn::Barcode, {"barcode", "code", "sku", "ean", "upc", "itemcode"}},
    {SheetColumn::Unit, {"unit", "baseunit", "unitname", "uom"}},
    {SheetColumn::CostPrice,
     {"costprice", "cost", "buyingprice", "purchaseprice", "unitcost", "costperunit"}},
    {SheetColumn::SellPrice,
     {"sellingprice", "sellprice", "price", "saleprice", "retailprice", "unitprice"}},
    {SheetColumn::ReorderLevel,
     {"reorderlevel", "reorder", "minstock", "minimum", "minimumstock", "reorderat"}},
    {SheetColumn::OpeningStock,
     {"openingstock", "stock", "quantity", "qty", "onhand", "instock", "currentstock"}},
    {SheetColumn::GenericName, {"genericname", "generic"}},
    {SheetColumn::Strength, {"strength", "dose", "dosage"}},
    {SheetColumn::Form, {"form", "dosageform"}},
    {SheetColumn::PackUnit, {"packunit", "pack", "packtype"}},
    {SheetColumn::PackSize, {"packsize", "unitsperpack", "perpack"}},
    {SheetColumn::RxOnly, {"prescriptiononly", "rxonly", "rx", "prescription"}},
}};

// Drops the character wherever it stands, not just at the ends: "1 250" without spaces becomes
// "1250".
std::string without(std::string_view text, char drop) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != drop) out += c;
  return out;
}

// The shortest decimal text that reads back as `x`, in plain positional form.
std::string shortest_decimal(double x) {
  std::array<char, 400> buf{};  // the longest fixed form of a double is about 330 characters
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", x);
  return std::string(buf.data(), end);
}

// x rounded half away from zero when it lies within `tolerance` of that whole number; the
// largest int64 for a value beyond its range; none when it is not that close.
std::optional<int64_t> near_whole(double x, double tolerance) {
  // The tolerance absorbs binary rounding noise. 100 * 19.99 comes out a hair under 1999 and is
  // accepted as 1999, while 100 * 1.005 lies about half a unit from 100 and gives none.
  double r = std::round(x);
  // NaN has to leave here: each comparison below is false for it, so it would otherwise reach the
  // integer cast, which is undefined for NaN.
  if (std::isnan(r)) return std::nullopt;
  if (std::fabs(x - r) > tolerance) return std::nullopt;
  // The test is >= against 2^63 because the largest int64 has no exact double. An infinity also
  // ends here, since inf - inf is NaN and passes the tolerance test. Only the upper end is
  // guarded: both callers refuse negative values before calling.
  if (r >= INT64_LIMIT) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

// A decimal floating-point text: optional sign, digits with an optional point, optional
// exponent; or inf, infinity, nan in any case. Anything else (hexadecimal, inner spaces) is none.
std::optional<double> read_decimal(std::string_view s) {
  // The sign is taken off first because std::from_chars does not accept a leading plus, and it is
  // put back in the return. A second sign, as in "+-5", then fails for want of a digit.
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lowered = core::ascii_lower(body);
  double value = 0;
  if (lowered == "inf" || lowered == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (lowered == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // The shape is checked by hand before the conversion, so that from_chars only sees text
    // already known to be a complete decimal number.
    size_t i = 0;
    size_t digits = 0;
    while (i < body.size() && core::is_ascii_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && core::is_ascii_digit(body[i])) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass this test and
    // "." alone does not.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < body.size() && core::is_ascii_digit(body[i])) ++i, ++exp_digits;
      // An "e" must be followed by at least one digit: "1e" and "1e+" are refused, not read as 1.
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // A value too large for a double reads as an infinity: it is then not a whole number.
    if (ec == std::errc::result_out_of_range) {
      value = std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{} || end != body.data() + body.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::string money_message(std::string_view field, core::MoneyError e) {
  return fmt::format("{}: {}", field, core::money_error_message(e));
}

// Gives the price in hundredths: a number cell of 12.5 becomes 1250. Number cells are scaled here,
// while any other cell goes through its text and core::parse_money.
SheetRead<int64_t> cell_sell_price(const SheetCell& cell) {
  constexpr std::string_view field = "selling price";
  if (cell.kind == Kind::Number) {
    double x = cell.number;
    if (x < 0) return std::unexpected(money_message(field, core::MoneyError::Negative));
    if (std::isnan(x)) return std::unexpected(money_message(field, core::MoneyError::NotANumber));
    auto v = near_whole(100 * x, 0.000001);
    if (!v) return std::unexpected(money_message(field, core::MoneyError::TooManyDecimals));
    return *v;
  }
  // Text of nothing but blanks is trimmed to empty and gets the same message as an empty cell, so
  // a row without a price is refused.
  std::string text = cell_text(cell);
  if (cell.kind == Kind::Empty || text.empty())
    return std::unexpected(std::string("no selling price"));
  auto amount = core::parse_money(without(text, ' '));
  if (!amount) return std::unexpected(money_message(field, amount.error()));
  return *amount;
}

// A single static cell, so that the lookup in read_row can return a reference that stays valid
// when there is no real cell to point to.
const SheetCell& empty_cell() {
  static const SheetCell empty{};
  return empty;
}

// The positions of the header row's columns, or the file-level message that stops the reading.
using ColumnMap = std::array<std::optional<size_t>, SHEET_COLUMN_COUNT>;

// Maps each known column to its position in the header row. Headers that match no word are
// ignored, so a sheet may carry extra columns.
SheetRead<ColumnMap> read_header(const SheetRow& header) {
  ColumnMap at{};
  for (size_t pos = 0; pos < header.size(); ++pos) {
    auto column = column_of_key(header_key(header[pos]));
    if (!column) continue;
    auto& slot = at[static_cast<size_t>(*column)];
    // Two different words can mean one column: with "Stock" followed by "Qty", both are the
    // opening stock, and the message quotes the second, "Qty".
    if (slot) {
      return std::unexpected(fmt::format("two columns mean the same thing (\"{}\"): keep one",
                                         cell_text(header[pos])));
    }
    slot = pos;
  }
  // parse_item_sheet reads the Name position without testing it, and relies on this refusal.
  if (!at[static_cast<size_t>(SheetColumn::Name)]) {
    return std::unexpected(
        std::string("the first row must name the columns, with one called \"Name\""));
  }
  if (!at[static_cast<size_t>(SheetColumn::SellPrice)]) {
    return std::unexpected(std::string("there must be a \"Selling price\" column"));
  }
  return at;
}

// The fields of one data row in their reading order; the first failure is the row's message.
SheetRead<SheetItem> read_row(const SheetRow& row, const ColumnMap& at, uint64_t line) {
  // A column the sheet does not have and a row shorter than its header both read as an empty cell,
  // so the readers below need just one rule for missing values.
  auto cell = [&](SheetColumn c) -> const SheetCell& {
    auto pos = at[static_cast<size_t>(c)];
    return pos && *pos < row.size() ? row[*pos] : empty_cell();
  };
  auto short_text = [&](SheetColumn c, size_t cap, std::string_view label) {
    return cell_short_text(cell(c), cap, label);
  };

  SheetItem item;
  item.line = line;
  item.name = cell_text(cell(SheetColumn::Name));
  if (item.name.empty()) return std::unexpected(std::string("no name"));
  if (core::char_count(item.name) > 80) {
    return std::unexpected(std::string("the name is too long (80 characters at most)"));
  }
  item.sell_price = VANTOLO_TRY(cell_sell_price(cell(SheetColumn::SellPrice)));

  auto pack_size = VANTOLO_TRY(cell_whole_number(cell(SheetColumn::PackSize), "pack size"));
  // An empty cell gives no value, which does not equal 0, so only a written 0 is refused and a
  // missing pack size stays unset.
  if (pack_size == 0) return std::unexpected(std::string("pack size must be at least 1"));
  item.pack_size = pack_size;

  item.category = VANTOLO_TRY(short_text(SheetColumn::Category, 40, "category"));
  item.barcode = VANTOLO_TRY(short_text(SheetColumn::Barcode, 40, "barcode"));
  auto unit = VANTOLO_TRY(short_text(SheetColumn::Unit, 20, "unit"));
  item.unit = unit.value_or("piece");

  // A missing cost stays unset, distinct from a written 0, whereas a missing reorder level or
  // opening stock becomes 0.
  item.cost_price = VANTOLO_TRY(cell_cost(cell(SheetColumn::CostPrice)));
  auto reorder = VANTOLO_TRY(cell_whole_number(cell(SheetColumn::ReorderLevel), "reorder level"));
  item.reorder_level = reorder.value_or(0);
  auto stock = VANTOLO_TRY(cell_whole_number(cell(SheetColumn::OpeningStock), "opening stock"));
  item.opening_stock = stock.value_or(0);

  item.generic_name = VANTOLO_TRY(short_text(SheetColumn::GenericName, 80, "generic name"));
  item.strength = VANTOLO_TRY(short_text(SheetColumn::Strength, 30, "strength"));
  item.form = VANTOLO_TRY(short_text(SheetColumn::Form, 30, "form"));
  item.pack_unit = VANTOLO_TRY(short_text(SheetColumn::PackUnit, 20, "pack unit"));
  item.rx_only = cell_yes_no(cell(SheetColumn::RxOnly));
  return item;
}

// Judged by trimmed text, so a row of cells holding only spaces is blank, as is a row with no
// cells. A zero or a false counts as content.
bool is_blank(const SheetRow& row) {
  for (const auto& c : row)
    if (!cell_text(c).empty()) return false;
  return true;
}

}  // namespace

// Reduces a header to lowercase ASCII letters and digits, so that case, spaces and punctuation do
// not matter: "Re-order Level" becomes "reorderlevel". A header with none of these characters
// gives an empty key.
std::string header_key(const SheetCell& cell) {
  std::string key;
  for (char c : core::to_lower(cell_text(cell))) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || core::is_ascii_digit(c)) key += c;
  }
  return key;
}

// Empty words are skipped because they are the padding of the shorter lists. Without that test the
// empty key of a blank header would match the padding of Category, and two blank headers would
// count as a duplicate column.
std::optional<SheetColumn> column_of_key(std::string_view key) {
  for (const auto& entry : HEADER_WORDS)
    for (auto word : entry.words)
      if (!word.empty() && word == key) return entry.column;
  return std::nullopt;
}

std::string cell_text(const SheetCell& cell) {
  switch (cell.kind) {
  case Kind::Empty:
    return {};
  case Kind::Text:
    return core::trim(cell.text);
  case Kind::Number: {
    double x = cell.number;
    // Whole numbers print as plain digits, so a barcode stored as the number 6001234567890 keeps
    // all of them, with no point or exponent. Below 1e15 a double holds each whole number exactly
    // and the cast cannot overflow.
    if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e15) {
      return fmt::format("{}", static_cast<int64_t>(x));
    }
    return shortest_decimal(x);
  }
  case Kind::Bool:
    return cell.boolean ? "true" : "false";
  }
  return {};
}

// Has three outcomes: a message, no value for a blank cell, or a number from 0 to
// WHOLE_NUMBER_MAX. Commas in text are dropped, so "1,200" reads as 1200, but "1 200" is refused
// because read_decimal takes no inner space.
SheetRead<std::optional<int64_t>> cell_whole_number(const SheetCell& cell, std::string_view label) {
  double value = 0;
  if (cell.kind == Kind::Empty) return std::nullopt;
  if (cell.kind == Kind::Number) {
    value = cell.number;
  } else {
    std::string text = without(cell_text(cell), ',');
    if (text.empty()) return std::nullopt;
    auto read = read_decimal(text);
    if (!read) return std::unexpected(fmt::format("{} must be a number", label));
    value = *read;
  }
  // The finite test is needed because an infinity equals its own truncation. Wholeness is tested
  // before the sign, so -2.5 is reported as not whole, not as negative.
  if (!std::isfinite(value) || value != std::trunc(value)) {
    return std::unexpected(fmt::format("{} must be a whole number", label));
  }
  if (value < 0) return std::unexpected(fmt::format("{} cannot be negative", label));
  // Compared while still a double, so the cast below only receives values that fit.
  if (value > static_cast<double>(WHOLE_NUMBER_MAX)) {
    return std::unexpected(fmt::format("{} is too large", label));
  }
  return static_cast<int64_t>(value);
}

SheetRead<std::optional<std::string>> cell_short_text(const SheetCell& cell, size_t cap,
                                                      std::string_view label) {
  std::string text = cell_text(cell);
  // Text over the cap is refused, not cut, and empty text becomes no value.
  if (core::char_count(text) > cap) {
    return std::unexpected(fmt::format("{} is too long ({} characters at most)", label, cap));
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Gives the cost in units a hundred times finer than the selling price, 10000 to one whole unit of
// money: 0.0125 becomes 125. Up to four decimal places therefore fit, against two for a price.
SheetRead<std::optional<int64_t>> cell_cost(const SheetCell& cell) {
  constexpr std::string_view field = "cost price";
  const std::string too_many = "cost price: too many decimal places";
  if (cell.kind == Kind::Number) {
    double x = cell.number;
    if (x < 0) return std::unexpected(money_message(field, core::MoneyError::Negative));
    if (std::isnan(x)) return std::unexpected(money_message(field, core::MoneyError::NotANumber));
    auto v = near_whole(10000 * x, 0.0001);
    if (!v) return std::unexpected(too_many);
    return *v;
  }
  if (cell.kind == Kind::Empty) return std::nullopt;
  std::string text = cell_text(cell);
  if (text.empty()) return std::nullopt;

  std::string cost_text = without(text, ' ');
  // This copy, without the currency prefix, serves to count the decimals and split the number. The
  // views `whole` and `decimals` point into it, so it must not change after them.
  std::string bare = core::trim(cost_text);
  if (bare.starts_with("Le")) bare = core::trim(std::string_view(bare).substr(2));
  size_t point = bare.find('.');
  std::string_view whole = std::string_view(bare).substr(0, point);
  std::string_view decimals =
      point == std::string::npos ? std::string_view() : std::string_view(bare).substr(point + 1);
  size_t places = core::char_count(decimals);

  auto too_large = [&] { return money_message(field, core::MoneyError::TooLarge); };
  // Up to two places, the text as written goes to parse_money and the result is scaled: 12.50
  // gives 1250 hundredths, then 125000.
  if (places <= 2) {
    auto hundredths = core::parse_money(cost_text);
    if (!hundredths) return std::unexpected(money_message(field, hundredths.error()));
    auto cost = core::checked_mul(*hundredths, 100);
    if (!cost) return std::unexpected(too_large());
    return *cost;
  }
  // Places are counted as written, trailing zeros included, so the text "1.50000" is refused
  // although a number cell of 1.5 is accepted.
  if (places > 4) return std::unexpected(too_many);
  for (char c : decimals)
    if (!core::is_ascii_digit(c))
      return std::unexpected(money_message(field, core::MoneyError::NotANumber));
  // With three or four places, the first two go through parse_money and the rest is added after
  // scaling: "12.3456" gives 1234, then 1234 * 100 + 56 = 123456.
  auto hundredths = core::parse_money(fmt::format("{}.{}", whole, decimals.substr(0, 2)));
  if (!hundredths) return std::unexpected(money_message(field, hundredths.error()));
  std::string rest(decimals.substr(2));
  // Padding on the right keeps the place value of a lone third decimal: "0.125" leaves "5", which
  // becomes "50", and 12 * 100 + 50 = 1250.
  rest.resize(2, '0');
  auto scaled = core::checked_mul(*hundredths, 100);
  auto cost =
      scaled ? core::checked_add(*scaled, (rest[0] - '0') * 10 + (rest[1] - '0')) : std::nullopt;
  if (!cost) return std::unexpected(too_large());
  return *cost;
}

// Never fails a row: text outside the accepted words, a blank cell included, means no.
bool cell_yes_no(const SheetCell& cell) {
  if (cell.kind == Kind::Bool) return cell.boolean;
  if (cell.kind == Kind::Number) return cell.number != 0;
  std::string t = core::to_lower(cell_text(cell));
  return t == "x" || t == "y" || t == "1" || t == "rx" || t == "yes" || t == "true";
}

// A failure of the whole file, such as a bad header, is returned as the error. A failure of one
// row goes into `problems` and the reading carries on, so one pass reports every refused row.
SheetRead<ParsedSheet> parse_item_sheet(const sheets::SheetTable& table) {
  if (table.empty()) return std::unexpected(std::string("the file is empty"));
  auto at = VANTOLO_TRY(read_header(table.front()));

  ParsedSheet out;
  // Filled only by rows that passed their field checks: a refused row does not hide a later
  // row of the same name or barcode.
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> barcodes;
  for (size_t i = 1; i < table.size(); ++i) {
    const SheetRow& row = table[i];
    const uint64_t line = i + 1;
    if (is_blank(row)) continue;
    // Takes the name from the raw row, because a row that failed in read_row leaves no item to
    // take it from.
    auto problem = [&](std::string message) {
      auto pos = at[static_cast<size_t>(SheetColumn::Name)];
      out.problems.push_back(SheetProblem{
          line, *pos < row.size() ? cell_text(row[*pos]) : std::string(), std::move(message)});
    };
    auto item = read_row(row, at, line);
    if (!item) {
      problem(std::move(item.error()));
      continue;
    }
    // Names are compared in lowercase, barcodes exactly as written. The name is recorded before
    // the barcode is checked, so a row refused for its barcode still claims its name against later
    // rows.
    if (!names.insert(core::to_lower(item->name)).second) {
      problem("this name is already higher up in the file");
      continue;
    }
    if (item->barcode && !barcodes.insert(*item->barcode).second) {
      problem("this barcode is already higher up in the file");
      continue;
    }
    out.items.push_back(std::move(*item));
  }
  return out;
}

}  // namespace vantolo::app
