// A shop with an owner signed in through `app` and a cashier signed in through `till2`, and
// ledger rows written straight into the database as the selling code and other tills write
// them, for the close and money-out tests.
#pragma once

#include <fmt/format.h>

#include <string>

#include "app/setup.hpp"
#include "app_fixture.hpp"
#include "core/dates.hpp"

namespace vantolo::app::test {

class BackOfficeTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    set_up_shop();
    cashier_id = add("Ama", Role::Cashier, "5678");
    cashier = phone();
    auto s = sign_in(*cashier, cashier_id, "5678");
    ASSERT_TRUE(s) << s.error().debug();
    auto g = shared->lock();
    shop = **g.conn().query_text("SELECT shop_id FROM device_local WHERE id = 1");
    device = **g.conn().query_text("SELECT device_id FROM device_local WHERE id = 1");
  }

  void exec(const std::string& sql) {
    auto g = shared->lock();
    auto r = g.conn().exec(sql);
    ASSERT_TRUE(r) << r.error().debug() << "\n" << sql;
  }

  // Moves the clock to 08:00 UTC of a "YYYY-MM-DD" day; both people sign in again, since the
  // idle lock has long ended their sessions by then.
  void set_today(const std::string& date) {
    clock->set_unix(*core::day_number(date) * 86400 + 8 * 3600);
    ASSERT_TRUE(sign_in(*app, owner_id, "1234"));
    ASSERT_TRUE(sign_in(*cashier, cashier_id, "5678"));
  }

  // A live close of `date` as another till writes it: Le 1,000.00 counted and all left in the
  // drawer, with the given difference.
  void close_row(const std::string& date, const std::string& dev = "other",
                 int64_t difference = 0) {
    exec(fmt::format(
        "INSERT INTO day_closes (id, shop_id, business_date, opening_float, cash_sales, "
        "cash_repayments, cash_refunds, cash_expected, cash_counted, difference, cash_left, "
        "sales_count, voids_count, sales_total, mobile_money, credit, mobile_money_repayments, "
        "discounts, closed_by, closed_at, device_id, created_at, updated_at) VALUES ('close-{0}', "
        "'{1}', '{0}', 0, 0, 0, 0, {2}, {3}, {4}, {3}, 0, 0, 0, 0, 0, 0, 0, '{5}', 't', '{6}', "
        "'t', 't')",
        date, shop, 100000 - difference, 100000, difference, owner_id, dev));
  }

  // A sale of this till (or of `dev`) with one payment per method given (amount > 0 each).
  std::string sale(const std::string& date, int64_t total, std::string status = "completed",
                   int64_t discount = 0, const std::string& dev = "") {
    std::string id = fmt::format("sale-{}", ++seq);
    std::string d = dev.empty() ? device : dev;
    std::string voided = status == "voided"
                             ? fmt::format("'{}', '{}', 'wrong item'", "2020-01-01", owner_id)
                             : "NULL, NULL, NULL";
    exec(fmt::format("INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, "
                     "business_date, subtotal, discount, total, status, voided_at, voided_by, "
                     "void_reason, created_at, updated_at) VALUES ('{0}', '{1}', 'R{0}', '{2}', "
                     "'{3}', '{4}', {5}, {6}, {7}, '{8}', {9}, 't', 't')",
                     id, shop, owner_id, d, date, total + discount, discount, total, status,
                     voided));
    return id;
  }

  // A payment on a sale (sale_id) or a repayment (no sale: a customer is made for it).
  void payment(const std::string& date, const std::string& method, int64_t amount,
               const std::string& sale_id = "", const std::string& dev = "") {
    std::string id = fmt::format("pay-{}", ++seq);
    std::string customer = "NULL";
    if (sale_id.empty() || method == "credit") {
      customer = fmt::format("'cust-{}'", seq);
      exec(fmt::format("INSERT INTO customers (id, shop_id, name, created_at, updated_at) "
                       "VALUES ('cust-{}', '{}', 'C{}', 't', 't')",
                       seq, shop, seq));
    }
    exec(fmt::format("INSERT INTO payments (id, shop_id, sale_id, customer_id, method, amount, "
                     "user_id, device_id, business_date, created_at, updated_at) VALUES ('{}', "
                     "'{}', {}, {}, '{}', {}, '{}', '{}', '{}', 't', 't')",
                     id, shop, sale_id.empty() ? "NULL" : "'" + sale_id + "'", customer, method,
                     amount, owner_id, dev.empty() ? device : dev, date));
  }

  int64_t seq = 0;
  std::string shop;
  std::string device;
  std::string cashier_id;
  std::unique_ptr<App> cashier;
};

}  // namespace vantolo::app::test
