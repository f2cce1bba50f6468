// The import reader on CSV text and on what every format shares: the checks on the upload, the
// choice of reader, the cell conversions and the bounds.
#include "sheets/import_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sheets/test_cells.hpp"

namespace {

using namespace vantolo::sheets;
using vantolo::core::AppError;

}  // namespace

namespace vantolo::sheets {
// Checks the import reader by comparing whole tables, or the exact sentence of a refusal, with
// what is expected. Most tests go through read_import_table; the last two call the conversions of
// a CSV field and of a workbook row directly. The printer stands in the cell's own namespace
// because googletest finds it by the argument's type, and it makes a failed comparison show kinds
// and values.
void PrintTo(const SheetCell& c, std::ostream* os) {
  // Indexed by the value of kind, so the names must stand in the order of SheetCell::Kind.
  static const char* const KINDS[] = {"Empty", "Text", "Number", "Bool"};
  *os << KINDS[static_cast<int>(c.kind)];
  if (c.kind == SheetCell::Kind::Text) *os << "(\"" << c.text << "\")";
  if (c.kind == SheetCell::Kind::Number) *os << "(" << c.number << ")";
  if (c.kind == SheetCell::Kind::Bool) *os << (c.boolean ? "(true)" : "(false)");
}
}  // namespace vantolo::sheets

namespace {

using namespace vantolo::sheets;
using vantolo::core::AppError;

using namespace vantolo::sheets::test_cells;

// The UTF-8 form of U+FFFD, the replacement character that stands in for bytes that cannot be
// decoded.
const std::string FFFD = "\xEF\xBF\xBD";

// Gives the refusal's sentence, or "(read)" when a table came back, so that an unexpected success
// shows up as a mismatch. It also holds each refusal to the kind Invalid.
std::string error_of(std::string_view name, std::string_view bytes) {
  auto r = read_import_table(name, bytes);
  if (r) return "(read)";
  EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
  return r.error().message();
}

TEST(ImportTable, UploadSizeIsCheckedFirst) {
  // The answer is the same with and without a name, so the size is looked at before a reader is
  // chosen.
  EXPECT_EQ(error_of("a.csv", ""), "the file is empty");
  EXPECT_EQ(error_of("", ""), "the file is empty");
  // Exactly the limit is still accepted. The text has no delimiter and no line break, so it comes
  // back as one row of one cell; one more byte is refused.
  std::string limit(MAX_IMPORT_BYTES, 'x');
  auto read = read_import_table("big.csv", limit);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], SheetRow{T(limit)});
  limit.push_back('x');
  EXPECT_EQ(error_of("big.csv", limit), "the file is too big (20 MB at most)");
  // Too big is refused before anything is read, even for a workbook's signature.
  limit.replace(0, 2, "PK");
  EXPECT_EQ(error_of("", limit), "the file is too big (20 MB at most)");
}

TEST(ImportTable, NameEndingOrSignatureChoosesTheReader) {
  const std::string zip("PK\x03\x04rest", 8);
  // Read as text, the first two bytes are lead bytes without a continuation and give a replacement
  // each, E0 A1 B1 is a valid sequence and stays, and the last byte is cut off and gives a third
  // replacement.
  const std::string cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  struct Case {
    std::string name, bytes;
    std::string result;  // the first cell's text, or the error
  };
  const std::string cannot = "could not open the spreadsheet: Cannot detect file format";
  // An ending of .csv or .txt, in upper or lower case, beats the signature, so zip bytes come back
  // as text. With another ending or none the first bytes decide: two letters "PK" are enough for a
  // workbook, a single "P" is text, and plain text is read as CSV even under the name items.xlsx.
  // In x.csv.xlsx just the last ending counts.
  const Case cases[] = {
      {"items.CSV", zip, zip},
      {"items.Txt", zip, zip},
      {"ITEMS.TXT", cfb, FFFD + FFFD + "\x11\xE0\xA1\xB1\x1A" + FFFD},
      {"items.xlsx", "name,price", "name"},
      {"", "PK", cannot},
      {"", zip, cannot},
      {"stock.xlsx", zip, cannot},
      {"", cfb, cannot},
      {"", "ab", "ab"},
      {"", "P", "P"},
      {"x.csv.xlsx", "PK", cannot},
  };
  for (const Case& c : cases) {
    auto r = read_import_table(c.name, c.bytes);
    // The checks for an empty table and an empty row come before the indexing.
    std::string got =
        r ? (r->empty() || (*r)[0].empty() ? "(no cell)" : (*r)[0][0].text) : r.error().message();
    EXPECT_EQ(got, c.result) << "name " << c.name;
  }
}

struct CsvCase {
  const char* what;
  std::string bytes;
  SheetTable table;
};

// A line without characters gives no row, but a line of spaces gives a row with one Empty cell,
// and a delimiter at the end still opens a cell, so "a,b,," has four. Bytes that are not UTF-8 are
// replaced by the longest valid beginning: E2 82 without its third byte is one replacement, while
// in ED A0 80 the second byte may not follow the first, so the three bytes are replaced one by
// one.
TEST(ImportTable, CsvTextReadsByItsRules) {
  // The semicolon is chosen just when the first line has more semicolons than commas; a tie goes
  // to the comma. The count does not look at quotes: in the line with the quoted a;b;c it finds
  // two semicolons against one comma, so the comma after the closing quote is plain text and joins
  // the field.
  const CsvCase cases[] = {
      {"one semicolon and one comma give the comma",
       "a;b,c\n1;2,3",
       {{T("a;b"), T("c")}, {T("1;2"), T("3")}}},
      {"two semicolons and one comma give the semicolon",
       "a;b;c,d\n1;2",
       {{T("a"), T("b"), T("c,d")}, {T("1"), T("2")}}},
      {"neither gives the comma", "name\nx,y", {{T("name")}, {T("x"), T("y")}}},
      {"only the first line counts", "a,b\n;;;\n", {{T("a"), T("b")}, {T(";;;")}}},
      {"quoted delimiters count too", "\"a;b;c\",d\nx", {{T("a;b;c,d")}, {T("x")}}},
      {"the byte-order mark is dropped", "\xEF\xBB\xBFname,price\n", {{T("name"), T("price")}}},
      {"a byte-order mark alone gives no row", "\xEF\xBB\xBF", {}},
      {"line breaks alone give no row", "\r\n\n\r", {}},
      {"a lone 0xE9 becomes one replacement", "caf\xE9,x", {{T("caf" + FFFD), T("x")}}},
      {"a cut sequence is one replacement", "a\xE2\x82,b", {{T("a" + FFFD), T("b")}}},
      {"a lead byte not continued, then a stray continuation",
       "\xF0\x80x",
       {{T(FFFD + FFFD + "x")}}},
      {"a surrogate's bytes are three replacements", "\xED\xA0\x80", {{T(FFFD + FFFD + FFFD)}}},
      {"valid sequences stay",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       {{T("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")}}},
      {"a blank line gives no row", "a,b\n\nc,d\n", {{T("a"), T("b")}, {T("c"), T("d")}}},
      {"a line of spaces is one Empty", "a\n   \nb", {{T("a")}, {E()}, {T("b")}}},
      {"two semicolons give three Empty",
       "a;b;c\n;;\n",
       {{T("a"), T("b"), T("c")}, {E(), E(), E()}}},
      {"doubled quotes stand for one", "\"say \"\"hi\"\"\",x", {{T("say \"hi\""), T("x")}}},
      {"a quoted line break stays in the cell",
       "\"two\r\nlines\",x\ny",
       {{T("two\r\nlines"), T("x")}, {T("y")}}},
      {"spaces around a field are kept", " 12 ,   ,\t", {{T(" 12 "), E(), E()}}},
      {"records may differ in length",
       "a,b,c\n1,2,3,4,5\nz",
       {{T("a"), T("b"), T("c")}, {T("1"), T("2"), T("3"), T("4"), T("5")}, {T("z")}}},
      {"trailing delimiters keep their cells", "a,b,,\n", {{T("a"), T("b"), E(), E()}}},
      {"trailing delimiters at the very end", "a,b,,", {{T("a"), T("b"), E(), E()}}},
      {"CR, LF and CRLF each end a record",
       "a\rb\nc\r\nd",
       {{T("a")}, {T("b")}, {T("c")}, {T("d")}}},
      {"numbers and booleans stay text", "12,0.5,TRUE", {{T("12"), T("0.5"), T("TRUE")}}},
      {"a quote inside a plain field is a character", "5\" nails,x", {{T("5\" nails"), T("x")}}},
      {"an empty quoted field is Empty", "\"\",\" \"", {{E(), E()}}},
      {"text after a closing quote joins the field", "\"ab\"c,d", {{T("abc"), T("d")}}},
      {"no-break spaces alone are Empty", "\xC2\xA0\xE3\x80\x80,x", {{E(), T("x")}}},
  };
  for (const CsvCase& c : cases) {
    auto r = read_import_table("items.csv", c.bytes);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, c.table) << c.what;
  }
}

TEST(ImportTable, UnclosedQuoteRefusesTheWholeFile) {
  // The line named is the one where the quote opens, here the second, though the text runs on to a
  // third.
  EXPECT_EQ(error_of("a.csv", "a,b\nc,\"never closed\nmore"),
            "could not read the CSV file: the quoted field that opens on line 2 is never closed");
}

// A header line and `n` items.
std::string csv_items(size_t n) {
  std::string s = "name,price\n";
  // Items count from 1 below a header, so csv_items(20000) has 20001 lines and ends with item
  // 20000.
  for (size_t i = 1; i <= n; ++i) s += "item " + std::to_string(i) + ",1\n";
  return s;
}

TEST(ImportTable, RowBoundCountsItemsNotTheHeader) {
  auto fits = read_import_table("a.csv", csv_items(20000));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->size(), 20001u);
  EXPECT_EQ(fits->back(), (SheetRow{T("item 20000"), T("1")}));
  EXPECT_EQ(error_of("a.csv", csv_items(20001)),
            "the file has more than 20000 rows: split it into smaller files");
  // A fault of the text is still the answer when it lies past the row bound.
  EXPECT_EQ(error_of("a.csv", csv_items(20004) + "\"open"),
            "could not read the CSV file: the quoted field that opens on line 20006 is never "
            "closed");
}

TEST(ImportTable, CsvWidthAndCellsAreBounded) {
  // A record has one field more than it has delimiters, so this line holds exactly the widest
  // record allowed. One more comma, placed in the second record below, is refused.
  std::string wide(MAX_IMPORT_COLUMNS - 1, ',');
  auto fits = read_import_table("a.csv", wide);
  ASSERT_TRUE(fits);
  EXPECT_EQ((*fits)[0].size(), MAX_IMPORT_COLUMNS);
  EXPECT_EQ(error_of("a.csv", "a\n" + wide + ","),
            "could not read the CSV file: record 2 has more than 16384 fields");
  std::string many;
  // 1000000 / 16384 is 61, and the loop runs once more than that: 62 records hold 1015808 fields,
  // while 61 would hold 999424 and still fit.
  for (size_t i = 0; i <= MAX_IMPORT_CELLS / MAX_IMPORT_COLUMNS; ++i) many += wide + "\n";
  EXPECT_EQ(error_of("a.csv", many),
            "could not read the CSV file: the file holds more than 1000000 fields");
}

// A field made up of white space as Unicode defines it becomes Empty. Anything else stays text
// with the spaces around it, and numbers and booleans are not converted.
TEST(ImportTable, CsvFieldKinds) {
  struct Case {
    std::string field;
    SheetCell cell;
  };
  const Case cases[] = {
      {"", E()},
      {"   ", E()},
      {"\t\r\n", E()},
      {"\xC2\xA0", E()},
      {" 12 ", T(" 12 ")},
      {"TRUE", T("TRUE")},
      {"0.5", T("0.5")},
      {"\xE2\x80\x8B", T("\xE2\x80\x8B")},  // zero width space is no White_Space
  };
  for (const Case& c : cases) EXPECT_EQ(csv_field_to_cell(c.field), c.cell) << c.field;
}

// The other members keep their defaults, which the tests rely on: a Bool made this way is expected
// to be false.
SheetValue value(SheetValue::Kind k) {
  SheetValue v;
  v.kind = k;
  return v;
}

TEST(ImportTable, SheetValuesBecomeCells) {
  auto number = [](SheetValue::Kind k, double n) {
    SheetValue v = value(k);
    v.number = n;
    return v;
  };
  auto text = [](SheetValue::Kind k, std::string t) {
    SheetValue v = value(k);
    v.text = std::move(t);
    return v;
  };
  auto error = [](SheetError e) {
    SheetValue v = value(SheetValue::Kind::Error);
    v.error = e;
    return v;
  };
  SheetValue integer = value(SheetValue::Kind::Integer);
  integer.integer = 9007199254740993;  // nearest float is ...992
  SheetValue yes = value(SheetValue::Kind::Bool);
  yes.boolean = true;
  // Blank texts stay Text here, unlike blank CSV fields. A date becomes the text of its serial
  // number, with the digits needed to read the same value back and without an exponent: 0.1 + 0.2
  // gives 0.30000000000000004, and 1e21 is written out in full. A number or date that is not
  // finite becomes the text #NUM!.
  const std::vector<SheetValue> row = {
      value(SheetValue::Kind::None),
      integer,
      number(SheetValue::Kind::Float, 0.1),
      text(SheetValue::Kind::Text, ""),
      text(SheetValue::Kind::Text, "  "),
      yes,
      value(SheetValue::Kind::Bool),
      number(SheetValue::Kind::DateTime, 45292),
      number(SheetValue::Kind::DateTime, 45292.5),
      number(SheetValue::Kind::DateTime, 0.1 + 0.2),
      number(SheetValue::Kind::DateTime, 1e21),
      text(SheetValue::Kind::DateTimeIso, "2024-01-01T12:00:00"),
      text(SheetValue::Kind::DurationIso, "PT36H"),
      error(SheetError::Div0),
      error(SheetError::NA),
      error(SheetError::Name),
      error(SheetError::Null),
      error(SheetError::Num),
      error(SheetError::Ref),
      error(SheetError::Value),
      error(SheetError::Data),
      number(SheetValue::Kind::Float, std::nan("")),
      number(SheetValue::Kind::DateTime, -INFINITY),
      value(SheetValue::Kind::None),
  };
  // Matched with the values above by position, so a value added there needs its cell at the same
  // place here.
  const SheetRow expected = {
      E(),
      N(9007199254740992.0),
      N(0.1),
      T(""),
      T("  "),
      B(true),
      B(false),
      T("45292"),
      T("45292.5"),
      T("0.30000000000000004"),
      T("1000000000000000000000"),
      T("2024-01-01T12:00:00"),
      T("PT36H"),
      T("#DIV/0!"),
      T("#N/A"),
      T("#NAME?"),
      T("#NULL!"),
      T("#NUM!"),
      T("#REF!"),
      T("#VALUE!"),
      T("#DATA!"),
      T("#NUM!"),
      T("#NUM!"),
      E(),
  };
  EXPECT_EQ(sheet_row_to_cells(row), expected);
}

}  // namespace
