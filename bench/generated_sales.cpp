// The year of trade: one prepared insert per table, each run in one transaction over every row.
#include "generated_sales.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "core/dates.hpp"

namespace vantolo::bench {

namespace {

// Lines per sale in turn: 2.75 on average, so a thousand sales a day give about a million
// lines a year.
constexpr std::array<int64_t, 8> LINES_PER_SALE{1, 2, 3, 4, 3, 2, 4, 3};

// Day 0 is 2026-01-01 and day 31 is 2026-02-01. It must name the same day as START_UNIX in
// generated_shop.cpp, or business dates and row times drift apart.
std::string date_of(int64_t day) {
  return core::format_date_text(*core::day_number("2026-01-01") + day);
}

// A sale id shaped like the program's own (36 characters, ordered by time).
std::string sale_id(size_t i) { return fmt::format("0194a000-0000-7000-8000-{:012x}", i); }

}  // namespace

// Each row is computed from its index alone, so tables written separately agree with each other
// without reading anything back. Parents go in before the rows that name them. The shop needs at
// least one item and the shape at least one customer, since both counts are used as divisors. The
// ids are fixed texts, so a second call on the same shop would write the same ids again.
SalesWritten add_generated_sales(GeneratedShop& shop, const SalesShape& shape) {
  SalesWritten out;
  const size_t total = static_cast<size_t>(shape.days) * shape.sales_per_day;
  const auto& items = shop.item_ids();
  const auto& batches = shop.batch_ids();
  const std::string& shop_id = shop.shop_id();
  const std::string& owner = shop.owner_id();
  const std::string& device = shop.device_id();

  std::vector<std::string> customers;
  for (size_t c = 0; c < shape.customers; ++c) customers.push_back(fmt::format("cust-{:05}", c));
  shop.insert_rows("INSERT INTO customers (id, shop_id, name, phone, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                   customers.size(), [&](db::Stmt& st, size_t c) {
                     st.bind_all(customers[c], shop_id, fmt::format("Customer {}", c),
                                 fmt::format("076{:06}", c), GeneratedShop::time_at(0));
                   });

  // Sales: every 200th voided, every 10th on credit to a customer.
  auto day_of = [&](size_t i) { return static_cast<int64_t>(i / shape.sales_per_day); };
  // Sales start at 08:00 and come 40 seconds apart, so the last of 1,000 is at 19:06. Beyond 1,440
  // sales a day the times run past midnight while the business date stays on the sale's day.
  auto at_of = [&](size_t i) {
    return GeneratedShop::time_at(day_of(i) * 86'400 + 8 * 3600 +
                                  static_cast<int64_t>(i % shape.sales_per_day) * 40);
  };
  auto lines_of = [](size_t i) { return LINES_PER_SALE[i % LINES_PER_SALE.size()]; };
  // The same formula as sell_price in the item rows of GeneratedShop; change both together or
  // sales stop matching the catalogue.
  auto price_of = [](size_t item) { return static_cast<int64_t>(500 + (item % 89) * 10); };
  // Spreads sales over the catalogue: with 1,000 items, sale 2 takes items 14, 27 and 40. With
  // more than 39 items the lines of one sale are all different items.
  auto item_of = [&](size_t i, int64_t l) {
    return (i * 7 + static_cast<size_t>(l) * 13) % items.size();
  };
  // Quantities run 1, 2, 3, 1 along the lines. Sale 1 of a 1,000-item shop has items 7 and 20, so
  // 1 x 570 + 2 x 700 = 1,970. The line rows below repeat this quantity rule and must keep to it
  // for the lines to add up to the subtotal.
  auto total_of = [&](size_t i) {
    int64_t sum = 0;
    for (int64_t l = 0; l < lines_of(i); ++l) sum += (1 + l % 3) * price_of(item_of(i, l));
    return sum;
  };
  // Voided sales end in 99, so none of them is also on credit (ending in 3) or discounted (every
  // 20th).
  auto voided = [](size_t i) { return i % 200 == 199; };
  auto credit = [](size_t i) { return i % 10 == 3; };

  shop.insert_rows(
      "INSERT INTO sales (id, shop_id, receipt_no, customer_id, user_id, device_id, business_date, "
      "subtotal, discount, total, status, voided_at, voided_by, void_reason, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?15)",
      total, [&](db::Stmt& st, size_t i) {
        const int64_t subtotal = total_of(i);
        // Five percent off every 20th sale, rounded down: sale 0 has one line of 500, so 25 off
        // and 475 to pay. The discount sits on the sale only; its lines keep their full totals.
        const int64_t discount = i % 20 == 0 ? subtotal / 20 : 0;
        const bool v = voided(i);
        std::optional<std::string> customer;
        if (credit(i)) customer = customers[i % customers.size()];
        const std::string at = at_of(i);
        // A voided sale keeps its amounts and is voided at the moment it was made; for a completed
        // one the three void columns stay null.
        st.bind_all(sale_id(i), shop_id, fmt::format("A-{:06}", i + 1), customer, owner, device,
                    date_of(day_of(i)), subtotal, discount, subtotal - discount,
                    v ? "voided" : "completed", v ? std::optional<std::string>(at) : std::nullopt,
                    v ? std::optional<std::string>(owner) : std::nullopt,
                    v ? std::optional<std::string>("wrong item") : std::nullopt, at);
      });
  out.sales = total;
  for (size_t i = 0; i < total; ++i) {
    out.lines += static_cast<size_t>(lines_of(i));
    if (voided(i)) ++out.voids;
  }

  // Lines, in sale order; the k-th line of the year is found from its sale.
  std::vector<std::pair<size_t, int64_t>> line_at;
  line_at.reserve(out.lines);
  for (size_t i = 0; i < total; ++i)
    for (int64_t l = 0; l < lines_of(i); ++l) line_at.emplace_back(i, l);
  shop.insert_rows(
      "INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, name, qty, unit_price, "
      "unit_cost, line_total, created_at, updated_at, per) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, ?11, 1)",
      line_at.size(), [&](db::Stmt& st, size_t k) {
        auto [i, l] = line_at[k];
        const size_t item = item_of(i, l);
        const int64_t qty = 1 + l % 3;
        // The line id carries k, which the returns further down work out again to point at the
        // line they take back. Item and batch share one index because batch_ids()[i] belongs to
        // item_ids()[i].
        st.bind_all(fmt::format("line-{:010}", k), shop_id, sale_id(i), items[item], batches[item],
                    fmt::format("Item {:08}", item), qty, price_of(item),
                    static_cast<int64_t>(40'000 + (item % 13) * 500), qty * price_of(item),
                    at_of(i));
      });

  // Payments: one per sale (cash, mobile money or credit), a reversal per voided sale.
  std::vector<size_t> voids;
  for (size_t i = 0; i < total; ++i)
    if (voided(i)) voids.push_back(i);
  // Credit is tested first, so sale 13 is on credit although 13 % 3 is 1.
  auto method_of = [&](size_t i) {
    return credit(i) ? "credit" : (i % 3 == 1 ? "mobile_money" : "cash");
  };
  const size_t payment_rows = total + voids.size();
  shop.insert_rows(
      "INSERT INTO payments (id, shop_id, sale_id, customer_id, method, amount, reverses_id, "
      "user_id, device_id, business_date, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, ?9, ?10, ?11, ?11)",
      payment_rows, [&](db::Stmt& st, size_t k) {
        // Rows below `total` are the payments, with k equal to the sale's index; the rows after
        // them are reversals. With 365,000 sales, row 365,000 reverses sale 199 and names
        // pay-0000000199, which is already in the table by then.
        const bool reversal = k >= total;
        const size_t i = reversal ? voids[k - total] : k;
        // Must give the same total as the sale row, discount included; a reversal takes it with
        // the sign turned, so the two sum to zero.
        const int64_t amount = total_of(i) - (i % 20 == 0 ? total_of(i) / 20 : 0);
        std::optional<std::string> customer;
        if (credit(i)) customer = customers[i % customers.size()];
        st.bind_all(fmt::format("pay-{:010}", k), shop_id, sale_id(i), customer, method_of(i),
                    reversal ? -amount : amount,
                    reversal ? std::optional<std::string>(fmt::format("pay-{:010}", i))
                             : std::nullopt,
                    owner, device, date_of(day_of(i)), at_of(i));
      });
  // Counts sale payments and reversals; the refunds and repayments added to the same table below
  // are not in it.
  out.payments = payment_rows;

  // Returns: the first line of every 100th sale comes back whole the next day, put back on the
  // shelf every other time, refunded in cash.
  std::vector<size_t> returned;
  // A return falls on the day after the sale, so sales of the last day are left out to keep dates
  // inside the year. The default shape gives 3,640 returns.
  for (size_t i = 50; i < total; i += 100)
    if (!voided(i) && day_of(i) + 1 < shape.days) returned.push_back(i);
  size_t first_line = 0;
  std::vector<size_t> first_line_of(total);
  for (size_t i = 0; i < total; ++i) {
    first_line_of[i] = first_line;
    first_line += static_cast<size_t>(lines_of(i));
  }
  // The first line has quantity 1, so its refund is one unit price. Sales 50, 150, 250 and so on
  // miss the every-20th discount, so that price is what was paid.
  auto refund_of = [&](size_t i) { return price_of(item_of(i, 0)); };
  shop.insert_rows(
      "INSERT INTO sale_returns (id, shop_id, sale_id, business_date, amount, method, reason, "
      "user_id, device_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'cash', 'came "
      "back', ?6, ?7, ?8, ?8)",
      returned.size(), [&](db::Stmt& st, size_t r) {
        const size_t i = returned[r];
        st.bind_all(fmt::format("ret-{:08}", r), shop_id, sale_id(i), date_of(day_of(i) + 1),
                    refund_of(i), owner, device, GeneratedShop::time_at((day_of(i) + 1) * 86'400));
      });
  shop.insert_rows(
      "INSERT INTO sale_return_items (id, shop_id, return_id, sale_item_id, item_id, qty, "
      "unit_price, unit_cost, line_total, restocked, created_at, updated_at) VALUES (?1, ?2, ?3, "
      "?4, ?5, 1, ?6, ?7, ?6, ?8, ?9, ?9)",
      returned.size(), [&](db::Stmt& st, size_t r) {
        const size_t i = returned[r];
        const size_t item = item_of(i, 0);
        // Price and unit cost repeat the formulas of the sale line being returned. Odd-numbered
        // returns are marked restocked, even ones not.
        st.bind_all(fmt::format("rl-{:08}", r), shop_id, fmt::format("ret-{:08}", r),
                    fmt::format("line-{:010}", first_line_of[i]), items[item], price_of(item),
                    static_cast<int64_t>(40'000 + (item % 13) * 500), static_cast<int64_t>(r % 2),
                    GeneratedShop::time_at((day_of(i) + 1) * 86'400));
      });
  shop.insert_rows(
      "INSERT INTO payments (id, shop_id, sale_id, method, amount, user_id, device_id, "
      "business_date, created_at, updated_at) VALUES (?1, ?2, ?3, 'cash', ?4, ?5, ?6, ?7, ?8, ?8)",
      returned.size(), [&](db::Stmt& st, size_t r) {
        const size_t i = returned[r];
        st.bind_all(fmt::format("refund-{:08}", r), shop_id, sale_id(i), -refund_of(i), owner,
                    device, date_of(day_of(i) + 1),
                    GeneratedShop::time_at((day_of(i) + 1) * 86'400));
      });
  out.returns = returned.size();

  // Every 50th sale carries a prescription.
  const size_t rx = total / 50;
  shop.insert_rows(
      "INSERT INTO prescriptions (id, shop_id, sale_id, patient, prescriber, reference, user_id, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'Dr Kamara', ?5, ?6, ?7, ?7)",
      rx, [&](db::Stmt& st, size_t p) {
        // Sales 7, 57, 107 and so on. The last is (rx - 1) * 50 + 7, which stays below `total`.
        const size_t i = p * 50 + 7;
        st.bind_all(fmt::format("rx-{:08}", p), shop_id, sale_id(i), fmt::format("Patient {}", p),
                    p % 3 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("RX-{}", p)),
                    owner, at_of(i));
      });
  out.prescriptions = rx;

  // Repayments, expenses and the supplier's account: a few rows a day.
  const size_t days = static_cast<size_t>(shape.days);
  shop.insert_rows(
      "INSERT INTO payments (id, shop_id, customer_id, method, amount, user_id, device_id, "
      "business_date, created_at, updated_at) VALUES (?1, ?2, ?3, 'cash', 2000, ?4, ?5, ?6, ?7, "
      "?7)",
      days * 5, [&](db::Stmt& st, size_t k) {
        // Five repayments a day at 20:00, going round the customers in turn. They name a customer
        // and no sale.
        const int64_t day = static_cast<int64_t>(k / 5);
        st.bind_all(fmt::format("repay-{:08}", k), shop_id, customers[k % customers.size()], owner,
                    device, date_of(day), GeneratedShop::time_at(day * 86'400 + 20 * 3600));
      });
  static constexpr std::array<const char*, 5> CATEGORIES{"transport", "fuel", "food", "rent",
                                                         "phone_credit"};
  shop.insert_rows(
      "INSERT INTO expenses (id, shop_id, business_date, category, method, amount, user_id, "
      "device_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'cash', ?5, ?6, ?7, ?8, ?8)",
      days * 5, [&](db::Stmt& st, size_t k) {
        const int64_t day = static_cast<int64_t>(k / 5);
        // Five rows a day over five categories, so each category appears once a day; amounts cycle
        // from 1,000 to 2,500 in steps of 250.
        st.bind_all(fmt::format("exp-{:08}", k), shop_id, date_of(day), CATEGORIES[k % 5],
                    static_cast<int64_t>(1000 + k % 7 * 250), owner, device,
                    GeneratedShop::time_at(day * 86'400 + 18 * 3600));
      });
  shop.insert_rows("INSERT INTO suppliers (id, shop_id, name, created_at, updated_at) VALUES "
                   "('sup-1', ?1, 'Freetown Wholesale', ?2, ?2)",
                   1,
                   [&](db::Stmt& st, size_t) { st.bind_all(shop_id, GeneratedShop::time_at(0)); });
  shop.insert_rows(
      "INSERT INTO supplier_entries (id, shop_id, supplier_id, business_date, kind, amount, "
      "method, user_id, device_id, created_at, updated_at) VALUES (?1, ?2, 'sup-1', ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?9)",
      days * 2, [&](db::Stmt& st, size_t k) {
        // Each day has one bill of 500,000 and one payment of 450,000, so the debt grows by 50,000
        // a day. Both amounts are positive; `kind` tells them apart.
        const int64_t day = static_cast<int64_t>(k / 2);
        const bool bill = k % 2 == 0;
        st.bind_all(fmt::format("se-{:08}", k), shop_id, date_of(day), bill ? "bill" : "payment",
                    static_cast<int64_t>(bill ? 500'000 : 450'000),
                    bill ? std::nullopt : std::optional<std::string>("cash"), owner, device,
                    GeneratedShop::time_at(day * 86'400 + 12 * 3600));
      });
  // Comes last so that whatever is timed next starts from the database file and not from a log
  // holding a year of inserts.
  shop.checkpoint();
  return out;
}

}  // namespace vantolo::bench
