// The report workbook opened by LibreOffice: the sheets in order, money as numbers shown with
// the money format, counts as plain numbers, text that looks like a formula kept as text, and
// the report's own refusals answered instead of a file.
#include "app/money/report_xlsx.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "report_ledger.hpp"
#include "support/test_db.hpp"

namespace vantolo::app::test {
namespace {

namespace fs = std::filesystem;
using Sheet = std::vector<std::vector<std::string>>;

// Checks that the program exists in a PATH directory, not that it may be executed. An unset PATH
// is read as empty text, which still gives one empty entry, so the name is then looked up relative
// to the current directory.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  size_t start = 0;
  // The test is <= so that the piece after the last colon is looked at too. For "/bin:/usr", nine
  // characters long, start goes 0, 5, 10, and 10 ends the loop.
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    if (fs::exists(fs::path(rest.substr(start, end - start)) / program)) return true;
    start = end + 1;
  }
  return false;
}

// Missing tools fail the run on CI, where they are installed, and skip elsewhere.
#define NEED_TOOL(name)                                                                            \
  do {                                                                                             \
    if (!on_path(name)) {                                                                          \
      const char* ci = std::getenv("CI");                                                          \
      if (ci && std::string(ci) == "true") FAIL() << name << " is not installed";                  \
      GTEST_SKIP() << name << " is not installed";                                                 \
    }                                                                                              \
  } while (0)

// Collects only standard output and drops the exit status. A command that cannot be started gives
// an empty string, as does one that prints nothing, so callers judge by the text.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// One member of the zip file, by name, through libzip's ziptool.
std::string zip_member(const fs::path& zip, const std::string& name) {
  // Two steps, because cat takes a member's index and not its name: name_locate prints the index,
  // and the number captured from it goes to the second command. The arguments sit in single quotes
  // for the shell, so neither path nor name may hold one.
  std::string found = run("ziptool '" + zip.string() + "' name_locate '" + name + "' 0");
  std::smatch m;
  // A name that is not in the archive prints no index and comes back as empty text, the same as an
  // empty member.
  if (!std::regex_search(found, m, std::regex("index ([0-9]+)"))) return "";
  return run("ziptool '" + zip.string() + "' cat " + m[1].str());
}

// One pass over the characters, with `quoted` telling whether commas and line ends are data or
// separators. The line "a ""b""",7 becomes two cells: a "b" and 7. A blank line becomes a row with
// one empty cell, so row numbers stay those of the sheet.
Sheet parse_csv(const std::string& text) {
  Sheet rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // A doubled quote stands for one quote in the cell. It must be tried before the closing
      // quote below, and the extra ++i steps over its second half.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      // A moved-from string has no promised content, so it is cleared before the next cell is
      // gathered.
      cell.clear();
    } else if (c == '\n') {
      row.push_back(std::move(cell));
      cell.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else if (c != '\r') {
      cell += c;
    }
  }
  // Keeps a last line that has no line end. When the text does end in one, both are empty here and
  // no extra row is added.
  if (!cell.empty() || !row.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The workbook as LibreOffice reads it, every sheet converted to CSV with the cells as shown;
// and, from the file itself, the sheet names in order, the styles and the first sheet.
struct Opened {
  // In the order the workbook lists them, which is the order of the tabs; the map below sorts by
  // name and cannot tell it.
  std::vector<std::string> sheet_names;
  std::map<std::string, Sheet> shown;
  std::string styles;
  std::string summary_xml;
};

Opened open_with_libreoffice(const std::string& bytes, const fs::path& dir) {
  Opened out;
  const fs::path file = dir / "report.xlsx";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before ziptool opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  std::string workbook = zip_member(file, "xl/workbook.xml");
  // Matches only a sheet element whose first attribute is its name, and takes the name as written
  // in the XML.
  std::regex sheet_re("<sheet name=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(workbook.begin(), workbook.end(), sheet_re);
       it != std::sregex_iterator(); ++it)
    out.sheet_names.push_back((*it)[1].str());
  out.styles = zip_member(file, "xl/styles.xml");
  out.summary_xml = zip_member(file, "xl/worksheets/sheet1.xml");

  // A profile of this test program's own, so runs in parallel never share one; made once, as
  // LibreOffice takes seconds to fill a new one.
  static const vantolo::testing::TempDir profile_dir;
  const std::string profile = "file://" + profile_dir.path().string();
  const fs::path out_dir = dir / "csv";
  fs::create_directories(out_dir);
  // Comma, double quote, UTF-8, from line 1, standard cells, then: quoted text as text, special
  // numbers, cells as shown (formats applied), no formulas, no trimming, every sheet (-1).
  const std::string filter =
      "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1";
  std::string cmd = "soffice -env:UserInstallation=" + profile +
                    " --headless --norestore --convert-to '" + filter + "' --outdir '" +
                    out_dir.string() + "' '" + file.string() + "' >/dev/null 2>&1";
  // EXPECT rather than ASSERT, here and in the loop, since a fatal assertion returns void and this
  // function returns a value.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const auto& name : out.sheet_names) {
    // With every sheet asked for, LibreOffice names each file by the workbook's base name, a dash
    // and the sheet's name: "By Day" is read from "report-By Day.csv".
    fs::path csv = out_dir / ("report-" + name + ".csv");
    EXPECT_TRUE(fs::exists(csv)) << csv;
    out.shown[name] = parse_csv(vantolo::testing::read_file(csv));
  }
  return out;
}

// Row and column count from 0. A cell outside the sheet reads as empty, so a short row does not
// crash the test but fails a comparison with real text.
std::string cell(const Sheet& s, size_t row, size_t col) {
  if (row >= s.size() || col >= s[row].size()) return "";
  return s[row][col];
}

// Adds nothing of its own; the ledger, the app handles and the temporary directory used below come
// from the base.
class ReportWorkbookTest : public ReportLedgerTest {};

TEST_F(ReportWorkbookTest, SheetsInOrderMoneyAsFormattedNumbersAndFormulaLookalikesAsText) {
  NEED_TOOL("soffice");
  NEED_TOOL("ziptool");
  Report r;
  r.shop_name = "=Kings";
  r.from = "2025-03-01";
  r.to = "2025-03-31";
  r.group = "day";
  // Money is held in hundredths of a leone, so 125000 must show as 1,250.00 and the loss of -1234
  // as -12.34.
  r.totals.sales = 125000;
  r.totals.net_profit = -1234;
  r.totals.count = 7;
  r.series = {{"2025-03-05", 125000, 40000, 7}};
  r.best_sellers = {{"i1", "=SUM(A1:A9)", 12, 125000, 40000}};
  r.debtors = {{"Fatu", "", 2500}, {"+bob", "076111111", 1000}};
  // One category that has a label for display and one that has none, which is shown under its
  // stored code.
  r.expenses_by_category = {{"phone_credit", 200}, {"generator_oil", 100}};
  r.prescriptions = {
      {"2025-03-05", "A-000001", "Musa", "Dr Kamara", std::nullopt, "Amoxil x 2", true},
      {"2025-03-06", "A-000002", "Awa", "Dr Bah", "RX-1", "", false}};
  auto bytes = report_workbook(r);
  ASSERT_TRUE(bytes) << bytes.error().debug();
  // A zip file opens with the letters PK. Checking it first stops the test before the slow
  // LibreOffice run.
  ASSERT_TRUE(bytes->starts_with("PK"));
  Opened book = open_with_libreoffice(*bytes, dir.path());

  EXPECT_EQ(book.sheet_names, (std::vector<std::string>{
                                  "Summary", "By Day", "Best sellers", "Slow movers", "Stock value",
                                  "Credit", "By cashier", "Expenses", "Prescriptions"}));
  const Sheet& summary = book.shown["Summary"];
  EXPECT_EQ(cell(summary, 0, 0), "=Kings: 2025-03-01 to 2025-03-31");
  // The blank row under the title puts the sales figure in row 2, column 1 counted from 0, which
  // is cell B3 in the file.
  EXPECT_EQ(cell(summary, 1, 0), "");
  EXPECT_EQ(cell(summary, 2, 0), "Sales (Le)");
  EXPECT_EQ(cell(summary, 2, 1), "1,250.00");
  EXPECT_EQ(cell(summary, 5, 0), "Profit after expenses (Le)");
  EXPECT_EQ(cell(summary, 5, 1), "-12.34");
  EXPECT_EQ(cell(summary, 8, 0), "Number of sales");
  EXPECT_EQ(cell(summary, 8, 1), "7");
  // This total was never set above, and a zero amount still shows as 0.00 rather than as a blank.
  EXPECT_EQ(cell(summary, 16, 0), "Owed to suppliers now (Le)");
  EXPECT_EQ(cell(summary, 16, 1), "0.00");
  // In the file itself: the money style's format, and B3 a number of leones, not a string.
  EXPECT_NE(book.styles.find("formatCode=\"#,##0.00\""), std::string::npos) << book.styles;
  // A cell element with no type attribute holds a number, so the pattern allows only the reference
  // and the style before the value. The file holds 1250, and the style adds the comma and
  // decimals.
  EXPECT_TRUE(
      std::regex_search(book.summary_xml, std::regex("<c r=\"B3\" s=\"[0-9]+\"><v>1250</v>")))
      << book.summary_xml;

  EXPECT_EQ(book.shown["By Day"], (Sheet{{"Day", "Sales (Le)", "Profit (Le)", "Sales count"},
                                         {"2025-03-05", "1,250.00", "400.00", "7"}}));
  EXPECT_EQ(book.shown["Best sellers"], (Sheet{{"Item", "Quantity", "Sales (Le)", "Profit (Le)"},
                                               {"=SUM(A1:A9)", "12", "1,250.00", "400.00"}}));
  // A list with no entries still gets its sheet, with the headings alone.
  EXPECT_EQ(book.shown["Slow movers"],
            (Sheet{{"Item", "On the shelf", "Sold in period", "Stock value (Le)"}}));
  // The phone number keeps its leading zero, which it would lose if stored as a number.
  EXPECT_EQ(book.shown["Credit"], (Sheet{{"Customer", "Phone", "Owes (Le)"},
                                         {"Fatu", "", "25.00"},
                                         {"+bob", "076111111", "10.00"}}));
  EXPECT_EQ(book.shown["Expenses"], (Sheet{{"What for", "Amount (Le)"},
                                           {"Phone credit / data", "2.00"},
                                           {"generator_oil", "1.00"}}));
  // A missing clinic and an empty medicine both show as blank, and only a voided line carries a
  // word in the last column.
  EXPECT_EQ(book.shown["Prescriptions"],
            (Sheet{{"Date", "Receipt", "Patient", "Prescriber", "Prescription no. / clinic",
                    "Medicine", "Voided"},
                   {"2025-03-05", "A-000001", "Musa", "Dr Kamara", "", "Amoxil x 2", "Yes"},
                   {"2025-03-06", "A-000002", "Awa", "Dr Bah", "RX-1", "", ""}}));
}

TEST_F(ReportWorkbookTest, LedgerReportByMonthWithoutPrescriptionsHasEightSheets) {
  NEED_TOOL("soffice");
  NEED_TOOL("ziptool");
  write_week();
  set_today("2026-03-10");
  // A cashier gets the report's refusal and no file.
  auto refused = report_xlsx(*cashier, ReportRequest{"2026-03-01", "2026-03-07"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::error_body(refused.error())["code"], "forbidden");
  auto reversed = report_xlsx(*app, ReportRequest{"2026-03-07", "2026-03-01"});
  ASSERT_FALSE(reversed);
  // Dates the wrong way round are refused with a message, not answered with an empty workbook.
  EXPECT_EQ(reversed.error().message(), "the report's end is before its start");

  // The request carries only the two dates; over these three months the series comes out by month.
  auto bytes = report_xlsx(*app, ReportRequest{"2025-12-01", "2026-02-28"});
  ASSERT_TRUE(bytes) << bytes.error().debug();
  Opened book = open_with_libreoffice(*bytes, dir.path());
  EXPECT_EQ(book.sheet_names,
            (std::vector<std::string>{"Summary", "By Month", "Best sellers", "Slow movers",
                                      "Stock value", "Credit", "By cashier", "Expenses"}));
  EXPECT_EQ(cell(book.shown["Summary"], 0, 0), "Kings: 2025-12-01 to 2026-02-28");
  // December and January had no sales and get no row. The 3 sales and 45.00 here must agree with
  // the cashier's line below.
  EXPECT_EQ(book.shown["By Month"], (Sheet{{"Month", "Sales (Le)", "Profit (Le)", "Sales count"},
                                           {"2026-02", "45.00", "30.00", "3"}}));
  EXPECT_EQ(book.shown["By cashier"],
            (Sheet{{"Cashier", "Sales count", "Sales (Le)"}, {"Owner", "3", "45.00"}}));
  EXPECT_EQ(book.shown["Stock value"], (Sheet{{"Category", "Items", "Value at cost (Le)"},
                                              {"Medicine", "1", "76.00"},
                                              {"Grocery", "3", "27.52"},
                                              {"No category", "2", "6.00"}}));
  EXPECT_EQ(book.shown["Expenses"], (Sheet{{"What for", "Amount (Le)"}, {"Food", "9.99"}}));
}

}  // namespace
}  // namespace vantolo::app::test
