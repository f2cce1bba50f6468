// Customers and credit. What a customer owes is summed from the payments every time: credit
// rows add (a void's reversal and a credit refund are negative), rows of no sale are repayments.
#include "app/sales/customers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/audit.hpp"
#include "app/business_date.hpp"
#include "app/money/payments.hpp"
#include "app/people/session.hpp"
#include "app/rows.hpp"
#include "app/synced_write.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {
namespace {

// Reads and changes customer accounts straight from the payments table, with no stored balance to
// keep in step. The commands at the end authorize the session first, then either read under the
// database lock or do their load, checks, change and audit entry inside one shared write. They
// lean on the routines that take a connection, which filter by shop only where a shop id is passed
// in. The column tables tie each result type to its SQL expressions, and the select lists are
// built from them, so a query and its reader change together. Those specialisations have to stand
// before the first select list that uses them.
struct Sums {
  int64_t credit = 0;
  int64_t repaid = 0;
};

// A customer of the list, with the two sums of the balance rule.
struct ListedCustomer {
  std::string id;
  std::string name;
  std::string phone;
  int64_t credit_limit = 0;
  // Raw sums as the query gives them; customer_rows turns the two into one balance.
  int64_t credit = 0;
  int64_t repaid = 0;
  // Empty for a customer with no live payments, where MAX has nothing to take.
  std::optional<std::string> last_at;
};

// The balance rule's two sums in SQL, over payments aliased p: credit rows add, rows of no sale
// are repayments.
constexpr std::string_view kCreditSum =
    "COALESCE(SUM(CASE WHEN p.method = 'credit' THEN p.amount END), 0)";
// A payment made at a sale by another method has a sale id and is not credit, so it enters neither
// sum. Credit of 500, its void of -500 and a repayment of 200 give credit 0 and repaid 200, so the
// customer owes -200. COALESCE makes a sum over no matching rows 0 instead of NULL.
constexpr std::string_view kRepaidSum =
    "COALESCE(SUM(CASE WHEN p.sale_id IS NULL THEN p.amount END), 0)";

}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::Customer> {
  using T = vantolo::app::Customer;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id), column("shop_id", &T::shop_id),
                      column("name", &T::name), column("phone", &T::phone),
                      column("credit_limit", &T::credit_limit)};
  }
};

template <> struct vantolo::db::RowColumns<vantolo::app::Sums> {
  using T = vantolo::app::Sums;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column(vantolo::app::kCreditSum, &T::credit),
                      column(vantolo::app::kRepaidSum, &T::repaid)};
  }
};

// The expressions name the aliases c and p, so a query using this list has to call customers c and
// payments p, and group by customer for the sums to be per person.
template <> struct vantolo::db::RowColumns<vantolo::app::ListedCustomer> {
  using T = vantolo::app::ListedCustomer;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("c.id", &T::id),
                      column("c.name", &T::name),
                      column("c.phone", &T::phone),
                      column("c.credit_limit", &T::credit_limit),
                      column(vantolo::app::kCreditSum, &T::credit),
                      column(vantolo::app::kRepaidSum, &T::repaid),
                      column("MAX(p.created_at)", &T::last_at)};
  }
};

// Needs the aliases p, s and u. The sale and user columns come through left joins, so their fields
// are optional.
template <> struct vantolo::db::RowColumns<vantolo::app::StatementRow> {
  using T = vantolo::app::StatementRow;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("p.created_at", &T::created_at),
                      column("p.method", &T::method),
                      column("p.amount", &T::amount),
                      column("p.sale_id", &T::sale_id),
                      column("s.receipt_no", &T::receipt_no),
                      column("p.reverses_id", &T::reverses_id),
                      column("u.name", &T::who)};
  }
};

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kCustomerColumns = db::select_list<Customer>;
constexpr std::string_view kFromCustomers =
    "\nFROM customers WHERE id = ?1 AND shop_id = ?2 AND deleted_at IS NULL";
constexpr std::string_view CUSTOMER_QUERY =
    detail::Join<detail::kSelect, kCustomerColumns, kFromCustomers>::value;

constexpr std::string_view kSumsColumns = db::select_list<Sums>;
// A NULL ?2 switches the cut-off off. Otherwise it is compared directly with created_at, so it
// must be in the same stored time text. There is no shop test here: a caller given an id from
// outside has to load the customer first.
constexpr std::string_view kFromBalance =
    " FROM payments p\n"
    "WHERE p.customer_id = ?1 AND p.deleted_at IS NULL AND (?2 IS NULL OR p.created_at <= ?2)";
constexpr std::string_view BALANCE_QUERY =
    detail::Join<detail::kSelect, kSumsColumns, kFromBalance>::value;

constexpr std::string_view kListedColumns = db::select_list<ListedCustomer>;
// The left join keeps customers who never paid or bought. The test for deleted payments belongs in
// the ON clause: in the WHERE clause it would drop a customer whose payments are all deleted.
constexpr std::string_view kFromList =
    "\nFROM customers c LEFT JOIN payments p ON p.customer_id = c.id AND p.deleted_at IS NULL\n"
    "WHERE c.shop_id = ?1 AND c.deleted_at IS NULL GROUP BY c.id";
constexpr std::string_view LIST_QUERY =
    detail::Join<detail::kSelect, kListedColumns, kFromList>::value;

// Only customers' payments count, and the customer index holds all of them with every column
// the sums read: scanning it alone beats the shop's day index, which visits every payment ever
// taken and reads each from the table.
constexpr std::string_view kFromOutstanding =
    " FROM payments p INDEXED BY payments_customer_sums\n"
    "WHERE p.shop_id = ?1 AND p.customer_id IS NOT NULL AND p.deleted_at IS NULL";
// In SQLite, INDEXED BY is a demand and not a hint: the statement fails to prepare if the index is
// gone or cannot be used. Change the index and this WHERE clause together.
constexpr std::string_view OUTSTANDING_QUERY =
    detail::Join<detail::kSelect, kSumsColumns, kFromOutstanding>::value;

constexpr std::string_view kStatementColumns = db::select_list<StatementRow>;
// Takes the rows the balance rule counts, credit rows and rows of no sale, so the running balance
// ends at what the customer owes. The id settles the order of payments with the same time.
constexpr std::string_view kFromStatement = "\nFROM payments p\n"
                                            "LEFT JOIN sales s ON s.id = p.sale_id\n"
                                            "LEFT JOIN users u ON u.id = p.user_id\n"
                                            "WHERE p.customer_id = ?1 AND p.deleted_at IS NULL\n"
                                            "AND (p.method = 'credit' OR p.sale_id IS NULL)\n"
                                            "ORDER BY p.created_at, p.id";
constexpr std::string_view STATEMENT_QUERY =
    detail::Join<detail::kSelect, kStatementColumns, kFromStatement>::value;

// Both limits count characters of the trimmed text and are inclusive: a name of 60 passes, one of
// 61 is refused.
constexpr size_t MAX_NAME = 60;
constexpr size_t MAX_PHONE = 30;

// The audit form of a customer. An update compares two of these field by field, so both sides must
// come from here.
nlohmann::json details_json(const CustomerInput& c) {
  return {{"credit_limit", c.credit_limit}, {"name", c.name}, {"phone", c.phone}};
}

}  // namespace

// ---- Routines ----

Result<Customer> load_customer(db::Conn& conn, std::string_view shop_id,
                               std::string_view customer_id) {
  // The arguments follow ?1 and ?2, the reverse of this function's own order. Both are string
  // views, so a swap would compile and simply find nobody.
  return db::query_found<Customer>(conn, AppError::not_found("customer"), CUSTOMER_QUERY,
                                   customer_id, shop_id);
}

Result<std::pair<int64_t, int64_t>> customer_balance(db::Conn& conn, std::string_view customer_id,
                                                     std::optional<std::string_view> cut_off) {
  // Aggregates without GROUP BY give one row even when no payment matches, so a missing row is an
  // internal error, not an unknown customer.
  auto sums =
      db::query_found<Sums>(conn, AppError::internal(), BALANCE_QUERY, customer_id, cut_off);
  if (!sums) return fail(sums.error());
  return std::pair{sums->credit, sums->repaid};
}

Result<int64_t> customer_owes(db::Conn& conn, std::string_view customer_id) {
  auto sums = VANTOLO_TRY(customer_balance(conn, customer_id));
  return core::money_sub(sums.first, sums.second);
}

Result<std::vector<CustomerRow>> customer_rows(db::Conn& conn, std::string_view shop_id) {
  auto rows = VANTOLO_TRY(db::query_all<ListedCustomer>(conn, LIST_QUERY, shop_id));
  std::vector<std::pair<std::string, CustomerRow>> keyed;
  keyed.reserve(rows.size());
  for (auto& r : rows) {
    // One balance that does not fit fails the whole list; no customer is skipped.
    auto balance = VANTOLO_TRY(core::money_sub(r.credit, r.repaid));
    // Lower-cased once per row, not once per comparison.
    std::string key = core::to_lower(r.name);
    // The key is made before this line because the name is moved into the row here.
    keyed.emplace_back(std::move(key),
                       CustomerRow{std::move(r.id), std::move(r.name), std::move(r.phone),
                                   r.credit_limit, balance, std::move(r.last_at)});
  }
  // Balances of 500 for "bob", 500 for "Ann" and -200 for "Cy" come out as Ann, bob, Cy. Rows
  // equal in both balance and key keep the query's order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.balance != b.second.balance) return a.second.balance > b.second.balance;
    return a.first < b.first;
  });
  std::vector<CustomerRow> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

Result<int64_t> credit_outstanding_total(db::Conn& conn, std::string_view shop_id) {
  // The query never joins customers, which is why the debts of removed ones still count.
  auto sums =
      VANTOLO_TRY(db::query_found<Sums>(conn, AppError::internal(), OUTSTANDING_QUERY, shop_id));
  return core::money_sub(sums.credit, sums.repaid);
}

// For callers that do not hold the lock; code in this file that is already under it, or inside a
// write, uses the connection overload.
Result<Customer> load_customer(App& app, std::string_view shop_id, std::string_view customer_id) {
  auto g = app.shared().lock();
  return load_customer(g.conn(), shop_id, customer_id);
}

Result<int64_t> customer_owes(App& app, std::string_view customer_id) {
  auto g = app.shared().lock();
  return customer_owes(g.conn(), customer_id);
}

// Credit of 500, a repayment of 200 and a void of -500 give balances 500, 300 and -200. Repayments
// are stored positive but shown negative, so the amounts shown add up to the balance.
Result<std::vector<StatementEntry>> customer_statement(std::span<const StatementRow> rows) {
  std::vector<StatementEntry> out;
  out.reserve(rows.size());
  int64_t balance = 0;
  for (const auto& r : rows) {
    StatementEntry e{r.created_at, "", r.sale_id, r.receipt_no, r.amount, std::nullopt, r.who, 0};
    std::optional<int64_t> next;
    if (!r.sale_id) {
      e.kind = "repayment";
      e.method = r.method;
      // Negating the smallest 64-bit value would overflow, which is undefined behaviour, so it is
      // refused first.
      if (r.amount == INT64_MIN) return fail(core::amount_too_large());
      e.amount = -r.amount;
      next = core::checked_sub(balance, r.amount);
    } else {
      // The link to a reversed payment decides the kind, not the sign. The stored amount already
      // carries its sign, so both kinds are added.
      e.kind = r.reverses_id ? "void" : "credit_sale";
      next = core::checked_add(balance, r.amount);
    }
    if (!next) return fail(core::amount_too_large());
    balance = *next;
    e.balance = balance;
    out.push_back(std::move(e));
  }
  return out;
}

Result<CustomerInput> check_customer_input(const CustomerInput& in) {
  // Trimming comes first, so a name of spaces counts as empty. Callers must store this result and
  // not their raw input. An empty phone is allowed.
  CustomerInput out{core::trim(in.name), core::trim(in.phone), in.credit_limit};
  if (out.name.empty()) return fail(core::invalid_input("enter the customer's name"));
  if (core::char_count(out.name) > MAX_NAME)
    return fail(
        core::invalid_input(fmt::format("the name is too long ({} characters at most)", MAX_NAME)));
  if (core::char_count(out.phone) > MAX_PHONE)
    return fail(core::invalid_input("the phone number is too long"));
  if (out.credit_limit < 0) return fail(core::invalid_input("the credit limit cannot be negative"));
  return out;
}

// ---- Commands ----

Result<std::vector<CustomerRow>> list_customers(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::CustomerCredit, app.clock().now_unix()));
  auto g = app.shared().lock();
  return customer_rows(g.conn(), session.shop_id);
}

Result<CustomerAccount> get_customer(App& app, const std::string& id) {
  auto session = VANTOLO_TRY(authorize(app, Action::CustomerCredit, app.clock().now_unix()));
  // The balance and the statement come from one hold of the lock, so they always agree.
  auto g = app.shared().lock();
  // This load proves the customer belongs to the session's shop; the balance and statement queries
  // below filter by customer id alone.
  auto customer = VANTOLO_TRY(load_customer(g.conn(), session.shop_id, id));
  auto balance = VANTOLO_TRY(customer_owes(g.conn(), id));
  auto rows = VANTOLO_TRY(db::query_all<StatementRow>(g.conn(), STATEMENT_QUERY, id));
  auto history = VANTOLO_TRY(customer_statement(rows));
  // Reversed only now, because the running balance has to be built from the oldest row on.
  std::reverse(history.begin(), history.end());
  return CustomerAccount{std::move(customer), balance, std::move(history)};
}

Result<std::string> add_customer(App& app, const CustomerInput& input) {
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, app.clock().now_unix()));
  auto in = VANTOLO_TRY(check_customer_input(input));
  // A cashier's non-zero limit is refused outright, not quietly set to 0.
  if (session.role == Role::Cashier && in.credit_limit != 0)
    return fail(core::invalid_input("only the owner sets credit limits"));
  return app.shared().write([&](WriteCtx& ctx) -> Result<std::string> {
    // Version 7 ids begin with a timestamp, taken here from the write's own time.
    std::string id = platform::new_uuid_v7(ctx.at_ms);
    VANTOLO_TRY(insert_synced<"customers", "id, shop_id, name, phone, credit_limit">(
        ctx, id, session.shop_id, in.name, in.phone, in.credit_limit));
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "customer.add", "customer", id,
                            details_json(in)));
    return id;
  });
}

Status update_customer(App& app, const std::string& id, const CustomerInput& input) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCustomer, app.clock().now_unix()));
  auto in = VANTOLO_TRY(check_customer_input(input));
  return app.shared().write([&](WriteCtx& ctx) -> Status {
    auto stored = VANTOLO_TRY(load_customer(ctx.conn, session.shop_id, id));
    CustomerInput before{stored.name, stored.phone, stored.credit_limit};
    // Compared after trimming, so "Ann " against a stored "Ann" is no change: it succeeds with no
    // update and no audit entry.
    if (before == in) return {};
    // The WHERE clause matches the id alone; the load above is what keeps the update within the
    // shop.
    VANTOLO_TRY(update_synced<"customers", "name = ?2, phone = ?3, credit_limit = ?4", "id = ?1">(
        ctx, id, in.name, in.phone, in.credit_limit));
    nlohmann::json detail = changed_fields(details_json(before), details_json(in));
    // Added even when the name did not change, so the entry still says whose record it was.
    detail["customer"] = in.name;
    return write_audit(ctx, session.shop_id, session.user_id, "customer.update", "customer", id,
                       std::move(detail));
  });
}

Result<int64_t> record_repayment(App& app, const Repayment& rp) {
  auto session = VANTOLO_TRY(authorize(app, Action::CustomerCredit, app.clock().now_unix()));
  // A credit row of no sale would count in both sums and cancel itself out, leaving the debt as it
  // was.
  if (rp.method == core::PaymentMethod::Credit)
    return fail(core::invalid_input("a repayment is cash or mobile money"));
  // Stays empty for cash, even if mobile money details were sent. It is declared outside the write
  // because the payment row holds views into it.
  std::optional<core::MobileMoney> details;
  if (rp.method == core::PaymentMethod::MobileMoney && rp.mobile_money) {
    auto checked = VANTOLO_TRY(core::check_mobile_money(*rp.mobile_money));
    details = std::move(checked);
  }
  auto date = VANTOLO_TRY(current_business_date(app, session.shop_id));

  return app.shared().write([&](WriteCtx& ctx) -> Result<int64_t> {
    VANTOLO_TRY(check_mobile_money_references(ctx.conn, session.shop_id, details));
    auto customer = load_customer(ctx.conn, session.shop_id, rp.customer_id);
    if (!customer) return fail(customer.error());
    // Read in the same write that inserts the payment, so the amount is checked against the
    // balance it reduces. Read earlier, two repayments of 400 could both pass against a debt of
    // 500.
    auto owed = VANTOLO_TRY(customer_owes(ctx.conn, customer->id));
    VANTOLO_TRY(core::check_repayment(owed, rp.amount));
    // No sale id is set, and that is what makes the row a repayment. The amount stays positive,
    // since the balance rule subtracts it.
    auto id = VANTOLO_TRY(insert_payment(
        ctx, PaymentRow{.shop_id = session.shop_id,
                        .customer_id = customer->id,
                        .method = rp.method,
                        .amount = rp.amount,
                        .user_id = session.user_id,
                        .business_date = date,
                        .provider = details ? std::optional<std::string_view>(details->provider)
                                            : std::nullopt,
                        .reference = details && details->reference
                                         ? std::optional<std::string_view>(*details->reference)
                                         : std::nullopt}));
    const int64_t owed_after = owed - rp.amount;  // check_repayment keeps it within 0..owed
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "customer.repayment", "payment",
                            id,
                            {{"amount", rp.amount},
                             {"customer", customer->name},
                             {"method", std::string(core::payment_method_text(rp.method))},
                             {"owed_after", owed_after}}));
    return owed_after;
  });
}

Result<int64_t> credit_outstanding(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::CustomerCredit, app.clock().now_unix()));
  auto g = app.shared().lock();
  // Customers owing 500 and -200 give 300, so this can be less than the debtors' balances added
  // up.
  return credit_outstanding_total(g.conn(), session.shop_id);
}

}  // namespace vantolo::app
