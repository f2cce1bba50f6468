// Sales written straight into the database as the sale transaction writes them: the sale row,
// its lines with their stock coming off, and its payments, over the back-office shop (an owner
// signed in through `app`, a cashier through `cashier`).
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "back_office_fixture.hpp"

namespace vantolo::app::test {

struct SeedLine {
  std::string item_id = {};
  int64_t qty = 1;
  int64_t unit_price = 1000;
  int64_t per = 1;
  int64_t unit_cost = 0;
};

struct SeedPayment {
  std::string method = {};
  int64_t amount = 0;
};

struct SeedSale {
  std::string date = {};
  std::vector<SeedLine> lines = {};
  std::vector<SeedPayment> payments = {};  // none: one cash payment of the total
  int64_t discount = 0;
  std::optional<std::string> customer_id = {};
  std::string receipt_no = {};  // empty: "A-" and the next number
  std::string device = {};      // empty: this till
  std::string status = "completed";
  std::string shop_id = {};  // empty: this till's shop
  std::string at = {};       // empty: the next stamp
  std::string user = {};     // empty: the owner
};

class SalesTest : public BackOfficeTest {
 protected:
  // An item with its stock batch ("stock-<id>"), 100 base units on hand.
  std::string item(const std::string& name) {
    std::string id = fmt::format("item-{}", ++seq);
    exec(fmt::format(
        "INSERT INTO items (id, shop_id, name, sell_price, created_at, updated_at) VALUES ('{0}', "
        "'{1}', '{2}', 1000, 't', 't');"
        "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at) VALUES "
        "('stock-{0}', '{1}', '{0}', 't', 't', 't');"
        "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, reason, user_id, "
        "device_id, created_at, updated_at) VALUES ('open-{0}', '{1}', '{0}', 'stock-{0}', "
        "'receive', 100, 'opening_stock', '{3}', '{4}', 't', 't')",
        id, shop, name, owner_id, device));
    return id;
  }

  std::string customer(const std::string& name) {
    std::string id = fmt::format("cust-{}", ++seq);
    exec(fmt::format("INSERT INTO customers (id, shop_id, name, created_at, updated_at) VALUES "
                     "('{}', '{}', '{}', 't', 't')",
                     id, shop, name));
    return id;
  }

  // The sale's id; its lines are "<id>-line-1", "<id>-line-2", ... in order.
  std::string seed_sale(const SeedSale& s) {
    std::string id = fmt::format("sale-{}", ++seq);
    std::string dev = s.device.empty() ? device : s.device;
    std::string shop = s.shop_id.empty() ? this->shop : s.shop_id;
    std::string receipt = s.receipt_no.empty() ? fmt::format("A-{:06}", ++receipts) : s.receipt_no;
    int64_t subtotal = 0;
    for (const auto& l : s.lines) subtotal += l.qty * l.unit_price;
    const int64_t total = subtotal - s.discount;
    // Creation times rise with every row written, so "newest first" and "in the order made"
    // follow the order of the calls.
    std::string at = s.at.empty() ? stamp() : s.at;
    std::string user = s.user.empty() ? owner_id : s.user;
    std::string customer_sql = s.customer_id ? "'" + *s.customer_id + "'" : "NULL";
    std::string voided = s.status == "voided"
                             ? fmt::format("'{}', '{}', 'wrong item'", at, owner_id)
                             : "NULL, NULL, NULL";
    exec(fmt::format("INSERT INTO sales (id, shop_id, receipt_no, customer_id, user_id, device_id, "
                     "business_date, subtotal, discount, total, status, voided_at, voided_by, "
                     "void_reason, created_at, updated_at) VALUES ('{}', '{}', '{}', {}, '{}', "
                     "'{}', '{}', {}, {}, {}, '{}', {}, '{}', '{}')",
                     id, shop, receipt, customer_sql, user, dev, s.date, subtotal, s.discount,
                     total, s.status, voided, at, at));
    int n = 0;
    for (const auto& l : s.lines) {
      std::string line = fmt::format("{}-line-{}", id, ++n);
      exec(fmt::format(
          "INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, name, qty, unit_price, "
          "unit_cost, line_total, per, created_at, updated_at) SELECT '{0}', '{1}', '{2}', '{3}', "
          "'stock-{3}', name, {4}, {5}, {6}, {7}, {8}, '{9}', '{9}' FROM items WHERE id = '{3}';"
          "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
          "ref_id, user_id, device_id, created_at, updated_at) VALUES ('move-{0}', '{1}', '{3}', "
          "'stock-{3}', 'sale', {10}, {6}, '{2}', '{11}', '{12}', '{9}', '{9}')",
          line, shop, id, l.item_id, l.qty, l.unit_price, l.unit_cost, l.qty * l.unit_price, l.per,
          stamp(), -l.qty * l.per, owner_id, dev));
    }
    std::vector<SeedPayment> pays = s.payments;
    if (pays.empty()) pays.push_back({"cash", total});
    for (const auto& p : pays) {
      std::string pay_customer = p.method == "credit" || s.customer_id ? customer_sql : "NULL";
      exec(fmt::format("INSERT INTO payments (id, shop_id, sale_id, customer_id, method, amount, "
                       "user_id, device_id, business_date, created_at, updated_at) VALUES "
                       "('pay-{}', '{}', '{}', {}, '{}', {}, '{}', '{}', '{}', '{}', '{}')",
                       ++seq, shop, id, pay_customer, p.method, p.amount, owner_id, dev, s.date,
                       stamp(), stamp()));
    }
    return id;
  }

  std::string line_of(const std::string& sale_id, int n) {
    return fmt::format("{}-line-{}", sale_id, n);
  }

  // Base units on hand of an item, from its ledger.
  int64_t on_hand(const std::string& item_id) {
    return count("SELECT COALESCE(SUM(qty), 0) FROM stock_movements WHERE item_id = '" + item_id +
                 "'");
  }

  std::string text(const std::string& sql) {
    auto g = shared->lock();
    auto v = g.conn().query_text(sql);
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? **v : "";
  }

  std::string today() { return clock->today_iso(); }

  std::string stamp() {
    int64_t s = ++stamps;
    return fmt::format("2026-01-01T{:02}:{:02}:{:02}.000Z", s / 3600, s / 60 % 60, s % 60);
  }

  int64_t receipts = 0;
  int64_t stamps = 0;
};

}  // namespace vantolo::app::test
