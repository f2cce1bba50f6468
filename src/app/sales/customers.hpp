// Customers who buy on credit: their records, what each owes (always worked out from the
// payments, never stored), the account statement, repayments and the shop's total owed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/input_rules.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

// A live customer row as loaded.
struct Customer {
  std::string id;
  std::string shop_id;
  std::string name;
  std::string phone;
  int64_t credit_limit = 0;
  bool operator==(const Customer&) const = default;
};

// The input of add_customer and update_customer.
struct CustomerInput {
  std::string name;
  std::string phone;
  int64_t credit_limit = 0;
  bool operator==(const CustomerInput&) const = default;
};

// The input of record_repayment.
struct Repayment {
  std::string customer_id;
  int64_t amount = 0;
  core::PaymentMethod method = core::PaymentMethod::Cash;
  std::optional<core::MobileMoney> mobile_money;
};

// One entry of list_customers.
struct CustomerRow {
  std::string id;
  std::string name;
  std::string phone;
  int64_t credit_limit = 0;
  int64_t balance = 0;  // negative when the shop holds money for them
  std::optional<std::string> last_at;
  bool operator==(const CustomerRow&) const = default;
};

// One line of an account: what changed what the customer owes, and the balance after it.
struct StatementEntry {
  std::string at;
  std::string kind;  // "credit_sale", "void" or "repayment"
  std::optional<std::string> sale_id;
  std::optional<std::string> receipt_no;
  int64_t amount = 0;
  std::optional<std::string> method;
  std::optional<std::string> who;
  int64_t balance = 0;
  bool operator==(const StatementEntry&) const = default;
};

struct CustomerAccount {
  Customer customer;
  int64_t balance = 0;
  std::vector<StatementEntry> history;  // newest first
};

// One payment row as the statement reads it.
struct StatementRow {
  std::string created_at;
  std::string method;
  int64_t amount = 0;
  std::optional<std::string> sale_id;
  std::optional<std::string> receipt_no;
  std::optional<std::string> reverses_id;
  std::optional<std::string> who;
};

// ---- Routines other features use (the caller holds the lock) ----

// The live customer of the shop with that id; NotFound "customer" for none, also for a customer
// of another shop, so that no command can reach one.
core::Result<Customer> load_customer(db::Conn& conn, std::string_view shop_id,
                                     std::string_view customer_id);

// (credit, repaid) over the customer's live payments, counting only those created at or before
// `cut_off` when one is given. What the customer owes is credit - repaid.
core::Result<std::pair<int64_t, int64_t>>
customer_balance(db::Conn& conn, std::string_view customer_id,
                 std::optional<std::string_view> cut_off = std::nullopt);
// credit - repaid, with no cut-off; "that amount is too large" should it not fit.
core::Result<int64_t> customer_owes(db::Conn& conn, std::string_view customer_id);

// Every live customer of the shop with their balance, largest balance first, equal balances
// by lower-cased name: the customer list and the report's debtors.
core::Result<std::vector<CustomerRow>> customer_rows(db::Conn& conn, std::string_view shop_id);
// What every customer the shop ever had owes now, removed customers included (customers in
// credit lower it).
core::Result<int64_t> credit_outstanding_total(db::Conn& conn, std::string_view shop_id);

// The same two, each taking and releasing the database lock around its one read.
core::Result<Customer> load_customer(App& app, std::string_view shop_id,
                                     std::string_view customer_id);
core::Result<int64_t> customer_owes(App& app, std::string_view customer_id);

// Pure: the statement rows, oldest first, as entries with the running balance from 0.
core::Result<std::vector<StatementEntry>> customer_statement(std::span<const StatementRow> rows);

// Name and phone trimmed; the first rule broken answers its "invalid" sentence.
core::Result<CustomerInput> check_customer_input(const CustomerInput& in);

// ---- Commands ----

core::Result<std::vector<CustomerRow>> list_customers(App& app);
core::Result<CustomerAccount> get_customer(App& app, const std::string& id);
// Answers the new customer's id.
core::Result<std::string> add_customer(App& app, const CustomerInput& input);
core::Status update_customer(App& app, const std::string& id, const CustomerInput& input);
// Answers what the customer still owes after it.
core::Result<int64_t> record_repayment(App& app, const Repayment& repayment);
// What all the shop's customers owe together (customers in credit lower it).
core::Result<int64_t> credit_outstanding(App& app);

}  // namespace vantolo::app

// ---- JSON forms: members in the order the replies give them ----

// The shop id stays out of every reply.
template <> struct vantolo::core::JsonRecord<vantolo::app::Customer> {
  static constexpr std::string_view name = "Customer";
  static auto fields() {
    using R = vantolo::app::Customer;
    return std::tuple{field("id", &R::id), field("name", &R::name), field("phone", &R::phone),
                      field("credit_limit", &R::credit_limit)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::CustomerInput> {
  static constexpr std::string_view name = "CustomerInput";
  static auto fields() {
    using R = vantolo::app::CustomerInput;
    return std::tuple{field("name", &R::name), field("phone", &R::phone),
                      field("credit_limit", &R::credit_limit)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::Repayment> {
  static constexpr std::string_view name = "Repayment";
  static auto fields() {
    using R = vantolo::app::Repayment;
    return std::tuple{field("customer_id", &R::customer_id), field("amount", &R::amount),
                      field("method", &R::method), field("mobile_money", &R::mobile_money)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::CustomerRow> {
  static constexpr std::string_view name = "CustomerRow";
  static auto fields() {
    using R = vantolo::app::CustomerRow;
    return std::tuple{field("id", &R::id),           field("name", &R::name),
                      field("phone", &R::phone),     field("credit_limit", &R::credit_limit),
                      field("balance", &R::balance), field("last_at", &R::last_at)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::StatementEntry> {
  static constexpr std::string_view name = "StatementEntry";
  static auto fields() {
    using R = vantolo::app::StatementEntry;
    return std::tuple{field("at", &R::at),           field("kind", &R::kind),
                      field("sale_id", &R::sale_id), field("receipt_no", &R::receipt_no),
                      field("amount", &R::amount),   field("method", &R::method),
                      field("who", &R::who),         field("balance", &R::balance)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::CustomerAccount> {
  static constexpr std::string_view name = "CustomerAccount";
  static auto fields() {
    using R = vantolo::app::CustomerAccount;
    return std::tuple{field("customer", &R::customer), field("balance", &R::balance),
                      field("history", &R::history)};
  }
};
