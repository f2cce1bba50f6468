// The workbook readers on files of each format: the same sheet read to the same table, the sheet
// order, the cell kinds of each format, and the bounds on what a file may make the reader build.
#include <gtest/gtest.h>

#include "sheets/heap_peak.hpp"
#include "sheets/import_table.hpp"
#include "sheets/sheet_fixtures.hpp"
#include "sheets/test_cells.hpp"

namespace vantolo::sheets {
// Feeds read_import_table workbooks that are mostly built in memory, and compares the whole table
// or the exact sentence of a refusal. The xlsx, xlsb and ods files are zip packages; the xls files
// are streams put together record by record and wrapped in a compound file. Most refusals come
// from changing one thing in a file that otherwise reads. With an empty name the reader has just
// the bytes to go by. The printer is declared here and defined beside the CSV tests, so both files
// must be linked into one program.
void PrintTo(const SheetCell& c, std::ostream* os);
}

namespace {

using namespace vantolo::sheets;
using namespace sheet_fixtures;

using namespace vantolo::sheets::test_cells;

// What the standard workbook must give in any format. Dates are the text of their serial number
// (45292 is 1 January 2024), errors are text, spaces around a text stay, and the empty row between
// two filled ones keeps its place at full width.
const SheetTable STANDARD = {
    {T("name"), T("price"), T("in stock"), T("since"), T("check")},
    {T("Paracetamol 500"), N(2.5), B(true), T("45292"), T("#DIV/0!")},
    {E(), E(), E(), E(), E()},
    {T("  spaced  "), N(12), B(false), T("45292.5"), T("#N/A")},
};

// Gives "(read)" for a file that was read, so tables of cases can list files that pass beside
// files that are refused.
std::string error_of(std::string_view name, const std::string& bytes) {
  auto r = read_import_table(name, bytes);
  return r ? "(read)" : r.error().message();
}

TEST(SheetFiles, EveryFormatReadsTheSameTable) {
  const std::string xlsx = standard_xlsx().bytes();
  struct Case {
    std::string format, bytes;
  };
  std::vector<Case> cases = {{"xlsx", xlsx}, {"xlsb", standard_xlsb().bytes()}};
  // LibreOffice keeps booleans as such in xls only when they come from its own ods.
  std::string ods = converted_by_libreoffice(xlsx, "xlsx", "ods");
  // The skip leaves the test before the loop below, so without the converter the xlsx and xlsb
  // files are not compared here either.
  if (ods.empty()) GTEST_SKIP() << "soffice is not installed";
  cases.push_back({"ods", ods});
  cases.push_back({"xls", converted_by_libreoffice(ods, "ods", "xls")});
  // The fuzzers' seeds are these files: VANTOLO_SHEET_SEEDS=DIR writes them out again.
  if (const char* seeds = std::getenv("VANTOLO_SHEET_SEEDS"))
    for (const Case& c : cases) write_file(fs::path(seeds) / ("standard." + c.format), c.bytes);
  for (const Case& c : cases) {
    // The empty name makes the reader tell the four formats apart by their bytes.
    auto r = read_import_table("", c.bytes);
    ASSERT_TRUE(r) << c.format << ": " << r.error().message();
    EXPECT_EQ(*r, STANDARD) << c.format;
  }
}

// A workbook that is the default one but for the rows of its first sheet, given as XML. That sheet
// is the part sheet2.xml, so a reader that went by part names instead of the workbook's order
// would take the wrong one.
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
  // In a text _x000D_ stands for a carriage return, and _x005F_ for an underscore, so
  // _x005F_x0041_ gives the characters _x0041_ and is not decoded a second time. An ISO date
  // becomes serial text like other dates, but 1800 lies before the first serial number and keeps
  // its own text. A cell with a date or time format gives text, a cell with a plain number format
  // a number.
  const Case cases[] = {
      {"an inline string", R"(<c r="A1" t="inlineStr"><is><t>inline</t></is></c>)", T("inline")},
      {"a formula's text", R"(<c r="A1" t="str"><f>"a"&amp;"b"</f><v>ab</v></c>)", T("ab")},
      {"escaped characters", R"(<c r="A1" t="str"><v>a_x000D_b_x005F_x0041_</v></c>)",
       T("a\rb_x0041_")},
      {"a blank text", R"(<c r="A1" t="inlineStr"><is><t xml:space="preserve">  </t></is></c>)",
       T("  ")},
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
    // The second format is for money, yet holds the letters of a date: in a colour in brackets, in
    // a quoted word and after a backslash. None of them may count. In the first format the
    // bracketed h does count.
    x.num_fmts = R"(<numFmt numFmtId="164" formatCode="[h]:mm:ss"/>)"
                 R"(<numFmt numFmtId="165" formatCode="[Red]&quot;day &quot;\d#,##0.00"/>)";
    // A cell's s attribute is a place in this list counted from 0: s="1" is format 21, s="2" and
    // s="3" are the two custom formats above, and s="4" is format 14.
    x.cell_xfs =
        R"(<xf numFmtId="0"/><xf numFmtId="21"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="14"/>)";
    auto r = read_import_table("", x.bytes());
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, SheetTable{{c.expected}}) << c.what;
  }
  // Under the 1904 system day numbers start 1462 days later, and the reader turns them into the
  // usual ones: 42368 + 1462 = 43830.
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
  // The cell after C2 takes column D, and the row after row 2 is row 3. B2 and H3 have a style but
  // no value; the range still starts at column B because B3 has a value, and it ends at D, not H.
  EXPECT_EQ(read_import_table("", x.bytes()),
            (SheetTable{{E(), T("a"), T("b")}, {N(1), E(), E()}}));
}

TEST(SheetFiles, OnlyTheFirstSheetIsRead) {
  // A sheet without cells is no error: it reads as a table without rows.
  auto empty = read_import_table("", with_sheet("").bytes());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  Xlsx missing = with_sheet("");
  Entries entries = missing.entries();
  // The workbook still names the part, so the reader finds the sheet listed but nothing to read.
  std::erase_if(entries, [](const auto& e) { return e.first == "xl/worksheets/sheet2.xml"; });
  EXPECT_EQ(error_of("", zip_bytes(entries)),
            "could not read the first sheet: the part xl/worksheets/sheet2.xml is missing");

  // The row element is never closed. Just the start of the sentence is compared, which names the
  // step that failed.
  Entries broken = with_sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c>").entries();
  EXPECT_TRUE(error_of("", zip_bytes(broken)).starts_with("could not read the first sheet: "));
}

TEST(SheetFiles, WorkbookFaultsNameTheirStep) {
  Entries none = Xlsx().entries();
  // The entry is bound by reference, so the new text replaces the part inside the package.
  for (auto& [name, data] : none)
    if (name == "xl/workbook.xml")
      data =
          R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets/></workbook>)";
  EXPECT_EQ(error_of("", zip_bytes(none)), "the spreadsheet has no sheets");
  // A sound zip that is no workbook gets the same answer as bytes of an unknown format.
  EXPECT_EQ(error_of("", zip_bytes({{"readme.txt", "hello"}})),
            "could not open the spreadsheet: Cannot detect file format");
  // Shared strings are read while the workbook is opened, so the sentence speaks of opening, not
  // of the first sheet.
  Entries bad_strings = Xlsx().entries();
  for (auto& [name, data] : bad_strings)
    if (name == "xl/sharedStrings.xml") data = "<sst><si>";
  EXPECT_EQ(error_of("", zip_bytes(bad_strings)),
            "could not open the spreadsheet: the part xl/sharedStrings.xml is not XML");
}

TEST(SheetFiles, FarOffCellsAreRefusedBeforeTheTableIsBuilt) {
  struct Case {
    const char* what;
    std::string rows;
    std::string error;
  };
  const std::string a1 = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
  // The range from the first to the last cell is what counts, not the number of cells. Column ALL
  // is the 1000th, so 1001 rows of it make 1001000 cells, one row too many; XFD is the 16384th,
  // and 200 rows of it make 3276800. ZZZ would be the 18278th. The stray cell in the last place
  // breaks both the row and the cell bound, and the rows are reported.
  const Case cases[] = {
      {"a stray cell at the last place",
       a1 + R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)",
       "the file has more than 20000 rows: split it into smaller files"},
      {"a header and 20001 rows below it",
       a1 + R"(<row r="20002"><c r="A20002"><v>1</v></c></row>)",
       "the file has more than 20000 rows: split it into smaller files"},
      {"wider than a sheet can be", a1 + R"(<row r="2"><c r="ZZZ2"><v>1</v></c></row>)",
       "could not read the first sheet: its used range is wider than 16384 columns"},
      {"one row of cells past the bound", a1 + R"(<row r="1001"><c r="ALL1001"><v>1</v></c></row>)",
       "could not read the first sheet: its used range holds more than 1000000 cells"},
      {"more cells than the bound", a1 + R"(<row r="200"><c r="XFD200"><v>1</v></c></row>)",
       "could not read the first sheet: its used range holds more than 1000000 cells"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of("", with_sheet(c.rows).bytes()), c.error) << c.what;
  // 1000 rows of 1000 columns are exactly the million cells allowed.
  auto square = read_import_table(
      "", with_sheet(a1 + R"(<row r="1000"><c r="ALL1000"><v>1</v></c></row>)").bytes());
  ASSERT_TRUE(square) << square.error().message();
  EXPECT_EQ(square->size(), 1000u);
  EXPECT_EQ(square->back().size(), 1000u);
  // Rows are counted from the first one in use: 3 to 20003 is 20001 rows, a header and 20000
  // items. The empty rows above and the empty column A cost nothing.
  auto fits = read_import_table(
      "",
      with_sheet(
          R"(<row r="3"><c r="B3"><v>1</v></c></row><row r="20003"><c r="B20003"><v>2</v></c></row>)")
          .bytes());
  ASSERT_TRUE(fits) << fits.error().message();
  // A header and 20000 items.
  EXPECT_EQ(fits->size(), 20001u);
  EXPECT_EQ(fits->back(), SheetRow{N(2)});
}

TEST(SheetFiles, APartMayNotInflatePastItsBound) {
  Xlsx x;
  // The spaces alone fill 64 MiB, so the markup around them takes the part past the bound, while
  // the zipped file stays small.
  x.first_sheet = std::string(64 * 1048576, ' ');
  EXPECT_EQ(error_of("", x.bytes()),
            "could not read the first sheet: the part xl/worksheets/sheet2.xml unpacks to more "
            "than 64 MiB");
}

// An ods package around one table's rows.
std::string ods_with(const std::string& rows, const std::string& more_tables = "") {
  // The rows go into the first table and more_tables after it, so a test can show that later
  // tables are not read.
  return zip_bytes({
      {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
      {"content.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"><office:body><office:spreadsheet><table:table table:name="A">)" +
           rows + "</table:table>" + more_tables +
           "</office:spreadsheet></office:body></office:document-content>"},
  });
}

TEST(SheetFiles, OdsRepeatsAndTexts) {
  const std::string text_cell =
      R"(<table:table-cell office:value-type="string"><text:p>x</text:p></table:table-cell>)";
  // Over a million empty rows as wide as a sheet. They stand before and after the real content and
  // must not count towards the range.
  const std::string empty_rows =
      R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)";
  // The header row is repeated twice, with two empty columns, the text, and 7 in two columns. In
  // the last row two covered cells take up the same empty columns, so the used range is three rows
  // of three cells.
  auto r = read_import_table(
      "",
      ods_with(
          empty_rows +
              R"(<table:table-header-rows><table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="2"/>)" +
              text_cell +
              R"(<table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="7"/></table:table-row></table:table-header-rows>)"
              R"(<table:table-row><table:covered-table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="string"><text:p>  a  <text:span>b</text:span> <text:s text:c="2"/>c<text:tab/>d<text:line-break/>e</text:p><text:p>second</text:p><office:annotation><text:p>note</text:p></office:annotation></table:table-cell>)"
              R"(<table:table-cell office:value-type="time" office:time-value="PT36H00M00S"/><table:table-cell office:value-type="percentage" office:value="0.5"/></table:table-row>)" +
              empty_rows,
          R"(<table:table table:name="B"><table:table-row>)" + text_cell +
              "</table:table-row></table:table>"));
  ASSERT_TRUE(r) << r.error().message();
  // White space in a paragraph shrinks as in the format itself: leading spaces go and a run
  // becomes one. The text:s element then adds its two spaces to the one before it, which makes
  // three before the c. Tab and line break become characters, a second paragraph starts a new
  // line, and the annotation is left out. 36 hours are 1.5 days and give text, while a percentage
  // is a number.
  EXPECT_EQ(*r, (SheetTable{{T("x"), N(7), N(7)},
                            {T("x"), N(7), N(7)},
                            {T("a b   c\td\ne\nsecond"), T("1.5"), N(0.5)}}));
}

TEST(SheetFiles, OdsRepeatedValuesAreBoundedUnexpanded) {
  // A repeated cell with a value does count, unlike the empty ones above, and must be refused from
  // the repeat counts alone: 1048576 rows in one case, 200 rows of 16384 cells in the other.
  const std::string cell = R"(<table:table-cell office:value-type="float" office:value="1"/>)";
  EXPECT_EQ(error_of("", ods_with(R"(<table:table-row table:number-rows-repeated="1048576">)" +
                                  cell + "</table:table-row>")),
            "the file has more than 20000 rows: split it into smaller files");
  EXPECT_EQ(
      error_of(
          "",
          ods_with(
              R"(<table:table-row table:number-rows-repeated="200"><table:table-cell table:number-columns-repeated="16384" office:value-type="float" office:value="1"/></table:table-row>)")),
      "could not read the first sheet: its used range holds more than 1000000 cells");
  // A table without rows is an empty sheet and reads; a document without any table has no sheets.
  EXPECT_EQ(error_of("", ods_with("")), "(read)");
  EXPECT_EQ(error_of("", zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                    {"content.xml", "<office:document-content/>"}})),
            "the spreadsheet has no sheets");
}

// Elements nested a hundred thousand deep, in a file of a few hundred kilobytes, are refused with
// a sentence wherever they stand; the readers walk what they nest without recursion, so a depth
// within the bound reads as usual.
TEST(SheetFiles, DeeplyNestedElementsAreRefused) {
  // Writes open depth times, then inner, then close depth times, so the result is well-formed at
  // any depth.
  auto nested = [](const std::string& open, const std::string& close, int depth,
                   const std::string& inner = "") {
    std::string s;
    s.reserve((open.size() + close.size()) * depth + inner.size());
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const int DEEP = 100000;
  auto ods_cell = [&](int spans) {
    return R"(<table:table-row><table:table-cell office:value-type="string"><text:p>)" +
           nested("<text:span>", "</text:span>", spans, "x") +
           "</text:p></table:table-cell></table:table-row>";
  };
  const std::string ods_row =
      R"(<table:table-row><table:table-cell office:value-type="float" office:value="1"/></table:table-row>)";
  Xlsx deep_cell = with_sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is>)" +
                              nested("<r>", "</r>", DEEP) + "</is></c></row>");
  Xlsx deep_strings;
  deep_strings.shared_strings = "<si>" + nested("<r>", "</r>", DEEP) + "</si>";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // Which step the sentence names depends on when the part is read: content.xml and the shared
  // strings while the workbook is opened, an xlsx sheet when its cells are read.
  const Case cases[] = {
      {"spans in an ods paragraph", ods_with(ods_cell(DEEP)),
       "could not open the spreadsheet: the elements of the part content.xml nest more than 1000 "
       "deep"},
      {"ods row groups",
       ods_with(nested("<table:table-row-group>", "</table:table-row-group>", DEEP, ods_row)),
       "could not open the spreadsheet: the elements of the part content.xml nest more than 1000 "
       "deep"},
      {"an xlsx cell", deep_cell.bytes(),
       "could not read the first sheet: the elements of the part xl/worksheets/sheet2.xml nest "
       "more than 1000 deep"},
      {"xlsx shared strings", deep_strings.bytes(),
       "could not open the spreadsheet: the elements of the part xl/sharedStrings.xml nest more "
       "than 1000 deep"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of("", c.bytes), c.error) << c.what;

  // 900 spans and the few elements around them stay under the bound of 1000.
  auto spans = read_import_table("", ods_with(ods_cell(900)));
  ASSERT_TRUE(spans) << spans.error().message();
  EXPECT_EQ(*spans, SheetTable{{T("x")}});
  auto groups = read_import_table(
      "", ods_with(nested("<table:table-row-group>", "</table:table-row-group>", 900, ods_row)));
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ(*groups, SheetTable{{N(1)}});
}

// Files of kilobytes whose parts or lines say "many": a million space elements, millions of empty
// shared strings or rows, a line of twenty million delimiters. Each is refused or read while the
// read holds no more than the upload, one decoded copy and the fixed margin.
TEST(SheetFiles, SmallFilesCannotMakeTheReaderHoldGigabytes) {
  auto repeated = [](std::string_view unit, size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) s += unit;
    return s;
  };
  // Each element of 23 bytes asks for 1024 spaces, so 23 MB of XML stands for about 1 GB of text
  // in one cell.
  const std::string spaces = repeated(R"(<text:s text:c="1024"/>)", 1000000);
  const std::string ods_spaces =
      ods_with(R"(<table:table-row><table:table-cell office:value-type="string"><text:p>)" +
               spaces + "</text:p></table:table-cell></table:table-row>");
  Xlsx empty_strings = with_sheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)");
  // 13 million elements of 5 bytes are 65 MB, just under the 64 MiB a part may unpack to, so the
  // bound on parts does not stop this file. The row elements below come close to it in the same
  // way with 60 MB.
  empty_strings.shared_strings = repeated("<si/>", 13000000);
  Xlsx empty_rows =
      with_sheet(repeated("<row/>", 10000000) + R"(<row r="3"><c r="A3"><v>1</v></c></row>)");
  // As long as an upload may be. At 48 bytes a cell, a reader that built the whole record before
  // checking its width would hold about 1 GB.
  const std::string commas(MAX_IMPORT_BYTES, ',');
  struct Case {
    const char* what;
    std::string name, bytes;
    size_t decoded;     // the largest part unpacked, or the CSV text
    std::string error;  // "(read)" when the file is read
  };
  // The 1000 and 200 bytes added to the decoded sizes make room for the markup around the repeated
  // elements.
  const Case cases[] = {
      {"an ods cell of a million space elements", "", ods_spaces, spaces.size() + 1000,
       "could not read the first sheet: its cells hold more than 64 MB of text"},
      {"13 million empty shared strings", "", empty_strings.bytes(),
       empty_strings.shared_strings.size() + 200, "(read)"},
      {"10 million empty rows", "", empty_rows.bytes(), empty_rows.first_sheet.size() + 200,
       "(read)"},
      {"a CSV line of 20 MiB of commas", "items.csv", commas, commas.size(),
       "could not read the CSV file: record 1 has more than 16384 fields"},
  };
  for (const Case& c : cases) {
    // The files are all built by now and count as held before the start, so the peak is what the
    // read itself adds.
    heap_peak::start();
    EXPECT_EQ(error_of(c.name, c.bytes), c.error) << c.what;
    // Taken before the figures are written out below, as building those strings allocates too.
    size_t peak = heap_peak::peak();
    RecordProperty(c.what, std::to_string(peak / 1048576) + " MiB held at once");
    EXPECT_LE(peak, heap_peak::read_bound(c.bytes.size(), c.decoded))
        << c.what << ": " << peak / 1048576 << " MiB held at once";
  }
}

}  // namespace

namespace {

// The BIFF8 workbook of the xls tests: two sheets, the first hidden; shared strings whose
// characters, rich-text runs and next string fall across CONTINUE records; every cell record.
struct XlsBook {
  // Cell records put as they are into the first sheet's stream.
  std::string first_sheet_cells;
  // Records placed right after the start of the globals, ahead of the book's own formats and
  // strings.
  std::string globals_extra = {};
  // When false, the globals name no sheet, though the two sheet streams still follow them.
  bool with_sheets = true;

  std::string stream() const {
    std::string bof_globals;
    put16(bof_globals, 0x0600);
    put16(bof_globals, 0x0005);
    bof_globals += std::string(12, '\0');
    std::string format;
    put16(format, 164);
    format += biff_text("yyyy-mm-dd");
    auto xf = [](uint16_t fmt) {
      std::string x;
      put16(x, 0);
      put16(x, fmt);
      return biff(0x00E0, x + std::string(16, '\0'));
    };
    std::string sst;
    // The second of these numbers is the count of strings that follow, across the record and its
    // continuations: name, Paracétamol, rich and last.
    put32(sst, 5);
    put32(sst, 4);
    sst += biff_text("name");
    // The string has 11 characters: five stand in this record at one byte each and six in the
    // next.
    put16(sst, 11);
    sst.push_back('\0');
    sst += "Parac";
    // Characters that go on in a CONTINUE record start with a new width flag. This one switches to
    // two bytes a character, so one string changes its width half way.
    std::string cont1 = "\x01";
    for (char16_t c : std::u16string(u"\u00e9tamol")) put16(cont1, c);
    put16(cont1, 4);
    // This flag says that formatting runs follow the characters. The count of one comes next, and
    // the run itself fills the next record, which has no width flag since it holds no characters.
    cont1.push_back('\x08');
    put16(cont1, 1);
    cont1 += "rich";
    std::string cont2 = std::string(4, '\0');  // the run, alone in its record
    std::string cont3 = biff_text("last");

    // Names a sheet: where its stream starts, counted from the start of the workbook stream,
    // whether it is hidden, and its name after a length of one byte.
    auto sheet_record = [](uint32_t at, uint8_t state, const std::string& name) {
      std::string b;
      put32(b, at);
      b.push_back(static_cast<char>(state));
      b.push_back('\0');
      b.push_back(static_cast<char>(name.size()));
      b.push_back('\0');
      return biff(0x0085, b + name);
    };
    auto globals = [&](uint32_t first_at, uint32_t second_at) {
      // A cell's xf number is a place in this list of four: 1 is the custom date format 164, 2 the
      // built-in date format 14, and 0 and 3 are no dates.
      std::string g = biff(0x0809, bof_globals) + globals_extra + biff(0x041E, format) + xf(0) +
                      xf(164) + xf(14) + xf(2);
      if (with_sheets)
        g += sheet_record(first_at, 1, "Items") + sheet_record(second_at, 0, "Other");
      return g + biff(0x00FC, sst) + biff(0x003C, cont1) + biff(0x003C, cont2) +
             biff(0x003C, cont3) + biff(0x000A, "");
    };
    std::string bof_sheet;
    put16(bof_sheet, 0x0600);
    put16(bof_sheet, 0x0010);
    bof_sheet += std::string(12, '\0');
    // The dimensions are left at zero although cells follow, so the size of the table has to come
    // from the cells.
    std::string dims(14, '\0');
    std::string first =
        biff(0x0809, bof_sheet) + biff(0x0200, dims) + first_sheet_cells + biff(0x000A, "");
    // Its one text would turn up in the result if the reader passed over the first sheet because
    // it is hidden.
    std::string second = biff(0x0809, bof_sheet) +
                         biff(0x0204, biff_cell(0, 0, 0) + biff_text("other")) + biff(0x000A, "");
    // The offsets have a fixed width, so the globals are as long with zeros as with the real
    // values. The first sheet starts at that length, the second after the first sheet's bytes.
    uint32_t size = static_cast<uint32_t>(globals(0, 0).size());
    return globals(size, size + static_cast<uint32_t>(first.size())) + first + second;
  }
};

// A text cell that holds just the place of its text in the shared strings, counted from 0.
std::string labelsst(uint16_t row, uint16_t col, uint32_t index) {
  std::string b = biff_cell(row, col, 0);
  put32(b, index);
  return biff(0x00FD, b);
}

// A formula cell with its stored result of eight bytes, either a number or what special_result
// makes. The formula itself is left empty, as the reader has just the result to go by.
std::string formula(uint16_t row, uint16_t col, uint16_t xf, const std::string& result8) {
  std::string b = biff_cell(row, col, xf) + result8;
  put16(b, 0);
  put32(b, 0);
  put16(b, 0);
  return biff(0x0006, b);
}

// The two bytes of FF at the end mark the eight bytes as no number. The first byte then gives the
// kind: 0 a text in a STRING record that follows, 1 a boolean, 2 an error, 3 an empty text. The
// third byte holds the boolean or the error code.
std::string special_result(uint8_t type, uint8_t value) {
  std::string r(8, '\0');
  r[0] = static_cast<char>(type);
  r[2] = static_cast<char>(value);
  r[6] = r[7] = '\xFF';
  return r;
}

// Fills rows 4, 5, 7 and 8 and columns 2 to 6, counted from 0. The table must therefore start at
// the first filled cell, have five rows and five columns, and show row 6 as an empty row.
std::string standard_xls_cells() {
  std::string c;
  c += labelsst(4, 2, 0);
  c += biff(0x0204, biff_cell(4, 3, 0) + biff_text("price"));
  c += labelsst(5, 2, 1);
  std::string rk = biff_cell(5, 3, 0);
  // The low two bits are flags: 2 says that the upper 30 bits are an integer, 1 that the value is
  // to be divided by 100. So 250 reads as 2.5.
  put32(rk, (250u << 2) | 3u);  // 250 / 100
  c += biff(0x027E, rk);
  // The second byte tells the two uses of this record apart: 0 makes the first byte a boolean,
  // here true, and 1 makes it an error code, as with the 7 further down that gives #DIV/0!.
  c += biff(0x0205, biff_cell(5, 4, 0) + std::string("\x01\x00", 2));
  std::string number = biff_cell(5, 5, 1);
  put_f64(number, 45292);
  c += biff(0x0203, number);
  c += biff(0x0205, biff_cell(5, 6, 0) + std::string("\x07\x01", 2));
  c += formula(7, 2, 0, special_result(0, 0));
  c += biff(0x04BC, std::string(10, '\0'));  // a shared formula may stand before the STRING
  c += biff(0x0207, biff_text("formula text"));
  // One record for several cells: the row, the first column, a pair of format and number for each
  // cell, and the last column. The 12 has the integer flag. The other number has no flag, so its
  // bits are the upper half of a double whose lower half is zero, and its date format turns it
  // into text.
  std::string mulrk;
  put16(mulrk, 7);
  put16(mulrk, 3);
  put16(mulrk, 0);
  put32(mulrk, (12u << 2) | 2u);
  put16(mulrk, 2);
  put32(mulrk, 0x40E61D90u);  // the high half of 45292.5
  put16(mulrk, 4);
  c += biff(0x00BD, mulrk);
  c += formula(7, 5, 0, special_result(1, 0));
  c += formula(7, 6, 0, special_result(2, 0x2A));
  c += labelsst(8, 2, 2);
  c += labelsst(8, 3, 3);
  std::string seven;
  put_f64(seven, 7);
  // A formula's number under a format that is no date, so it must stay a number.
  c += formula(8, 4, 3, seven);
  c += formula(8, 5, 0, special_result(3, 0));
  return c;
}

TEST(SheetFiles, XlsRecordsOfEveryKind) {
  XlsBook book{standard_xls_cells()};
  if (const char* seeds = std::getenv("VANTOLO_SHEET_SEEDS"))
    write_file(fs::path(seeds) / "records.xls", compound_file(book.stream()));
  auto r = read_import_table("", compound_file(book.stream()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (SheetTable{
                    {T("name"), T("price"), E(), E(), E()},
                    {T("Parac\xC3\xA9tamol"), N(2.5), B(true), T("45292"), T("#DIV/0!")},
                    {E(), E(), E(), E(), E()},
                    {T("formula text"), N(12), T("45292.5"), B(false), T("#N/A")},
                    {T("rich"), T("last"), N(7), T(""), E()},
                }));
}

// A workbook stream under 4096 bytes lives in the mini stream: the same records read the same,
// and its chain is held to the same rules as a chain of regular sectors.
TEST(SheetFiles, XlsSmallWorkbookInTheMiniStream) {
  const std::string stream = XlsBook{standard_xls_cells()}.stream();
  // Makes sure the stream is short enough to belong in the mini stream; a longer one would have to
  // be read from regular sectors.
  ASSERT_LT(stream.size(), 4096u);
  const std::string mini = mini_compound_file(stream);
  if (const char* seeds = std::getenv("VANTOLO_SHEET_SEEDS"))
    write_file(fs::path(seeds) / "mini.xls", mini);
  auto r = read_import_table("", mini);
  ASSERT_TRUE(r) << r.error().message();
  auto regular = read_import_table("", compound_file(stream));
  ASSERT_TRUE(regular) << regular.error().message();
  EXPECT_EQ(*r, *regular);
  EXPECT_EQ(r->size(), 5u);

  struct Case {
    const char* what;
    // Alters the table of mini sector chains before the file is written.
    std::function<void(std::vector<uint32_t>&)> change;
    std::string error;
  };
  // The stream starts in mini sector 0. Sending sector 2 back to 1 makes a loop. Sector 100 is in
  // the table but past the mini stream's data, while 5000 is past the table itself. The end mark
  // in sector 1 leaves two sectors of 64 bytes, far less than the stream's stated size.
  const Case cases[] = {
      {"a mini chain that loops", [](auto& fat) { fat[2] = 1; },
       "could not open the spreadsheet: a sector chain of the compound file loops"},
      {"a mini sector past the mini stream", [](auto& fat) { fat[0] = 100; },
       "could not open the spreadsheet: a mini sector lies past the mini stream"},
      {"a mini chain that ends early", [](auto& fat) { fat[1] = 0xFFFFFFFE; },
       "could not open the spreadsheet: a stream of the compound file is cut short"},
      {"a mini chain past its table", [](auto& fat) { fat[0] = 5000; },
       "could not open the spreadsheet: a sector chain of the compound file is broken"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of("", mini_compound_file(stream, c.change)), c.error) << c.what;
}

// Every count and place a compound file claims is held to the bytes really there: tables and
// streams larger than the file are refused before anything is read into them.
TEST(SheetFiles, XlsClaimsPastTheFileAreRefused) {
  const std::string stream = XlsBook{standard_xls_cells()}.stream();
  // Writes a little-endian number of four bytes over the given place. The file is passed by value,
  // so the original stays whole for the next case.
  auto patched = [](std::string file, size_t at, uint32_t v) {
    std::string le;
    put32(le, v);
    file.replace(at, 4, le);
    return file;
  };
  const std::string regular = compound_file(stream);
  const std::string mini = mini_compound_file(stream);
  // 120 sectors: room for a table longer than the header's list of 109 of its sectors.
  std::string padded = stream;
  // 118 sectors of stream make a file of 120. A claim of 110 table sectors is then less than the
  // file holds and passes that check, but is one more than the header can list, so the reader has
  // to look for the DIFAT chain.
  padded.resize(118 * 512, '\0');
  const std::string large = compound_file(padded);
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // The patched places are header fields: 0x2C the number of table sectors, 0x30 the first
  // directory sector, 0x3C the first sector of the mini FAT and 0x4C the first entry in the list
  // of table sectors. 1024 + 0x78 is the size in the first directory entry, which is that of the
  // mini stream.
  const Case cases[] = {
      {"an allocation table of 2^32 - 1 sectors", patched(regular, 0x2C, 0xFFFFFFFF),
       "could not open the spreadsheet: the compound file's allocation table is larger than the "
       "file"},
      {"a table sector past the header's list with no DIFAT chain", patched(large, 0x2C, 110),
       "could not open the spreadsheet: the compound file's DIFAT chain is broken"},
      {"a table sector past the file", patched(regular, 0x4C, 5000),
       "could not open the spreadsheet: the compound file's allocation table points past the "
       "file"},
      {"a directory past the file", patched(regular, 0x30, 5000),
       "could not open the spreadsheet: a sector chain of the compound file is broken"},
      {"a mini stream larger than the file", patched(mini, 1024 + 0x78, 0x7FFFFFFF),
       "could not open the spreadsheet: the mini stream is larger than the file"},
      {"a mini FAT past the file", patched(mini, 0x3C, 5000),
       "could not open the spreadsheet: a sector chain of the compound file is broken"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of("", c.bytes), c.error) << c.what;
  // The unpatched files read, so the refusals above come from the patched number alone.
  for (const std::string* whole : {&regular, &mini, &large})
    EXPECT_EQ(error_of("", *whole), "(read)");
}

TEST(SheetFiles, XlsFaultsNameTheirStep) {
  const std::string stream = XlsBook{standard_xls_cells()}.stream();
  std::string filepass = biff(0x002F, std::string(6, '\0'));
  // Rows count from 0 here, so row 21 thousand is not needed: 0 to 20001 is already 20002 rows, a
  // header and 20001 items.
  std::string far_rows = labelsst(0, 0, 0) + labelsst(20001, 0, 0);
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"a sector chain that loops", compound_file(stream, true),
       "could not open the spreadsheet: a sector chain of the compound file loops"},
      {"an older workbook stream", compound_file(stream, false, u"Book"),
       "could not open the spreadsheet: the workbook is in an Excel format older than Excel 97"},
      {"no workbook stream", compound_file(stream, false, u"WordDocument"),
       "could not open the spreadsheet: Cannot detect file format"},
      {"a file cut short", compound_file(stream).substr(0, 1500),
       "could not open the spreadsheet: a stream is larger than the file"},
      {"a password", compound_file(XlsBook{"", filepass}.stream()),
       "could not open the spreadsheet: the workbook is protected by a password"},
      {"no sheet", compound_file(XlsBook{"", "", false}.stream()), "the spreadsheet has no sheets"},
      {"a shared string that is not there", compound_file(XlsBook{labelsst(0, 0, 9)}.stream()),
       "could not read the first sheet: a cell names shared string 9, which is not there"},
      {"rows past the bound", compound_file(XlsBook{far_rows}.stream()),
       "the file has more than 20000 rows: split it into smaller files"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of("", c.bytes), c.error) << c.what;
  // Every cut of a real file ends in a table or a refusal, never a crash or a hang.
  const std::string whole = compound_file(stream);
  // The step of 97 shares no factor with the sector size of 512, so the cuts fall at changing
  // places within a sector. The result is dropped, since coming back at all is what is tested.
  for (size_t cut = 1; cut < whole.size(); cut += 97)
    (void)read_import_table("", whole.substr(0, cut));
}

// One long text named by many cells is counted in every cell it fills: a file of a few kilobytes
// may not make the reader copy it into gigabytes of table, whatever the format's way of naming it.
TEST(SheetFiles, LongTextsNamedByManyCellsAreBounded) {
  const std::string refused =
      "could not read the first sheet: its cells hold more than 64 MB of text";
  // Rows of one cell in column A, all naming shared string 0.
  auto shared_cells = [](int cells) {
    std::string rows;
    for (int r = 1; r <= cells; ++r)
      rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
              "\" t=\"s\"><v>0</v></c></row>";
    return rows;
  };
  // 65 cells of 1 MiB are one more than the bound takes; the 8 cells of the smaller book read as
  // usual, so a long text that is repeated is no reason to refuse by itself.
  Xlsx xlsx = with_sheet(shared_cells(65));
  xlsx.shared_strings = "<si><t>" + std::string(1048576, 'a') + "</t></si>";
  Xlsx few = xlsx;
  few.first_sheet = shared_cells(8);

  // An xls shared string of 32000 characters, each of two bytes in UTF-8, across CONTINUE records.
  std::string sst;
  put32(sst, 1);
  put32(sst, 1);
  put16(sst, 32000);
  // 32000 characters are four records of 8000, and each continuation starts with its own width
  // flag. These records stand before the book's own strings, so index 0 in the cells means this
  // text.
  std::string globals = biff(0x00FC, sst + '\0' + std::string(8000, '\xE9'));
  for (int i = 0; i < 3; ++i) globals += biff(0x003C, '\0' + std::string(8000, '\xE9'));
  std::string cells;
  // 1049 is the smallest number of cells that goes over: 1048 of them would hold 67072000 bytes,
  // just under 67108864.
  for (uint16_t r = 0; r < 1049; ++r) cells += labelsst(r, 0, 0);  // 1049 × 64000 bytes > 64 MiB

  // One row of this cell holds 16384 times 4096 bytes, exactly 64 MiB, so the second row goes past
  // the bound. The cells themselves number 32768, far below their own bound.
  const std::string ods_text =
      R"(<table:table-cell office:value-type="string" table:number-columns-repeated="16384"><text:p>)" +
      std::string(4096, 'x') + "</text:p></table:table-cell>";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"an xlsx shared string in 65 cells", xlsx.bytes(), refused},
      {"an xls shared string in 1049 cells", compound_file(XlsBook{cells, globals}.stream()),
       refused},
      {"an ods text repeated over two rows of columns",
       ods_with(R"(<table:table-row table:number-rows-repeated="2">)" + ods_text +
                "</table:table-row>"),
       refused},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of("", c.bytes), c.error) << c.what;
  auto read = read_import_table("", few.bytes());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), 8u);
  EXPECT_EQ(read->back()[0].text.size(), 1048576u);
}

}  // namespace

namespace {

TEST(SheetFiles, XlsbDatesAndFaults) {
  // The cell has style 1 and the book uses the 1904 system, so the result is the same as for the
  // xlsx file with that setting: 42368 + 1462 = 43830.
  std::string date = b12_cell(0, 1);
  put_f64(date, 42368);
  Xlsb old{b12_row(0) + b12(5, date), {}, true};
  EXPECT_EQ(read_import_table("", old.bytes()), SheetTable{{T("43830")}});

  std::string missing = b12_cell(0, 0);
  // The book's table has a single string, so index 3 points past its end.
  put32(missing, 3);
  EXPECT_EQ(error_of("", Xlsb{b12_row(0) + b12(7, missing), {u"a"}}.bytes()),
            "could not read the first sheet: a cell names shared string 3, which is not there");
  // A record whose size runs past the part's end.
  EXPECT_EQ(error_of("", Xlsb{b12_row(0) + std::string("\x05\x7f", 2), {}}.bytes()),
            "could not read the first sheet: the part xl/worksheets/sheet2.bin is damaged");
  // A number needs eight bytes after the cell's head and just three are there.
  EXPECT_EQ(error_of("", Xlsb{b12_row(0) + b12(5, b12_cell(0, 0) + "abc"), {}}.bytes()),
            "could not read the first sheet: a cell record is cut short");
  // Rows count from 0 in this format as well, so the last one makes 20002 rows, one more than a
  // header and 20000 items.
  std::string far = b12_row(0) + b12(4, b12_cell(0, 0) + "\x01") + b12_row(20001) +
                    b12(4, b12_cell(0, 0) + "\x01");
  EXPECT_EQ(error_of("", Xlsb{far, {}}.bytes()),
            "the file has more than 20000 rows: split it into smaller files");
}

}  // namespace
