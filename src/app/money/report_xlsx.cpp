// The report workbook through libxlsxwriter, which can only write to a file: the workbook and
// the writer's own scratch files go into a private temporary folder that is read back and
// removed, whatever happens.
#include "app/money/report_xlsx.hpp"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>

#include "app/money/money_out.hpp"

namespace vantolo::app {

using core::fail;
using core::Result;

namespace {

namespace fs = std::filesystem;

// Puts one prefix before every failure to build, save or read back the workbook, so a reader sees
// for example "could not build the spreadsheet: the formats could not be made".
core::AppError spreadsheet_error(std::string_view why) {
  return core::invalid_input(fmt::format("could not build the spreadsheet: {}", why));
}

// A folder of our own under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  static Result<ScratchDir> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail(spreadsheet_error(ec.message()));
    std::string pattern = (base / "vantolo-report-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself and creates the folder for its owner
    // alone, so the string must be writable and holds the real path only after success.
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail(spreadsheet_error(std::error_code(errno, std::generic_category()).message()));
    return ScratchDir(fs::path(pattern));
  }
  // The source is left with an empty path, which its destructor skips. Without that, the temporary
  // in make() could remove the folder its new owner is about to use.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    // The error_code form of remove_all reports instead of throwing, which a destructor must not
    // do. A failed removal is ignored, and the folder then stays behind.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// The workbook being written; a workbook that is not closed is dropped unsaved.
class Book {
 public:
  // Deleting the copies rules out moves as well: one object owns the workbook and stays at one
  // address, which the reference in Rows relies on.
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;
  ~Book() {
    // Null once save() has run, so this frees only a workbook given up on the way, after a failed
    // cell for instance. The formats and sheets belong to the workbook and go with it.
    if (wb_) lxw_workbook_free(wb_);
  }

  static Result<std::unique_ptr<Book>> open(const fs::path& file, const fs::path& scratch) {
    // A named string, because the options hold a bare pointer that has to stay valid through
    // workbook_new_opt.
    std::string dir = scratch.string();
    lxw_workbook_options options{};
    options.tmpdir = dir.data();
    lxw_workbook* wb = workbook_new_opt(file.string().c_str(), &options);
    if (!wb) return fail(spreadsheet_error("the workbook could not be made"));
    // The book takes the workbook over before anything else can fail, so the early return below
    // frees it through the destructor. The constructor is private, which rules out make_unique.
    std::unique_ptr<Book> book(new Book(wb));
    book->bold_ = workbook_add_format(wb);
    book->money_ = workbook_add_format(wb);
    book->title_ = workbook_add_format(wb);
    if (!book->bold_ || !book->money_ || !book->title_)
      return fail(spreadsheet_error("the formats could not be made"));
    format_set_bold(book->bold_);
    format_set_num_format(book->money_, "#,##0.00");
    format_set_bold(book->title_);
    format_set_font_size(book->title_, 14);
    return book;
  }

  // Adds a sheet with its header row in bold and the widths of its columns.
  Result<lxw_worksheet*> add_sheet(const char* name, std::span<const char* const> headers,
                                   std::span<const double> widths) {
    // Asked first because it gives a reason, such as a name that is too long or already used in
    // this workbook; adding the sheet would only answer null.
    if (lxw_error e = workbook_validate_sheet_name(wb_, name); e != LXW_NO_ERROR)
      return fail(spreadsheet_error(fmt::format("sheet {}: {}", name, lxw_strerror(e))));
    lxw_worksheet* ws = workbook_add_worksheet(wb_, name);
    if (!ws) return fail(spreadsheet_error(fmt::format("sheet {} could not be added", name)));
    // Widths are read by the header's index, so there must be at least as many widths as headers.
    // With no headers nothing is written, and the caller sets its own columns.
    for (size_t i = 0; i < headers.size(); ++i) {
      const auto col = static_cast<lxw_col_t>(i);
      VANTOLO_TRY(check(worksheet_write_string(ws, 0, col, headers[i], bold_)));
      VANTOLO_TRY(check(worksheet_set_column(ws, col, col, widths[i], nullptr)));
    }
    return ws;
  }

  // An empty text leaves the cell empty. Text is always written as a string cell, so a name
  // that starts with "=" stays text and is never taken for a formula.
  core::Status text(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const std::string& v,
                    lxw_format* format = nullptr) {
    if (v.empty()) return {};
    return check(worksheet_write_string(ws, row, col, v.c_str(), format));
  }
  core::Status count(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, int64_t v) {
    // A number cell holds a double, which is exact for whole numbers up to 2^53, about 9
    // quadrillion.
    return check(worksheet_write_number(ws, row, col, static_cast<double>(v), nullptr));
  }
  core::Status money(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, int64_t hundredths) {
    // Amounts are kept as whole hundredths and divided only here: 123456 becomes 1234.56, which
    // the format shows as 1,234.56. The cell stays a number that can be summed.
    return check(
        worksheet_write_number(ws, row, col, static_cast<double>(hundredths) / 100.0, money_));
  }
  lxw_format* title() { return title_; }

  core::Status save() {
    // The pointer is given up before the close, since workbook_close frees the workbook even when
    // it fails and the destructor would free it again. Call this once, after the last cell: sheets
    // and formats are gone afterwards.
    lxw_workbook* wb = std::exchange(wb_, nullptr);
    return check(workbook_close(wb));  // frees the workbook whether or not it was saved
  }

 private:
  explicit Book(lxw_workbook* wb) : wb_(wb) {}
  static core::Status check(lxw_error e) {
    if (e == LXW_NO_ERROR) return {};
    return fail(spreadsheet_error(lxw_strerror(e)));
  }

  lxw_workbook* wb_ = nullptr;
  lxw_format* bold_ = nullptr;
  lxw_format* money_ = nullptr;
  lxw_format* title_ = nullptr;
};

// Writes each cell in turn; the first failure is kept and the later writes are skipped.
class Rows {
 public:
  Rows(Book& book, lxw_worksheet* ws) : book_(book), ws_(ws) {}
  Rows& text(lxw_row_t r, lxw_col_t c, const std::string& v) {
    // The cell has already been tried when keep() gets its result; keep() only decides which error
    // remains.
    return keep(book_.text(ws_, r, c, v));
  }
  Rows& count(lxw_row_t r, lxw_col_t c, int64_t v) { return keep(book_.count(ws_, r, c, v)); }
  Rows& money(lxw_row_t r, lxw_col_t c, int64_t v) { return keep(book_.money(ws_, r, c, v)); }
  core::Status status() const { return status_; }

 private:
  Rows& keep(core::Status s) {
    // Only a failure that follows no other is stored, so status() names the earliest cell that
    // went wrong. Callers must ask for it, as the chained calls themselves report nothing.
    if (status_ && !s) status_ = std::move(s);
    return *this;
  }
  // Held by reference, so the book has to outlive its Rows.
  Book& book_;
  lxw_worksheet* ws_;
  core::Status status_;
};

// Unlike the list sheets this one has no header row: the title takes the first row, the second
// stays blank, and label and value pairs follow.
core::Status write_summary(Book& book, const Report& r) {
  static constexpr std::array<const char*, 0> no_headers{};
  auto ws = VANTOLO_TRY(book.add_sheet("Summary", no_headers, {}));
  if (auto s = worksheet_set_column(ws, 0, 0, 28, nullptr); s != LXW_NO_ERROR)
    return fail(spreadsheet_error(lxw_strerror(s)));
  if (auto s = worksheet_set_column(ws, 1, 1, 16, nullptr); s != LXW_NO_ERROR)
    return fail(spreadsheet_error(lxw_strerror(s)));
  VANTOLO_TRY(
      book.text(ws, 0, 0, fmt::format("{}: {} to {}", r.shop_name, r.from, r.to), book.title()));
  struct Line {
    const char* label;
    int64_t value;
    // Chooses how the value is written: an amount is divided by 100, a number of sales is not.
    // Marked wrongly, 12 sales would show as 0.12.
    bool money;
  };
  const ReportTotals& t = r.totals;
  const Line lines[] = {
      {"Sales (Le)", t.sales, true},
      {"Profit before expenses (Le)", t.profit, true},
      {"Expenses (Le)", t.expenses, true},
      {"Profit after expenses (Le)", t.net_profit, true},
      {"Discounts (Le)", t.discounts, true},
      {"Given back for returns (Le)", t.returns, true},
      {"Number of sales", t.count, false},
      {"Voided sales", t.voids, false},
      {"Cash (Le)", t.cash, true},
      {"Mobile money (Le)", t.mobile_money, true},
      {"On credit (Le)", t.credit, true},
      {"Stock value at cost (Le)", r.stock_value, true},
      {"Credit outstanding (Le)", r.credit_outstanding, true},
      {"Paid to suppliers (Le)", t.supplier_paid, true},
      {"Owed to suppliers now (Le)", r.owed_to_suppliers, true},
  };
  Rows rows(book, ws);
  lxw_row_t row = 2;  // row 3 as the spreadsheet counts
  for (const Line& l : lines) {
    rows.text(row, 0, l.label);
    if (l.money)
      rows.money(row, 1, l.value);
    else
      rows.count(row, 1, l.value);
    ++row;
  }
  return rows.status();
}

// A list sheet: its headers and widths, then one row per entry from `fill(rows, row, entry)`.
template <size_t N, typename T, typename Fill>
core::Status write_list(Book& book, const char* name, const std::array<const char*, N>& headers,
                        const std::array<double, N>& widths, const std::vector<T>& entries,
                        Fill fill) {
  // The headers take row 0, so entries begin at row 1. An empty list still gets its sheet, with
  // the headers alone.
  auto ws = VANTOLO_TRY(book.add_sheet(name, headers, widths));
  Rows rows(book, ws);
  lxw_row_t row = 1;
  for (const T& e : entries) fill(rows, row++, e);
  return rows.status();
}

core::Status write_lists(Book& book, const Report& r) {
  // Any grouping other than "day" is labelled as months.
  const bool daily = r.group == "day";
  // The column count is spelled out because it can't be deduced from braced lists. Keep headers,
  // widths and the cells in the lambda in step: a header left out would compile and become a null
  // pointer.
  VANTOLO_TRY(write_list<4>(
      book, daily ? "By Day" : "By Month",
      {daily ? "Day" : "Month", "Sales (Le)", "Profit (Le)", "Sales count"}, {14, 14, 14, 12},
      r.series, [](Rows& w, lxw_row_t i, const SeriesRow& e) {
        w.text(i, 0, e.period).money(i, 1, e.sales).money(i, 2, e.profit).count(i, 3, e.count);
      }));
  VANTOLO_TRY(write_list<4>(
      book, "Best sellers", {"Item", "Quantity", "Sales (Le)", "Profit (Le)"}, {32, 10, 14, 14},
      r.best_sellers, [](Rows& w, lxw_row_t i, const ItemSales& e) {
        w.text(i, 0, e.name).count(i, 1, e.qty).money(i, 2, e.sales).money(i, 3, e.profit);
      }));
  VANTOLO_TRY(write_list<4>(
      book, "Slow movers", {"Item", "On the shelf", "Sold in period", "Stock value (Le)"},
      {32, 12, 14, 16}, r.slow_movers, [](Rows& w, lxw_row_t i, const SlowMover& e) {
        w.text(i, 0, e.name)
            .count(i, 1, e.on_hand)
            .count(i, 2, e.qty_sold)
            .money(i, 3, e.stock_value);
      }));
  VANTOLO_TRY(write_list<3>(book, "Stock value", {"Category", "Items", "Value at cost (Le)"},
                            {24, 10, 18}, r.stock_by_category,
                            [](Rows& w, lxw_row_t i, const CategoryStock& e) {
                              w.text(i, 0, e.category).count(i, 1, e.items).money(i, 2, e.value);
                            }));
  VANTOLO_TRY(write_list<3>(book, "Credit", {"Customer", "Phone", "Owes (Le)"}, {28, 16, 14},
                            r.debtors, [](Rows& w, lxw_row_t i, const Debtor& e) {
                              w.text(i, 0, e.name).text(i, 1, e.phone).money(i, 2, e.balance);
                            }));
  VANTOLO_TRY(write_list<3>(book, "By cashier", {"Cashier", "Sales count", "Sales (Le)"},
                            {24, 12, 14}, r.cashiers,
                            [](Rows& w, lxw_row_t i, const CashierTotal& e) {
                              w.text(i, 0, e.name).count(i, 1, e.count).money(i, 2, e.sales);
                            }));
  VANTOLO_TRY(write_list<2>(
      book, "Expenses", {"What for", "Amount (Le)"}, {24, 14}, r.expenses_by_category,
      [](Rows& w, lxw_row_t i, const ExpenseTotal& e) {
        // The sheet shows the category's label, not the value the report carries.
        w.text(i, 0, std::string(expense_category_label(e.category))).money(i, 1, e.amount);
      }));
  // The one sheet that is left out when it has no entries.
  if (r.prescriptions.empty()) return {};
  return write_list<7>(book, "Prescriptions",
                       {"Date", "Receipt", "Patient", "Prescriber", "Prescription no. / clinic",
                        "Medicine", "Voided"},
                       {12, 12, 24, 24, 22, 40, 8}, r.prescriptions,
                       [](Rows& w, lxw_row_t i, const PrescriptionEntry& e) {
                         // A missing reference and a sale that was not voided both give an empty
                         // text, which leaves the cell empty.
                         w.text(i, 0, e.business_date)
                             .text(i, 1, e.receipt_no)
                             .text(i, 2, e.patient)
                             .text(i, 3, e.prescriber)
                             .text(i, 4, e.reference.value_or(""))
                             .text(i, 5, e.items)
                             .text(i, 6, e.voided ? "Yes" : "");
                       });
}

Result<std::string> read_whole(const fs::path& file) {
  // The workbook is a zip archive, so it is read in binary mode, with no translation of line ends.
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(spreadsheet_error("the saved workbook could not be read back"));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(spreadsheet_error("the saved workbook could not be read back"));
  return bytes;
}

}  // namespace

Result<std::string> report_workbook(const Report& report) {
  // Declared before the book, so it is destroyed after it: on every way out the workbook is freed
  // first and its folder removed last.
  auto scratch = VANTOLO_TRY(ScratchDir::make());
  const fs::path file = scratch.path() / "report.xlsx";
  auto book = VANTOLO_TRY(Book::open(file, scratch.path()));
  VANTOLO_TRY(write_summary(*book, report));
  VANTOLO_TRY(write_lists(*book, report));
  // The file is written only by this close, so it must come after the last sheet and before the
  // reading back.
  VANTOLO_TRY(book->save());
  // The bytes are in memory before the folder goes, since locals are destroyed after the result is
  // made.
  return read_whole(file);
}

Result<std::string> report_xlsx(App& app, const ReportRequest& request) {
  // An error from the report itself is passed on as it is, without the spreadsheet prefix.
  auto r = VANTOLO_TRY(report(app, request));
  return report_workbook(r);
}

}  // namespace vantolo::app
