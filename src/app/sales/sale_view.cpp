// The sale view: every read under one hold of the lock (the business date just before it), then
// the derived answers and the receipt block worked out from the rows.
#include "app/sales/sale_view.hpp"

#include <fmt/format.h>

#include <array>
#include <tuple>

#include "app/app.hpp"
#include "app/business_date.hpp"
#include "app/rows.hpp"
#include "app/sales/customers.hpp"
#include "app/settings.hpp"
#include "core/money.hpp"

namespace vantolo::app {
namespace {

// A return as its row gives it, before its lines are known. load_sale_returns moves the strings on
// into a SaleReturnView, so this type never leaves this file.
struct ReturnRow {
  std::string id;
  std::string at;
  std::string who;
  int64_t amount = 0;
  core::PaymentMethod method = core::PaymentMethod::Cash;
  std::string reason;
};

}  // namespace
}  // namespace vantolo::app

// The prefixes s, u and v are the table aliases set in kFromSale. Renaming one there breaks these
// columns, as the two are joined into one statement.
template <> struct vantolo::db::RowColumns<vantolo::app::SaleHeader> {
  using T = vantolo::app::SaleHeader;
  // Set on the types whose column list is produced by db::select_list below. Prescription and
  // ReturnedLine go without it, and their queries spell the columns out by hand.
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("s.id", &T::id),
                      column("s.shop_id", &T::shop_id),
                      column("s.receipt_no", &T::receipt_no),
                      column("s.customer_id", &T::customer_id),
                      column("u.name", &T::cashier),
                      column("s.business_date", &T::business_date),
                      column("s.subtotal", &T::subtotal),
                      column("s.discount", &T::discount),
                      column("s.total", &T::total),
                      column("s.status", &T::status),
                      column("s.created_at", &T::created_at),
                      column("s.voided_at", &T::voided_at),
                      column("v.name", &T::voided_by),
                      column("s.void_reason", &T::void_reason),
                      column("s.wholesale", &T::wholesale)};
  }
};

// The last column sums the live return rows that point at this very sale line, so two lines of the
// same item keep separate counts. With returns of 2 and 1 against a line of 5 it gives 3. COALESCE
// turns the NULL that SUM gives for no rows into 0.
template <> struct vantolo::db::RowColumns<vantolo::app::SaleViewLine> {
  using T = vantolo::app::SaleViewLine;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("i.item_id", &T::item_id),
                      column("i.batch_id", &T::batch_id),
                      column("i.name", &T::name),
                      column("i.qty", &T::qty),
                      column("i.unit_price", &T::unit_price),
                      column("i.unit_cost", &T::unit_cost),
                      column("i.line_total", &T::line_total),
                      column("i.id", &T::id),
                      column("i.per", &T::per),
                      column("COALESCE((SELECT SUM(r.qty) FROM sale_return_items r WHERE "
                             "r.sale_item_id = i.id AND r.deleted_at IS NULL), 0)",
                             &T::returned)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::SaleViewPayment> {
  using T = vantolo::app::SaleViewPayment;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id),
                      column("method", &T::method),
                      column("amount", &T::amount),
                      column("tendered", &T::tendered),
                      column("reverses_id", &T::reverses_id),
                      column("customer_id", &T::customer_id),
                      column("provider", &T::provider),
                      column("reference", &T::reference)};
  }
};

// load_prescription writes these three columns out in its own SELECT, in this order; change both
// together.
template <> struct vantolo::db::RowColumns<vantolo::core::Prescription> {
  using T = vantolo::core::Prescription;
  static constexpr auto columns() {
    return std::tuple{column("patient", &T::patient), column("prescriber", &T::prescriber),
                      column("reference", &T::reference)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::ReturnRow> {
  using T = vantolo::app::ReturnRow;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("r.id", &T::id),         column("r.created_at", &T::at),
                      column("u.name", &T::who),      column("r.amount", &T::amount),
                      column("r.method", &T::method), column("r.reason", &T::reason)};
  }
};

// Here r is sale_return_items and i is sale_items, as in the query inside load_sale_returns. The
// name comes from the line that was sold, not from the return.
template <> struct vantolo::db::RowColumns<vantolo::app::ReturnedLine> {
  using T = vantolo::app::ReturnedLine;
  static constexpr auto columns() {
    return std::tuple{column("i.name", &T::name), column("r.qty", &T::qty),
                      column("r.restocked", &T::restocked)};
  }
};

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

namespace {

constexpr std::string_view kSaleColumns = db::select_list<SaleHeader>;
// The cashier is an inner join, so a sale without its user row is not found at all. The voider is
// a left join because a sale that was not voided has none. The shop in the WHERE clause makes
// another shop's sale look the same as an unknown id.
constexpr std::string_view kFromSale =
    "\nFROM sales s JOIN users u ON u.id = s.user_id LEFT JOIN users v ON v.id = s.voided_by\n"
    "WHERE s.id = ?1 AND s.shop_id = ?2 AND s.deleted_at IS NULL";
constexpr std::string_view SALE_QUERY =
    detail::Join<detail::kSelect, kSaleColumns, kFromSale>::value;

// Each line with the quantity returned of it so far.
constexpr std::string_view kLineColumns = db::select_list<SaleViewLine>;
// The id settles the order of lines written at the same instant, so a reprint lists them the same
// way. receipt_lines keeps this order.
constexpr std::string_view kFromLines =
    "\nFROM sale_items i WHERE i.sale_id = ?1 AND i.deleted_at IS NULL ORDER BY i.created_at, i.id";
constexpr std::string_view LINES_QUERY =
    detail::Join<detail::kSelect, kLineColumns, kFromLines>::value;

constexpr std::string_view kPaymentColumns = db::select_list<SaleViewPayment>;
// The order matters beyond display: load_sale_view takes the tendered amount from the first
// incoming payment that has one.
constexpr std::string_view kFromPayments =
    " FROM payments\nWHERE sale_id = ?1 AND deleted_at IS NULL ORDER BY created_at, id";
constexpr std::string_view PAYMENTS_QUERY =
    detail::Join<detail::kSelect, kPaymentColumns, kFromPayments>::value;

constexpr std::string_view kReturnColumns = db::select_list<ReturnRow>;
constexpr std::string_view kFromReturns =
    " FROM sale_returns r JOIN users u ON u.id = r.user_id\n"
    "WHERE r.sale_id = ?1 AND r.deleted_at IS NULL ORDER BY r.created_at";
constexpr std::string_view RETURNS_QUERY =
    detail::Join<detail::kSelect, kReturnColumns, kFromReturns>::value;

// Empty text answers false, so a caller that gets true can pass the text to number().
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits only and checks neither that nor overflow. The callers here pass two or four
// characters already tested by all_digits. "407" goes 4, 40, 407.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// 2024 and 2000 are leap years, 1900 is not: a century counts only when 400 divides it.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly.
int month_days(int y, int m) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[static_cast<size_t>(m - 1)];
}

// The length is compared first because the subtraction would wrap round for a tail longer than the
// text, and substr would then throw.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The incoming payments: taken at the sale, not a void's reversal nor a refund.
bool is_incoming(const SaleViewPayment& p) { return !p.reverses_id && p.amount > 0; }

}  // namespace

// ---- Loaders ----

Result<std::optional<SaleHeader>> load_sale(db::Conn& conn, std::string_view shop_id,
                                            std::string_view sale_id) {
  // Bound in the query's order, sale id then shop, which is the reverse of this function's
  // parameters. Both are text, so a swap would compile and simply find nothing.
  return db::query_one<SaleHeader>(conn, SALE_QUERY, sale_id, shop_id);
}

// Unlike load_sale, this looks at neither the shop nor deleted_at: an id used by a deleted sale or
// by another shop still counts as taken.
Result<bool> sale_id_taken(db::Conn& conn, std::string_view sale_id) {
  auto row =
      VANTOLO_TRY(db::query_one<int64_t>(conn, "SELECT 1 FROM sales WHERE id = ?1", sale_id));
  return row.has_value();
}

Result<std::vector<SaleViewLine>> load_sale_lines(db::Conn& conn, std::string_view sale_id) {
  return db::query_all<SaleViewLine>(conn, LINES_QUERY, sale_id);
}

// Answers reversals and refunds along with the payments taken at the sale; a caller that wants
// only the latter filters with is_incoming.
Result<std::vector<SaleViewPayment>> load_sale_payments(db::Conn& conn, std::string_view sale_id) {
  return db::query_all<SaleViewPayment>(conn, PAYMENTS_QUERY, sale_id);
}

Result<std::optional<core::Prescription>> load_prescription(db::Conn& conn,
                                                            std::string_view sale_id) {
  return db::query_one<core::Prescription>(
      conn,
      "SELECT patient, prescriber, reference FROM prescriptions WHERE sale_id = ?1 AND "
      "deleted_at IS NULL",
      sale_id);
}

Result<std::vector<SaleReturnView>> load_sale_returns(db::Conn& conn, std::string_view sale_id) {
  auto rows = VANTOLO_TRY(db::query_all<ReturnRow>(conn, RETURNS_QUERY, sale_id));
  std::vector<SaleReturnView> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // One query for each return. It reads r.id, so it has to run before the push_back below moves
    // that string away.
    auto lines = VANTOLO_TRY(db::query_all<ReturnedLine>(
        conn,
        "SELECT i.name, r.qty, r.restocked FROM sale_return_items r JOIN sale_items i ON i.id = "
        "r.sale_item_id\n"
        "WHERE r.return_id = ?1 AND r.deleted_at IS NULL ORDER BY r.created_at, r.id",
        r.id));
    out.push_back(SaleReturnView{std::move(r.id), std::move(r.at), std::move(r.who), r.amount,
                                 r.method, std::move(r.reason), std::move(lines)});
  }
  return out;
}

// ---- Pure rules ----

std::string receipt_time_text(std::string_view t) {
  // Text that fails any check below is answered as it came, so an odd stored time shows on the
  // receipt as it is instead of failing the view.
  const std::string unchanged(t);
  // YYYY-MM-DD, a separator, hh:mm:ss, an optional fraction, then Z or an offset.
  if (t.size() < 20) return unchanged;
  // The length check above makes these cuts safe: date and time fill 19 characters, and at least
  // one more must follow for the zone.
  std::string_view y = t.substr(0, 4), mo = t.substr(5, 2), d = t.substr(8, 2);
  std::string_view h = t.substr(11, 2), mi = t.substr(14, 2), s = t.substr(17, 2);
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':')
    return unchanged;
  for (auto part : {y, mo, d, h, mi, s})
    if (!all_digits(part)) return unchanged;
  int year = number(y), month = number(mo), day = number(d);
  // The month is tested before the day because month_days indexes by it, and || stops at the first
  // failure. 2023-02-29 is refused, as that month has 28 days. A second of 60 passes, being a leap
  // second.
  if (month < 1 || month > 12 || day < 1 || day > month_days(year, month) || number(h) > 23 ||
      number(mi) > 59 || number(s) > 60)
    return unchanged;
  std::string_view rest = t.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    // Counting starts after the dot, so n still at 1 means a dot with no digits behind it, which
    // is refused.
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return unchanged;
    rest = rest.substr(n);
  }
  // Either a lone Z or exactly six characters such as "+05:30". The size is tested first, which
  // keeps the index and the cuts after it in range.
  bool zone_ok = rest == "Z" || rest == "z" ||
                 (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
                  all_digits(rest.substr(1, 2)) && all_digits(rest.substr(4, 2)) &&
                  number(rest.substr(1, 2)) <= 23 && number(rest.substr(4, 2)) <= 59);
  if (!zone_ok) return unchanged;
  static constexpr std::array<std::string_view, 12> months{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The offset is checked but not applied: the clock time is shown as written, without seconds.
  // "2024-03-05T14:07:09Z" gives "05 Mar 2024 14:07".
  return fmt::format("{} {} {} {}:{}", d, months[static_cast<size_t>(month - 1)], y, h, mi);
}

// Joins sale lines that a customer would read as one, such as a quantity taken from two batches.
// Lines of 3 for 1500 and 2 for 1000, same item, pack and price, become 5 for 2500. Each receipt
// line stays where its first sale line stood and keeps that line's name.
std::vector<core::ReceiptLine> receipt_lines(const std::vector<SaleViewLine>& lines) {
  std::vector<core::ReceiptLine> out;
  // Which sale line started each receipt line, for the merge key.
  std::vector<const SaleViewLine*> first;
  for (const auto& l : lines) {
    bool merged = false;
    for (size_t i = 0; i < first.size(); ++i) {
      const SaleViewLine& f = *first[i];
      // The batch is left out of the comparison on purpose of the merge, while a different price
      // or pack size keeps its own line, since one unit price is printed for the whole quantity.
      if (f.item_id == l.item_id && f.per == l.per && f.unit_price == l.unit_price) {
        out[i].qty += l.qty;
        out[i].total += l.line_total;
        merged = true;
        break;
      }
    }
    if (merged) continue;
    std::string name = l.per <= 1 ? l.name : fmt::format("{} (pack of {})", l.name, l.per);
    out.push_back(core::ReceiptLine{std::move(name), l.qty, l.unit_price, l.line_total});
    // Grows in step with out, so the same index finds a receipt line and the sale line that began
    // it. The pointers hold because the input is not changed during the loop.
    first.push_back(&l);
  }
  return out;
}

// A known provider decides the label whatever the method says; with none, or one not listed here,
// the method does. Provider "orange" with reference "A12" gives "Orange Money A12".
std::string receipt_payment_label(const SaleViewPayment& p) {
  std::string_view label;
  if (p.provider == "orange") {
    label = "Orange Money";
  } else if (p.provider == "africell") {
    label = "Afrimoney";
  } else if (p.provider == "qcell") {
    label = "Qmoney";
  } else {
    switch (p.method) {
    case core::PaymentMethod::Cash:
      label = "Cash";
      break;
    case core::PaymentMethod::MobileMoney:
      label = "Mobile money";
      break;
    case core::PaymentMethod::Credit:
      label = "Credit";
      break;
    }
  }
  if (p.reference) return fmt::format("{} {}", label, *p.reference);
  return std::string(label);
}

// Picks the plural by the unit's ending: 1 box, 3 boxes, 2 pouches, 4 tablets. A unit already
// ending in s is left alone, and zero takes the plural.
std::string quantity_with_unit(int64_t count, std::string_view unit) {
  if (count == 1 || ends_with(unit, "s")) return fmt::format("{} {}", count, unit);
  if (ends_with(unit, "x") ||
      (unit.size() >= 2 && (ends_with(unit, "ch") || ends_with(unit, "sh"))))
    return fmt::format("{} {}es", count, unit);
  return fmt::format("{} {}s", count, unit);
}

// ---- The view ----

Result<SaleView> load_sale_view(App& app, const Session& session, std::string_view sale_id,
                                std::vector<std::string> warnings) {
  auto today = VANTOLO_TRY(current_business_date(app, session.shop_id));
  auto g = app.shared().lock();
  db::Conn& conn = g.conn();

  auto found = VANTOLO_TRY(load_sale(conn, session.shop_id, sale_id));
  if (!found) return fail(AppError::not_found("sale"));
  // A reference into found, whose strings are moved into the view near the end. Whatever reads h
  // must come before those moves.
  SaleHeader& h = *found;
  auto lines = VANTOLO_TRY(load_sale_lines(conn, h.id));
  auto payments = VANTOLO_TRY(load_sale_payments(conn, h.id));
  auto settings = VANTOLO_TRY(load_shop_settings(conn, session.shop_id));

  // A stored sale that breaks the cart's limits (more than 200 lines after batch splits) has no
  // profit; that is not an error.
  std::vector<core::PricedLine> priced;
  priced.reserve(lines.size());
  for (const auto& l : lines) priced.push_back({l.qty, l.unit_price, l.unit_cost, l.per});
  std::optional<int64_t> profit;
  // When the totals are refused, the error is dropped and profit stays empty.
  if (auto totals = core::sale_totals(priced, h.discount)) profit = totals->profit;

  std::optional<int64_t> tendered;
  std::vector<core::ReceiptPayment> receipt_payments;
  for (const auto& p : payments) {
    if (!is_incoming(p)) continue;
    if (!tendered && p.tendered) tendered = p.tendered;
    receipt_payments.push_back(core::ReceiptPayment{receipt_payment_label(p), p.amount});
  }
  // Worked out against the whole total: 5000 tendered for 4200 gives 800. It stays empty when
  // nothing was tendered, when the subtraction overflows, or when the tendered sum is below the
  // total, as it can be when another payment covers the rest.
  std::optional<int64_t> change;
  if (tendered) {
    if (auto c = core::checked_sub(*tendered, h.total); c && *c >= 0) change = *c;
  }
  // The two are independent: a line of 5 with 2 returned sets both, which rules out a void but
  // still allows a further return.
  bool any_left = false, any_returned = false;
  for (const auto& l : lines) {
    any_left = any_left || l.qty > l.returned;
    any_returned = any_returned || l.returned > 0;
  }
  const bool voided = h.status == "voided";

  std::optional<SaleViewCustomer> customer;
  if (h.customer_id) {
    // The balance is asked for with the sale's own creation time, not the present. A failure in
    // any of these three steps fails the whole view.
    auto c = VANTOLO_TRY(load_customer(conn, session.shop_id, *h.customer_id));
    auto owed = VANTOLO_TRY(customer_balance(conn, c.id, h.created_at));
    auto after = VANTOLO_TRY(core::money_sub(owed.first, owed.second));
    customer = SaleViewCustomer{c.id, c.name, after};
  }

  SaleView v;
  // The fields are given by position, and many neighbours are of the same type, so a change of
  // order in Receipt would swap them without a compile error. This copies from h, lines and
  // customer, so it must stay ahead of the moves below.
  v.receipt = core::Receipt{settings.name,
                            settings.address,
                            settings.phone,
                            settings.receipt_footer,
                            h.receipt_no,
                            receipt_time_text(h.created_at),
                            h.cashier,
                            receipt_lines(lines),
                            h.subtotal,
                            h.discount,
                            h.total,
                            std::move(receipt_payments),
                            tendered,
                            change,
                            voided,
                            customer ? std::optional(customer->name) : std::nullopt,
                            customer ? std::optional(customer->balance_after) : std::nullopt};
  // One returned unit on any line is enough to rule out a void, as is a sale from an earlier
  // business date.
  v.can_void = !voided && h.business_date == today && !any_returned;
  // For anyone but the owner this is empty, just as it is when no profit could be worked out.
  v.profit = session.role == Role::Owner ? profit : std::nullopt;

  // Both loads use h.id, which is moved away right after them.
  auto prescription = VANTOLO_TRY(load_prescription(conn, h.id));
  auto returns = VANTOLO_TRY(load_sale_returns(conn, h.id));

  v.id = std::move(h.id);
  v.receipt_no = std::move(h.receipt_no);
  v.created_at = std::move(h.created_at);
  v.business_date = std::move(h.business_date);
  v.cashier = std::move(h.cashier);
  v.status = std::move(h.status);
  v.subtotal = h.subtotal;
  v.discount = h.discount;
  v.total = h.total;
  v.lines = std::move(lines);
  v.payments = std::move(payments);
  v.customer = std::move(customer);
  v.change = change;
  v.voided_at = std::move(h.voided_at);
  v.voided_by = std::move(h.voided_by);
  v.void_reason = std::move(h.void_reason);
  v.warnings = std::move(warnings);
  v.prescription = std::move(prescription);
  v.returns = std::move(returns);
  // Reads v.status because h.status has been moved from by now. There is no date condition, unlike
  // can_void: an old sale can still take a return while something is left of it.
  v.can_return = v.status == "completed" && any_left;
  v.wholesale = h.wholesale;
  return v;
}

// The permission check sits here because load_sale_view trusts the session it is handed and uses
// it for the shop and the role.
Result<SaleView> get_sale(App& app, const std::string& id) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  return load_sale_view(app, session, id, {});
}

}  // namespace vantolo::app
