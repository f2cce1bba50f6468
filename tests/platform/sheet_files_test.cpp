// The workbook readers on files of each format: the same sheet read to the same table, the sheet
// order, the cell kinds of each format, and the bounds on what a file may make the reader build.
#include <gtest/gtest.h>

#include "platform/import_table.hpp"
#include "platform/sheet_fixtures.hpp"

namespace vantolo::platform {
// GoogleTest looks for PrintTo in the namespace of the type it prints, so this has to be declared
// beside SheetCell and not in the unnamed namespace below. With it, a failed table comparison
// shows readable cells.
void PrintTo(const SheetCell& c, std::ostream* os);
}

namespace {

using namespace vantolo::platform;
using namespace sheet_fixtures;

// One letter for each kind of cell lets the expected tables below be laid out like the sheets they
// stand for.
SheetCell E() { return SheetCell::empty(); }
SheetCell T(std::string t) { return SheetCell::of_text(std::move(t)); }
SheetCell N(double n) { return SheetCell::of_number(n); }
SheetCell B(bool b) { return SheetCell::of_bool(b); }

// Dates are expected as text holding the day count: 45292 is 1 January 2024, and 45292.5 is noon
// that day. Error values are text too. The blank third row stays as five empty cells, so the rows
// after it keep their place, and the spaces around "spaced" are kept.
const SheetTable STANDARD = {
    {T("name"), T("price"), T("in stock"), T("since"), T("check")},
    {T("Paracetamol 500"), N(2.5), B(true), T("45292"), T("#DIV/0!")},
    {E(), E(), E(), E(), E()},
    {T("  spaced  "), N(12), B(false), T("45292.5"), T("#N/A")},
};

// A successful read gives "(read)", which equals no error message, so a file that should have been
// refused fails the comparison instead of having its absent error fetched.
std::string error_of(std::string_view name, const std::string& bytes) {
  auto r = read_import_table(name, bytes);
  return r ? "(read)" : r.error().message();
}

TEST(SheetFiles, EveryFormatReadsTheSameTable) {
  const std::string xlsx = standard_xlsx().bytes();
  struct Case {
    std::string format, bytes;
  };
  std::vector<Case> cases = {{"xlsx", xlsx}};
  // LibreOffice keeps booleans as such in xls only when they come from its own ods.
  std::string ods = converted_by_libreoffice(xlsx, "xlsx", "ods");
  // The comparisons run after the conversions, so without soffice the xlsx case is skipped as
  // well.
  if (ods.empty()) GTEST_SKIP() << "soffice is not installed";
  cases.push_back({"ods", ods});
  cases.push_back({"xls", converted_by_libreoffice(ods, "ods", "xls")});
  // The fuzzers' seeds are these files: VANTOLO_SHEET_SEEDS=DIR writes them out again.
  if (const char* seeds = std::getenv("VANTOLO_SHEET_SEEDS"))
    for (const Case& c : cases) write_file(fs::path(seeds) / ("standard." + c.format), c.bytes);
  // Each format must equal the one STANDARD table, so a change to how one reader presents dates,
  // booleans or errors has to be made in all of them.
  for (const Case& c : cases) {
    auto r = read_import_table("", c.bytes);
    ASSERT_TRUE(r) << c.format << ": " << r.error().message();
    EXPECT_EQ(*r, STANDARD) << c.format;
  }
}

// Replaces the rows of the first sheet and leaves the rest of the workbook at the defaults of
// Xlsx, so a test can spoil or style one thing at a time.
Xlsx with_sheet(std::string rows) {
  Xlsx x;
  x.first_sheet = std::move(rows);
  return x;
}

TEST(SheetFiles, XlsxCellsOfEveryKind) {
  struct Case {
    const char* what;
    std::string cell;  // one <c> in row 1
    SheetCell expected;
  };
  // Each cell is read alone, giving a table of one row and one cell. In the escaped text, _x000D_
  // becomes a carriage return and _x005F_ an underscore; that underscore must not join the x0041_
  // after it into a second escape, so _x0041_ stays as written. An ISO date outside the range
  // stays the text it was.
  const Case cases[] = {
      {"an inline string", R"(<c r="A1" t="inlineStr"><is><t>inline</t></is></c>)", T("inline")},
      {"a formula's text", R"(<c r="A1" t="str"><f>"a"&amp;"b"</f><v>ab</v></c>)", T("ab")},
      {"escaped characters", R"(<c r="A1" t="str"><v>a_x000D_b_x005F_x0041_</v></c>)", T("a\rb_x0041_")},
      {"a blank text", R"(<c r="A1" t="inlineStr"><is><t xml:space="preserve">  </t></is></c>)", T("  ")},
      {"an ISO date", R"(<c r="A1" t="d"><v>2024-01-01T12:00:00</v></c>)", T("45292.5")},
      {"an ISO date out of range", R"(<c r="A1" t="d"><v>1800-01-01</v></c>)", T("1800-01-01")},
      {"an error of another kind", R"(<c r="A1" t="e"><v>#SPILL!</v></c>)", T("#SPILL!")},
      {"the getting-data error", R"(<c r="A1" t="e"><v>#GETTING_DATA</v></c>)", T("#DATA!")},
      {"a boolean", R"(<c r="A1" t="b"><v>1</v></c>)", B(true)},
      {"a number in exponent form", R"(<c r="A1"><v>1.5E3</v></c>)", N(1500)},
      {"a built-in time format", R"(<c r="A1" s="1"><v>0.25</v></c>)", T("0.25")},
      {"an elapsed-hours format", R"(<c r="A1" s="2"><v>1.5</v></c>)", T("1.5")},
      {"a currency format is no date", R"(<c r="A1" s="3"><v>3</v></c>)", N(3)},
      {"a date under 1904 dates", R"(<c r="A1" s="4"><v>43830</v></c>)", T("43830")},
  };
  for (const Case& c : cases) {
    Xlsx x = with_sheet(std::string(R"(<row r="1">)") + c.cell + "</row>");
    // The second format has a "d" in a colour name, in quoted text and after a backslash. None of
    // these is a date code, so the value 3 must stay a number.
    x.num_fmts = R"(<numFmt numFmtId="164" formatCode="[h]:mm:ss"/>)"
                 R"(<numFmt numFmtId="165" formatCode="[Red]&quot;day &quot;\d#,##0.00"/>)";
    // A cell's s attribute counts into this list from 0: s="1" is format 21 (a time), s="2" is
    // 164, s="3" is 165 and s="4" is 14 (a date). Adding an entry anywhere but at the end would
    // shift the cases above.
    x.cell_xfs = R"(<xf numFmtId="0"/><xf numFmtId="21"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="14"/>)";
    auto r = read_import_table("", x.bytes());
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, SheetTable{{c.expected}}) << c.what;
  }
  // Under 1904 dates the day count starts 1462 days later, so 42368 must come out as 42368 + 1462
  // = 43830, the count the other date system gives the same day.
  Xlsx old = with_sheet(R"(<row r="1"><c r="A1" s="1"><v>42368</v></c></row>)");
  old.cell_xfs = R"(<xf numFmtId="0"/><xf numFmtId="14"/>)";
  old.workbook_pr = R"(<workbookPr date1904="1"/>)";
  EXPECT_EQ(read_import_table("", old.bytes()), SheetTable{{T("43830")}});
}

TEST(SheetFiles, XlsxPositionsWithoutReferences) {
  // Rows and cells that do not name their place follow the one before; styled cells with no
  // value do not widen the range.
  Xlsx x = with_sheet(
      R"(<row r="2"><c r="B2" s="1"/><c r="C2" t="inlineStr"><is><t>a</t></is></c><c t="inlineStr"><is><t>b</t></is></c></row>)"
      R"(<row><c r="B3"><v>1</v></c><c r="H3" s="1"/></row>)");
  // The unnamed cell after C2 lands in D2 and the unnamed row after row 2 is row 3. The values
  // then span B2 to D3, B from the 1 in B3 and D from "b". Row 1 and column A are dropped, and the
  // styled H3 adds no columns.
  EXPECT_EQ(read_import_table("", x.bytes()), (SheetTable{{E(), T("a"), T("b")}, {N(1), E(), E()}}));
}

TEST(SheetFiles, OnlyTheFirstSheetIsRead) {
  // A sheet without rows is a successful read of an empty table, not an error.
  auto empty = read_import_table("", with_sheet("").bytes());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // The first sheet lives in the part sheet2.xml, so its place in the workbook decides which sheet
  // is read, not the number in the part's name.
  Xlsx missing = with_sheet("");
  Entries entries = missing.entries();
  std::erase_if(entries, [](const auto& e) { return e.first == "xl/worksheets/sheet2.xml"; });
  EXPECT_EQ(error_of("", zip_bytes(entries)),
            "could not read the first sheet: the part xl/worksheets/sheet2.xml is missing");

  // The row is never closed, so the sheet's XML is broken. Just the start of the message is
  // compared, which leaves the wording of the parser's complaint free to change.
  Entries broken = with_sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c>").entries();
  EXPECT_TRUE(error_of("", zip_bytes(broken)).starts_with("could not read the first sheet: "));
}

// Faults in the package, the workbook or the shared strings are told apart from faults in a sheet:
// the first sheet is blamed only once the workbook has opened and named one.
TEST(SheetFiles, WorkbookFaultsNameTheirStep) {
  Entries none = Xlsx().entries();
  // The entries are bound by reference, so the assignment changes the package that is zipped
  // below.
  for (auto& [name, data] : none)
    if (name == "xl/workbook.xml")
      data = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets/></workbook>)";
  EXPECT_EQ(error_of("", zip_bytes(none)), "the spreadsheet has no sheets");
  EXPECT_EQ(error_of("", zip_bytes({{"readme.txt", "hello"}})),
            "could not open the spreadsheet: Cannot detect file format");
  Entries bad_strings = Xlsx().entries();
  for (auto& [name, data] : bad_strings)
    if (name == "xl/sharedStrings.xml") data = "<sst><si>";
  EXPECT_EQ(error_of("", zip_bytes(bad_strings)),
            "could not open the spreadsheet: the part xl/sharedStrings.xml is not XML");
}

// The bounds are 20000 rows, 16384 columns and 2000000 cells, measured on the range between the
// outermost values. Two small cells are enough to claim a huge range, so the check has to come
// before memory is taken for it.
TEST(SheetFiles, FarOffCellsAreRefusedBeforeTheTableIsBuilt) {
  struct Case {
    const char* what;
    std::string rows;
    std::string error;
  };
  const std::string a1 = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
  // The first case breaks the row and the cell bound at once, and the row message must win because
  // it tells the user what to do. ZZZ is column 18278, but two such rows hold just 36556 cells, so
  // the width alone refuses it. The last case is 200 rows of 16384 columns, 3276800 cells, with
  // rows and columns each within their own bound.
  const Case cases[] = {
      {"a stray cell at the last place", a1 + R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)",
       "the file has more than 20000 rows: split it into smaller files"},
      {"20001 rows from the first value", a1 + R"(<row r="20001"><c r="A20001"><v>1</v></c></row>)",
       "the file has more than 20000 rows: split it into smaller files"},
      {"wider than a sheet can be", a1 + R"(<row r="2"><c r="ZZZ2"><v>1</v></c></row>)",
       "could not read the first sheet: its used range is wider than 16384 columns"},
      {"more cells than the bound", a1 + R"(<row r="200"><c r="XFD200"><v>1</v></c></row>)",
       "could not read the first sheet: its used range holds more than 2000000 cells"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of("", with_sheet(c.rows).bytes()), c.error) << c.what;
  // Rows are counted from the first value: 3 to 20002 is exactly 20000, so this file just fits
  // although its last row number is above the bound.
  auto fits = read_import_table("", with_sheet(R"(<row r="3"><c r="B3"><v>1</v></c></row><row r="20002"><c r="B20002"><v>2</v></c></row>)").bytes());
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->size(), 20000u);
  // Column A holds no value, so each row is one cell wide and the last holds the 2 from B20002.
  EXPECT_EQ(fits->back(), SheetRow{N(2)});
}

TEST(SheetFiles, APartMayNotInflatePastItsBound) {
  Xlsx x;
  // The spaces alone fill 64 MiB, so the XML around them takes the part over the bound. Blanks
  // between elements are valid XML, which leaves the size as the reason for refusal.
  x.first_sheet = std::string(64 * 1048576, ' ');
  EXPECT_EQ(error_of("", x.bytes()),
            "could not read the first sheet: the part xl/worksheets/sheet2.xml unpacks to more "
            "than 64 MiB");
}

// An ods package around one table's rows.
std::string ods_with(const std::string& rows, const std::string& more_tables = "") {
  // The mimetype entry comes first, as OpenDocument packages have it. The extra tables follow the
  // end of table A, which makes them later sheets.
  return zip_bytes({
      {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
      {"content.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"><office:body><office:spreadsheet><table:table table:name="A">)" +
           rows + "</table:table>" + more_tables +
           "</office:spreadsheet></office:body></office:document-content>"},
  });
}

TEST(SheetFiles, OdsRepeatsAndTexts) {
  const std::string text_cell = R"(<table:table-cell office:value-type="string"><text:p>x</text:p></table:table-cell>)";
  // These blank rows go before and after the values. They must be passed over without being
  // counted or built, since 1048000 rows would break the row bound.
  const std::string empty_rows = R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)";
  // The header row repeats twice and gives two equal rows. Table B holds a value as well, which
  // must not appear in the result.
  auto r = read_import_table(
      "", ods_with(empty_rows +
                   R"(<table:table-header-rows><table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="2"/>)" +
                   text_cell +
                   R"(<table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="7"/></table:table-row></table:table-header-rows>)"
                   R"(<table:table-row><table:covered-table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="string"><text:p>  a  <text:span>b</text:span> <text:s text:c="2"/>c<text:tab/>d<text:line-break/>e</text:p><text:p>second</text:p><office:annotation><text:p>note</text:p></office:annotation></table:table-cell>)"
                   R"(<table:table-cell office:value-type="time" office:time-value="PT36H00M00S"/><table:table-cell office:value-type="percentage" office:value="0.5"/></table:table-row>)" +
                   empty_rows,
                   R"(<table:table table:name="B"><table:table-row>)" + text_cell + "</table:table-row></table:table>"));
  ASSERT_TRUE(r) << r.error().message();
  // The first two columns are empty or covered in every row, so they are dropped. In the long
  // text, runs of blanks shrink to one and leading blanks go, while text:s adds two real spaces,
  // making three before "c". Paragraphs join with a line break and the note is left out. 36 hours
  // is 1.5 days, given as text like other times.
  EXPECT_EQ(*r, (SheetTable{{T("x"), N(7), N(7)},
                            {T("x"), N(7), N(7)},
                            {T("a b   c\td\ne\nsecond"), T("1.5"), N(0.5)}}));
}

// A single element can stand for a million rows, so the repeat counts themselves must be checked
// before any cell is copied out.
TEST(SheetFiles, OdsRepeatedValuesAreBoundedUnexpanded) {
  const std::string cell = R"(<table:table-cell office:value-type="float" office:value="1"/>)";
  EXPECT_EQ(error_of("", ods_with(R"(<table:table-row table:number-rows-repeated="1048576">)" + cell + "</table:table-row>")),
            "the file has more than 20000 rows: split it into smaller files");
  // 200 rows of 16384 columns pass the row and column bounds, but their 3276800 cells do not pass
  // the cell bound.
  EXPECT_EQ(error_of("", ods_with(R"(<table:table-row table:number-rows-repeated="200"><table:table-cell table:number-columns-repeated="16384" office:value-type="float" office:value="1"/></table:table-row>)")),
            "could not read the first sheet: its used range holds more than 2000000 cells");
  // A table without rows still counts as a sheet and is read; the content below has no table at
  // all and is refused.
  EXPECT_EQ(error_of("", ods_with("")), "(read)");
  EXPECT_EQ(error_of("", zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<office:document-content/>"}})),
            "the spreadsheet has no sheets");
}

}  // namespace
