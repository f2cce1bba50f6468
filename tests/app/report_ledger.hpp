// A week of a shop's ledgers written straight into the database the way the selling, undo,
// money-out and stock code writes them: items with stock, sales with their lines, movements and
// payments, a void, returns on later days, prescriptions, credit customers with repayments,
// expenses with a cancellation, and supplier bills and payments. The report's expected figures
// for it are worked out by hand in report_test.cpp.
#pragma once

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "back_office_fixture.hpp"

namespace vantolo::app::test {

// Money follows the unit sold and stock follows the base unit: a line brings in qty * unit_price
// and takes qty * per off the shelf. The line {amoxil, 1, 4000, 10} brings in 4000 and removes 10
// base units.
struct LedgerLine {
  std::string item;
  int64_t qty = 1;
  int64_t unit_price = 0;
  int64_t per = 1;
};

// The amount is signed: positive for money taken, negative for a refund or a reversal. The
// constructor lets a call such as {"cash", 2400} leave the customer out.
struct LedgerPayment {
  LedgerPayment(std::string m, int64_t a, std::string c = "")
      : method(std::move(m)), amount(a), customer(std::move(c)) {}
  std::string method;
  int64_t amount = 0;
  std::string customer;  // empty: none
};

// Carries the item ids to code outside the fixture, such as the function that builds the expected
// report. ids() fills it by position, so the order of these names must match the order there.
struct LedgerIds {
  std::string rice, amoxil, soap, tea, sugar, formula;
};

// qty counts units as they were sold, so giving back 1 of a line with per 10 restocks 10 base
// units. With restock false the refund and the return line are still written, but no stock moves.
struct ReturnedLine {
  std::string line_id;
  int64_t qty = 1;
  bool restock = true;
};

// The helpers number their rows from the shared counter `seq` and remember in the maps below what
// sell() wrote, which is how void_sale() and give_back() undo it from ids alone. The base SetUp
// has to run first, because the rows use its shop, users and device.
class ReportLedgerTest : public BackOfficeTest {
 protected:
  // A category of the shop; `removed` leaves it deleted.
  std::string category(const std::string& name, bool removed = false) {
    std::string id = fmt::format("cat-{}", ++seq);
    exec(fmt::format("INSERT INTO categories (id, shop_id, name, created_at, updated_at, "
                     "deleted_at) VALUES ('{}', '{}', '{}', 't', 't', {})",
                     id, shop, name, removed ? "'t'" : "NULL"));
    return id;
  }

  // An item with its stock batch and, when `received` > 0, one receipt at `unit_cost` (cost
  // units per base unit).
  std::string item(const std::string& name, const std::string& category_id, int64_t received,
                   int64_t unit_cost, bool rx_only = false, bool active = true) {
    std::string id = fmt::format("item-{}", ++seq);
    // The batch id is built from the item id, so movements and sale lines can name the batch
    // without looking it up. It also means one batch per item.
    exec(fmt::format(
        "INSERT INTO items (id, shop_id, category_id, name, sell_price, rx_only, active, "
        "created_at, updated_at) VALUES ('{0}', '{1}', {2}, '{3}', 100, {4}, {5}, 't', 't');"
        "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at) VALUES "
        "('batch-{0}', '{1}', '{0}', 't', 't', 't')",
        id, shop, category_id.empty() ? "NULL" : "'" + category_id + "'", name, rx_only ? 1 : 0,
        active ? 1 : 0));
    if (received > 0) movement(id, "receive", received, unit_cost, "NULL");
    // Sales, voids and returns all read the cost from here, so stock goes back at the cost it left
    // with.
    costs[id] = unit_cost;
    names[id] = name;
    return id;
  }

  // qty is signed, positive into stock and negative out of it. `reason` goes into the statement as
  // it stands, so pass NULL or a text with its SQL quotes, as give_back() does.
  void movement(const std::string& item_id, const std::string& type, int64_t qty, int64_t unit_cost,
                const std::string& reason) {
    // Movements are all dated 2026-01-01, even those of a March sale, so they can't be placed in a
    // date range by these times. Each one advances the clock twice.
    exec(fmt::format(
        "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
        "reason, user_id, device_id, created_at, updated_at) VALUES ('move-{}', '{}', '{}', "
        "'batch-{}', '{}', {}, {}, {}, '{}', '{}', '{}', '{}')",
        ++seq, shop, item_id, item_id, type, qty, unit_cost, reason, owner_id, device,
        stamp("2026-01-01"), stamp("2026-01-01")));
  }

  // A time text on `date`, later for every call, so rows keep the order they were written in.
  std::string stamp(const std::string& date) {
    // The 75th call gives 09:01:15. The minutes wrap at call 3,600, so the order within a date
    // holds only below that many calls.
    const int64_t n = ++clock_seq;
    return fmt::format("{}T09:{:02}:{:02}.000Z", date, (n / 60) % 60, n % 60);
  }

  std::string customer(const std::string& name, const std::string& phone, bool removed = false) {
    std::string id = fmt::format("cust-{}", ++seq);
    exec(fmt::format("INSERT INTO customers (id, shop_id, name, phone, created_at, updated_at, "
                     "deleted_at) VALUES ('{}', '{}', '{}', '{}', 't', 't', {})",
                     id, shop, name, phone, removed ? "'t'" : "NULL"));
    return id;
  }

  // An empty `sale_id` makes the row a customer's repayment rather than money for a sale.
  // `reverses` is the id of the payment being cancelled; the caller passes the negative amount
  // itself.
  std::string pay(const std::string& date, const std::string& sale_id, const LedgerPayment& p,
                  const std::string& reverses = "") {
    std::string id = fmt::format("pay-{}", ++seq);
    exec(fmt::format("INSERT INTO payments (id, shop_id, sale_id, customer_id, method, amount, "
                     "reverses_id, user_id, device_id, business_date, created_at, updated_at) "
                     "VALUES ('{}', '{}', {}, {}, '{}', {}, {}, '{}', '{}', '{}', '{}', 't')",
                     id, shop, sale_id.empty() ? "NULL" : "'" + sale_id + "'",
                     p.customer.empty() ? "NULL" : "'" + p.customer + "'", p.method, p.amount,
                     reverses.empty() ? "NULL" : "'" + reverses + "'", owner_id, device, date,
                     stamp(date)));
    return id;
  }

  // A completed sale as the sale transaction writes it: the sale, its lines, one 'sale'
  // movement per line and its payments. Answers the sale's id; line ids go to `lines_of`.
  std::string sell(const std::string& date, const std::string& seller,
                   const std::vector<LedgerLine>& lines, int64_t discount,
                   const std::vector<LedgerPayment>& payments,
                   const std::string& credit_customer = "") {
    std::string id = fmt::format("sale-{}", ++seq);
    int64_t subtotal = 0;
    for (const auto& l : lines) subtotal += l.qty * l.unit_price;
    std::string at = stamp(date);
    // Nothing here checks that the payments add up to subtotal less discount, so the caller must
    // see to it. Receipt numbers follow the order of calls: a new sale placed before an existing
    // one shifts the numbers the expected prescriptions quote.
    exec(fmt::format("INSERT INTO sales (id, shop_id, receipt_no, customer_id, user_id, "
                     "device_id, business_date, subtotal, discount, total, created_at, "
                     "updated_at) VALUES ('{0}', '{1}', 'A-{2:06}', {3}, '{4}', '{5}', '{6}', "
                     "{7}, {8}, {9}, '{10}', '{10}')",
                     id, shop, ++receipts,
                     credit_customer.empty() ? "NULL" : "'" + credit_customer + "'", seller, device,
                     date, subtotal, discount, subtotal - discount, at));
    for (const auto& l : lines) {
      std::string line_id = fmt::format("line-{}", ++seq);
      // unit_price is per unit sold but unit_cost is per base unit, so a line's cost needs qty *
      // per. One pack of 10 Amoxil at 20000 costs 200000 cost units, which is 2000 in money.
      // line_total leaves the sale's discount out.
      exec(fmt::format("INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, name, "
                       "qty, unit_price, unit_cost, line_total, created_at, updated_at, per) "
                       "VALUES ('{}', '{}', '{}', '{}', 'batch-{}', '{}', {}, {}, {}, {}, '{}', "
                       "'{}', {})",
                       line_id, shop, id, l.item, l.item, names[l.item], l.qty, l.unit_price,
                       costs[l.item], l.qty * l.unit_price, at, at, l.per));
      movement(l.item, "sale", -(l.qty * l.per), costs[l.item], "NULL");
      // Line ids are kept in the order given, so lines_of[s1][1] is the Amoxil line of the first
      // sale of the week.
      lines_of[id].push_back(line_id);
      line_item[line_id] = l;
    }
    // The new payment's id is stored beside the payment so that a void can point its reversal at
    // the right row.
    for (const auto& p : payments) paid[id].push_back({pay(date, id, p), p});
    return id;
  }

  // The void of a sale on `date`: its status, the stock back, each payment reversed.
  void void_sale(const std::string& sale_id, const std::string& date) {
    exec(fmt::format("UPDATE sales SET status = 'voided', voided_at = '{}', voided_by = '{}', "
                     "void_reason = 'wrong item' WHERE id = '{}'",
                     stamp(date), owner_id, sale_id));
    // The whole quantity of each line goes back, and the sale's lines themselves stay as they
    // were.
    for (const auto& line_id : lines_of[sale_id]) {
      const LedgerLine& l = line_item[line_id];
      movement(l.item, "void", l.qty * l.per, costs[l.item], "NULL");
    }
    // pay() doesn't add to `paid`, so the list stays unchanged while it is walked. Each reversal
    // keeps the method and customer, so every method nets to zero: cash 1250 and then -1250.
    for (const auto& [pay_id, p] : paid[sale_id]) {
      pay(date, sale_id, LedgerPayment{p.method, -p.amount, p.customer}, pay_id);
    }
  }

  // A return as the undo code writes it: the return, its lines, restocked units back on the
  // shelf, and the refund as a negative payment on the sale.
  void give_back(const std::string& sale_id, const std::string& date,
                 const std::vector<ReturnedLine>& lines, int64_t amount, const std::string& method,
                 const std::string& customer_id = "") {
    std::string id = fmt::format("ret-{}", ++seq);
    std::string at = stamp(date);
    // The refund is the caller's figure, not the sum of the lines, because a discount can make it
    // smaller: 480 is refunded on a line worth 500.
    exec(fmt::format("INSERT INTO sale_returns (id, shop_id, sale_id, business_date, amount, "
                     "method, reason, user_id, device_id, created_at, updated_at) VALUES ('{}', "
                     "'{}', '{}', '{}', {}, '{}', 'came back', '{}', '{}', '{}', '{}')",
                     id, shop, sale_id, date, amount, method, owner_id, device, at, at));
    for (const auto& r : lines) {
      const LedgerLine& l = line_item[r.line_id];
      exec(fmt::format(
          "INSERT INTO sale_return_items (id, shop_id, return_id, sale_item_id, item_id, qty, "
          "unit_price, unit_cost, line_total, restocked, created_at, updated_at) VALUES "
          "('rl-{}', '{}', '{}', '{}', '{}', {}, {}, {}, {}, {}, '{}', '{}')",
          ++seq, shop, id, r.line_id, l.item, r.qty, l.unit_price, costs[l.item],
          r.qty * l.unit_price, r.restock ? 1 : 0, at, at));
      // A return uses the same movement type as a voided sale; the reason 'return' tells the two
      // apart.
      if (r.restock) movement(l.item, "void", r.qty * l.per, costs[l.item], "'return'");
    }
    // A return with nothing to refund writes no payment row.
    if (amount > 0) pay(date, sale_id, LedgerPayment{method, -amount, customer_id});
  }

  void prescription(const std::string& sale_id, const std::string& patient,
                    const std::string& prescriber, const std::string& reference = "") {
    exec(fmt::format("INSERT INTO prescriptions (id, shop_id, sale_id, patient, prescriber, "
                     "reference, user_id, created_at, updated_at) VALUES ('rx-{}', '{}', '{}', "
                     "'{}', '{}', {}, '{}', 't', 't')",
                     ++seq, shop, sale_id, patient, prescriber,
                     reference.empty() ? "NULL" : "'" + reference + "'", owner_id));
  }

  // To cancel an expense, pass its amount negated along with its id. The original row stays, so a
  // range holding only the cancelling row shows a negative sum.
  std::string expense(const std::string& date, const std::string& category, int64_t amount,
                      const std::string& reverses = "") {
    std::string id = fmt::format("exp-{}", ++seq);
    exec(fmt::format("INSERT INTO expenses (id, shop_id, business_date, category, method, "
                     "amount, reverses_id, user_id, device_id, created_at, updated_at) VALUES "
                     "('{}', '{}', '{}', '{}', 'cash', {}, {}, '{}', '{}', '{}', 't')",
                     id, shop, date, category, amount,
                     reverses.empty() ? "NULL" : "'" + reverses + "'", owner_id, device,
                     stamp(date)));
    return id;
  }

  std::string supplier(const std::string& name) {
    std::string id = fmt::format("sup-{}", ++seq);
    exec(fmt::format("INSERT INTO suppliers (id, shop_id, name, created_at, updated_at) VALUES "
                     "('{}', '{}', '{}', 't', 't')",
                     id, shop, name));
    return id;
  }

  // `kind` is "bill" or "payment", and both take positive amounts. A bill has no method, while a
  // payment is written as cash.
  std::string supplier_entry(const std::string& supplier_id, const std::string& date,
                             const std::string& kind, int64_t amount,
                             const std::string& reverses = "") {
    std::string id = fmt::format("se-{}", ++seq);
    exec(fmt::format("INSERT INTO supplier_entries (id, shop_id, supplier_id, business_date, "
                     "kind, amount, method, reverses_id, user_id, device_id, created_at, "
                     "updated_at) VALUES ('{}', '{}', '{}', '{}', '{}', {}, {}, {}, '{}', '{}', "
                     "'{}', 't')",
                     id, shop, supplier_id, date, kind, amount, kind == "bill" ? "NULL" : "'cash'",
                     reverses.empty() ? "NULL" : "'" + reverses + "'", owner_id, device,
                     stamp(date)));
    return id;
  }

  // The week of 1 to 7 March 2026 with what came before and after it; see report_test.cpp for
  // the figures it must give.
  void write_week() {
    std::string grocery = category("Grocery");
    std::string medicine = category("Medicine");
    // Soap sits in this deleted category, so the report counts it under "No category" together
    // with Salt, which has none.
    std::string gone = category("Gone", true);
    rice = item("Rice", grocery, 100, 5000);
    amoxil = item("Amoxil", medicine, 50, 20000, true);
    soap = item("Soap", gone, 10, 10000);
    // Inactive but sold during the week: it appears among the best sellers yet is left out of
    // stock value and slow movers.
    tea = item("Old tea", grocery, 5, 1000, false, false);
    item("Salt", "", 0, 0);
    sugar = item("Sugar", grocery, 20, 3000);
    // At 50 cost units each, 3 units cost 1.5 in money, which makes rounding visible in the sale
    // of 6 March.
    formula = item("=1+2", grocery, 10, 50);

    std::string fatu = customer("Fatu", "");
    // Bob and Fatu both end up owing 1500. His lower-case name would sort after hers byte by byte,
    // yet the expected list puts him first.
    std::string bob = customer("bob", "076111111");
    std::string zed = customer("Zed", "077222222");
    std::string removed = customer("Gone Away", "", true);

    // Before the range: credit for bob and for a customer since removed, and a cash sale that
    // takes a return inside the range.
    sell("2026-02-25", owner_id, {{rice, 10, 150}}, 0, {{"credit", 1500, bob}}, bob);
    sell("2026-02-26", owner_id, {{rice, 10, 150}}, 0, {{"credit", 1000, removed}}, removed);
    std::string s5 = sell("2026-02-27", owner_id, {{rice, 10, 150}}, 0, {{"cash", 1500}});

    std::string s1 =
        sell("2026-03-01", owner_id, {{rice, 10, 150}, {amoxil, 2, 500}}, 100, {{"cash", 2400}});
    prescription(s1, "Musa", "Dr Kamara", "RX-1");
    sell("2026-03-02", cashier_id, {{soap, 4, 250}, {tea, 3, 200}}, 0, {{"mobile_money", 1600}});
    // Part paid: 1000 in cash and 2000 on credit. The customer is given twice, once for the credit
    // payment and once for the sale row.
    sell("2026-03-02", cashier_id, {{rice, 20, 150}}, 0, {{"cash", 1000}, {"credit", 2000, fatu}},
         fatu);
    std::string s4 =
        sell("2026-03-03", owner_id, {{rice, 5, 150}, {amoxil, 1, 500}}, 0, {{"cash", 1250}});
    prescription(s4, "Awa", "Dr Bah");
    void_sale(s4, "2026-03-03");
    give_back(s5, "2026-03-04", {{lines_of[s5][0], 4, true}}, 600, "cash");
    pay("2026-03-04", "", {"cash", 500, fatu});
    // Zed never bought on credit, so this leaves him 300 ahead. It lowers the outstanding total,
    // but he isn't listed as a debtor.
    pay("2026-03-04", "", {"cash", 300, zed});
    std::string s6 = sell("2026-03-05", owner_id, {{amoxil, 1, 4000, 10}}, 0, {{"cash", 4000}});
    prescription(s6, "Musa", "Dr Kamara", "RX-2");
    // A tenth of the sale's discount of 100 on 2,500 goes with the 500 of goods: 480 back.
    give_back(s1, "2026-03-06", {{lines_of[s1][1], 1, false}}, 480, "mobile_money");
    // Two separate lines, each costing 1.5 rounded to 2, give a profit of 60 - 4 = 56. A single
    // line of 6 would cost exactly 3 and give 57.
    std::string s7 =
        sell("2026-03-06", owner_id, {{formula, 3, 10}, {formula, 3, 10}}, 0, {{"cash", 60}});
    // Nothing in this sale is prescription-only, so its expected entry has an empty item text.
    prescription(s7, "Sia", "Dr Cole");
    // A sale with a discount and no lines.
    exec(fmt::format("INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, "
                     "business_date, subtotal, discount, total, created_at, updated_at) VALUES "
                     "('sale-nolines', '{0}', 'A-900000', '{1}', '{2}', '2026-03-07', 200, 50, "
                     "150, '{3}', '{3}')",
                     shop, owner_id, device, stamp("2026-03-07")));
    // The sale was inserted directly, so it has no entry in `lines_of` or `paid`. With no goods to
    // earn a margin, its discount alone gives a profit of -50.
    pay("2026-03-07", "sale-nolines", {"cash", 150});
    // After the range.
    sell("2026-03-08", owner_id, {{rice, 1, 150}}, 0, {{"cash", 150}});

    expense("2026-02-28", "food", 999);
    expense("2026-03-01", "transport", 500);
    std::string phone_credit = expense("2026-03-02", "phone_credit", 200);
    // Cancels the phone credit inside the same range, so that category sums to zero and is missing
    // from the week's expected list.
    expense("2026-03-03", "phone_credit", -200, phone_credit);
    expense("2026-03-04", "zz_misc", 100);
    expense("2026-03-05", "rent", 10000);
    expense("2026-03-05", "transport", 300);

    std::string wholesaler = supplier("Freetown Wholesale");
    supplier_entry(wholesaler, "2026-02-20", "bill", 50000);
    supplier_entry(wholesaler, "2026-03-02", "payment", 20000);
    std::string mistaken = supplier_entry(wholesaler, "2026-03-03", "payment", 5000);
    supplier_entry(wholesaler, "2026-03-04", "payment", -5000, mistaken);
    // Dated after the range but still owed: 50000 - 20000 + 7000 = 37000, while the amount paid
    // within the week stays 20000.
    supplier_entry(wholesaler, "2026-03-09", "bill", 7000);
  }

  LedgerIds ids() const { return {rice, amoxil, soap, tea, sugar, formula}; }

  // Empty until write_week() has run, so ids() is of use only after it.
  std::string rice, amoxil, soap, tea, sugar, formula;
  int64_t receipts = 0;
  int64_t clock_seq = 0;
  std::map<std::string, int64_t> costs;
  std::map<std::string, std::string> names;
  std::map<std::string, std::vector<std::string>> lines_of;
  std::map<std::string, LedgerLine> line_item;
  std::map<std::string, std::vector<std::pair<std::string, LedgerPayment>>> paid;
};

}  // namespace vantolo::app::test
