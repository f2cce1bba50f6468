// The stock ledger and the stock commands over a real database with a clock the test moves:
// receiving and its costs, the cashier's receipt and its review, counts and take-outs, the
// expiry report's window and the write-off's day, the overview and the reorder list.
#include "app/stock/stock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/setup.hpp"
#include "app/stock/detail/stock_rows.hpp"
#include "app_fixture.hpp"
#include "core/dates.hpp"
#include "core/money.hpp"

namespace vantolo::app::test {
namespace {

// Seconds in 24 hours, the unit `clock->advance` takes here: advancing by kDay moves `today_iso()`
// on by one date, which the expiry tests rely on.
constexpr int64_t kDay = 86'400;

// Each test gets a set-up shop and plants its own rows in it. Items, sales and returns go in by
// plain SQL, while receipts, counts and write-offs go through the stock commands being tested, so
// a test controls the starting rows and checks what the commands make of them.
class StockTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    set_up_shop();
    shop_id = text("SELECT id FROM shops");
  }

  // Runs one or more statements under the shared lock, which is released on return so that a
  // command called next can take it. A failed ASSERT here ends only this helper: the test carries
  // on and shows the failing SQL in its output.
  void exec(const std::string& sql) {
    auto g = shared->lock();
    auto s = g.conn().exec(sql);
    ASSERT_TRUE(s) << s.error().debug() << "\n" << sql;
  }

  // Gives the first value of a query that is expected to find one. A failed query and a missing
  // value both record a failure and return an empty string, because an ASSERT can't be used in a
  // function that returns a value.
  std::string text(const std::string& sql) {
    auto g = shared->lock();
    auto v = g.conn().query_text(sql);
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? **v : "";
  }

  // Items belong to the catalogue's commands; here they are rows with their stock batch.
  std::string add_item(const std::string& name, int64_t cost_price = 0, int64_t reorder_level = 0,
                       std::optional<int64_t> pack_size = std::nullopt) {
    struct {
      const std::string& name;
      int64_t cost_price;
      int64_t reorder_level;
      std::optional<int64_t> pack_size;
    } it{name, cost_price, reorder_level, pack_size};
    // Ids count up within a test: item-1, item-2 and so on. The item's batch is named "stock-"
    // plus that id, and `sell` builds the same name for its batch_id, so the two must change
    // together.
    std::string id = "item-" + std::to_string(++items_);
    std::string pack = it.pack_size ? std::to_string(*it.pack_size) : "NULL";
    // The pack unit is set only along with a pack size, otherwise both are NULL. The batch gets no
    // number, expiry or cost price, and no movement is written, so a new item has nothing on hand.
    exec("INSERT INTO items (id, shop_id, name, base_unit, pack_unit, pack_size, cost_price, "
         "sell_price, reorder_level, created_at, updated_at) VALUES ('" +
         id + "', '" + shop_id + "', '" + it.name + "', 'piece', " +
         (it.pack_size ? "'box'" : "NULL") + ", " + pack + ", " + std::to_string(it.cost_price) +
         ", 500, " + std::to_string(it.reorder_level) +
         ", '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');"
         "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, updated_at) VALUES "
         "('stock-" +
         id + "', '" + shop_id + "', '" + id +
         "', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', "
         "'2026-01-01T00:00:00.000Z')");
    return id;
  }

  void pharmacy_mode() { exec("UPDATE shops SET pharmacy_mode = 1"); }

  // Counts from the day the test clock shows now, so the same argument names another date after an
  // advance. A batch dated `date_in(1)` is `date_in(-1)` once the clock has moved two days.
  std::string date_in(int64_t days) {
    return core::format_date_text(*core::day_number(clock->today_iso()) + days);
  }

  // Unit costs are held in hundredths of the unit that amounts use: 16'667 for each of 3 pieces
  // makes 50'001, an amount of 500 after dividing by 100. Tests start from this receipt and add
  // batch, supplier or note as they need.
  Receive owner_receipt(const std::string& item, int64_t qty, int64_t unit_cost) {
    Receive r;
    r.item_id = item;
    r.qty = qty;
    r.unit_cost = unit_cost;
    return r;
  }

  // A cashier signed in on a second App, with cashiers allowed to receive.
  std::unique_ptr<App> cashier_app() {
    // Without this setting the tests would not be exercising a cashier who may receive. The owner
    // stays signed in on `app`, so both roles can act on the same database in turn.
    exec("UPDATE shops SET cashier_can_receive = 1");
    std::string id = add("Musa", Role::Cashier, "1357");
    auto a = phone();
    auto s = sign_in(*a, id, "1357");
    EXPECT_TRUE(s) << (s ? "" : s.error().debug());
    return a;
  }

  // A sale line of `qty` of the item on a business date, straight into the selling tables.
  std::string sell(const std::string& item, int64_t qty, const std::string& date,
                   bool voided = false) {
    // The counter is shared with `give_back`, so ids stay unique but sale numbers may skip. No
    // stock movement is written: selling 60 here leaves the quantity on hand as it was, which the
    // reorder test's figures depend on.
    std::string n = std::to_string(++sales_);
    // Fills four columns in one piece: status, voided_at, voided_by and void_reason. Their order
    // must match the column list of the INSERT below.
    std::string void_cols = voided ? "'voided', '2027-01-01T00:00:00.000Z', '" + owner_id + "', 'x'"
                                   : "'completed', NULL, NULL, NULL";
    exec("INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, "
         "subtotal, total, status, voided_at, voided_by, void_reason, created_at, updated_at) "
         "VALUES ('sale-" +
         n + "', '" + shop_id + "', 'A-" + n + "', '" + owner_id + "', 'dev', '" + date +
         "', 0, 0, " + void_cols +
         ", '2027-01-01T00:00:00.000Z', '2027-01-01T00:00:00.000Z');"
         "INSERT INTO sale_items (id, shop_id, sale_id, item_id, batch_id, name, qty, unit_price, "
         "unit_cost, line_total, created_at, updated_at) VALUES ('line-" +
         n + "', '" + shop_id + "', 'sale-" + n + "', '" + item + "', 'stock-" + item + "', 'x', " +
         std::to_string(qty) +
         ", 0, 0, 0, '2027-01-01T00:00:00.000Z', '2027-01-01T00:00:00.000Z')");
    // The line's id is handed back because `give_back` finds the sale through it.
    return "line-" + n;
  }

  // The return takes its shop, sale and timestamps from the sale line, so `line` must be an id
  // that `sell` returned; with an unknown id the SELECT yields no row and no return is made. The
  // line is marked as not restocked, and no movement is written.
  void give_back(const std::string& line, const std::string& item, int64_t qty,
                 const std::string& date) {
    std::string n = std::to_string(++sales_);
    exec("INSERT INTO sale_returns (id, shop_id, sale_id, business_date, amount, method, reason, "
         "user_id, device_id, created_at, updated_at) SELECT 'ret-" +
         n + "', shop_id, sale_id, '" + date + "', 0, 'cash', 'r', '" + owner_id +
         "', 'dev', created_at, updated_at FROM "
         "sale_items WHERE id = '" +
         line +
         "';"
         "INSERT INTO sale_return_items (id, shop_id, return_id, sale_item_id, item_id, qty, "
         "unit_price, unit_cost, line_total, restocked, created_at, updated_at) VALUES ('ri-" +
         n + "', '" + shop_id + "', 'ret-" + n + "', '" + line + "', '" + item + "', " +
         std::to_string(qty) +
         ", 0, 0, 0, 0, '2027-01-01T00:00:00.000Z', "
         "'2027-01-01T00:00:00.000Z')");
  }

  // Taken before and after a refused command to show that it left the ledger alone.
  int64_t movements() { return count("SELECT COUNT(*) FROM stock_movements"); }

  std::string shop_id;
  int items_ = 0;
  int sales_ = 0;
};

// Compares the whole message as well as the code, since many different refusals share the code
// "invalid" and the code alone would not tell which check answered.
void expect_invalid(const core::AppError& e, const std::string& text) {
  EXPECT_EQ(e.code(), "invalid");
  EXPECT_EQ(e.message(), text);
}

// Works on plain lists of lots, without a database. The average is a running one: the order of the
// lots matters, not just their sums.
TEST(StockLedger, AverageCostMovesOnReceiptsAndVoidsAndRestartsAfterZero) {
  using enum MovementType;
  // In "a sale between", 5 pieces remain at 100 and 10 arrive at 200: 2500 / 15 is 166.67, rounded
  // to 167. After running below zero the old cost is dropped, so the next receipt's 300 stands
  // alone. The count's own 999 is ignored: 14 at 100 and 14 at 200 give 150. The void starts again
  // from zero at 100, and 5 more at 300 bring it to 200.
  struct Case {
    const char* what;
    std::vector<CostLot> lots;
    int64_t average;
  } cases[] = {
      {"two receipts", {{10, 100, Receive}, {10, 200, Receive}}, 150},
      {"a sale between", {{10, 100, Receive}, {-5, 0, Sale}, {10, 200, Receive}}, 167},
      {"after running below zero", {{10, 100, Receive}, {-12, 0, Sale}, {10, 300, Receive}}, 300},
      {"a count adds at the average",
       {{10, 100, Receive}, {4, 999, Adjust}, {14, 200, Receive}},
       150},
      {"a void moves it",
       {{10, 100, Receive}, {-10, 0, Sale}, {5, 100, Void}, {5, 300, Receive}},
       200},
      {"nothing qualifies", {{-3, 50, Sale}}, 0},
  };
  for (const auto& c : cases) {
    auto avg = ledger_average_cost(c.lots);
    ASSERT_TRUE(avg) << c.what;
    EXPECT_EQ(*avg, c.average) << c.what;
  }
  // INT64_MAX and one more piece can't be added in 64 bits. The total must come back as a failure,
  // not as a wrapped number.
  std::vector<CostLot> huge{{INT64_MAX, 1, Receive}, {1, 1, Receive}};
  EXPECT_FALSE(ledger_total(huge));
}

// A delivery can be priced by its total. The supplier's bill then keeps that total, while the
// ledger and the item's cost price hold a rounded cost for one piece.
TEST_F(StockTest, OwnerReceiptByTotalKeepsTheBillExactAndPaysTheSupplier) {
  std::string item = add_item("Soap", 100);
  exec("INSERT INTO suppliers (id, shop_id, name, created_at, updated_at) VALUES ('sup', '" +
       shop_id + "', 'Bai Traders', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
  Receive r;
  r.item_id = item;
  r.qty = 3;
  // 1000 for 3 pieces is 100'000 / 3 in hundredths, so 33'333 is stored as the unit cost with the
  // remainder dropped by rounding. The bill is checked separately to still say 1000.
  r.total_cost = 1000;
  r.note = "  inv 42  ";
  r.supplier_id = "sup";
  // Saying how it was paid adds a payment entry for the same amount beside the bill, with the
  // quantity and item name as its note.
  r.paid = "cash";
  auto on_hand = receive_stock(*app, r);
  ASSERT_TRUE(on_hand) << on_hand.error().debug();
  EXPECT_EQ(*on_hand, 3);
  EXPECT_EQ(count("SELECT unit_cost FROM stock_movements"), 33'333);
  // The note was sent with blanks around it and is stored without them. "entered" marks a cost
  // that the owner gave, as opposed to one filled in from the item.
  EXPECT_EQ(text("SELECT note || '|' || cost_source FROM stock_movements"), "inv 42|entered");
  EXPECT_EQ(count("SELECT cost_price FROM items WHERE id = '" + item + "'"), 33'333);
  EXPECT_EQ(count("SELECT amount FROM supplier_entries WHERE kind = 'bill'"), 1000);
  EXPECT_EQ(text("SELECT method || ' ' || amount || ' ' || note FROM supplier_entries WHERE kind "
                 "= 'payment'"),
            "cash 1000 3 x Soap");
  EXPECT_EQ(last_detail("stock.receive"),
            R"({"item":"Soap","paid":"cash","qty":3,"supplier":"Bai Traders",)"
            R"("supplier_bill":1000,"unit_cost":33333})");

  // Sent as a unit cost instead, the bill is unit cost x quantity.
  Receive by_unit = owner_receipt(item, 200, 1);
  by_unit.supplier_id = "sup";
  ASSERT_TRUE(receive_stock(*app, by_unit));
  // 200 pieces at 1 hundredth each come to 2. The newest row is the bill because this receipt
  // names no way of payment.
  EXPECT_EQ(count("SELECT amount FROM supplier_entries ORDER BY rowid DESC LIMIT 1"), 2);
}

// Covers the refusals one by one and then checks at the end that none of them left a trace in the
// ledger, the supplier's account or the audit log.
TEST_F(StockTest, ReceiptChecksRefuseAndWriteNothing) {
  std::string item = add_item("Rice");
  exec("INSERT INTO suppliers (id, shop_id, name, created_at, updated_at) VALUES ('sup', '" +
       shop_id + "', 'S', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
  // Starts from a receipt that has nothing wrong with it and changes just what the case needs, so
  // the message can be traced to that change.
  auto with = [&](auto change) {
    Receive r = owner_receipt(item, 5, 100);
    change(r);
    return r;
  };
  // The limits are tried one step beyond: 10'000'001 pieces and a note of 201 characters. The last
  // case uses exactly 10'000'000 pieces, which the quantity check must let through for the amount
  // check to answer.
  struct Case {
    Receive input;
    const char* message;
  } cases[] = {
      {with([](Receive& r) { r.qty = 0; }), "enter how many arrived"},
      {with([](Receive& r) { r.qty = 10'000'001; }), "that quantity is too large"},
      {with([](Receive& r) { r.note = std::string(201, 'n'); }),
       "the note is too long (200 characters at most)"},
      {with([](Receive& r) {
         // The way of payment is matched with its case: "cash" is accepted in the test above,
         // "Cash" is not.
         r.supplier_id = "sup";
         r.paid = "Cash";
       }),
       "say how the supplier was paid"},
      {with([](Receive& r) { r.unit_cost = std::nullopt; }), "enter what this delivery cost"},
      {with([](Receive& r) {
         // The unit cost has to be cleared first, so that the negative total is the one cost the
         // receipt carries.
         r.unit_cost = std::nullopt;
         r.total_cost = -1;
       }),
       "enter what this delivery cost"},
      // Costs have no bound of their own: the sums they make are checked.
      {with([](Receive& r) {
         // With one piece the unit cost would be the total times 100, which doesn't fit in 64 bits
         // for INT64_MAX.
         r.unit_cost = std::nullopt;
         r.qty = 1;
         r.total_cost = INT64_MAX;
       }),
       "that amount is too large"},
      {with([](Receive& r) {
         // Here the unit cost itself fits, but the bill for the supplier is unit cost times
         // quantity, far beyond 64 bits even after dividing by 100.
         r.unit_cost = INT64_MAX;
         r.qty = 10'000'000;
         r.supplier_id = "sup";
       }),
       "that amount is too large"},
  };
  for (const auto& c : cases) {
    auto r = receive_stock(*app, c.input);
    ASSERT_FALSE(r) << c.message;
    expect_invalid(r.error(), c.message);
  }
  Receive elsewhere = owner_receipt("no-such-item", 1, 1);
  EXPECT_EQ(receive_stock(*app, elsewhere).error().code(), "not_found");
  // Checked once after all the refusals, so a row written by any one of them would show up here.
  EXPECT_EQ(movements(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_entries"), 0);
  EXPECT_EQ(audit_count("stock.receive"), 0);
}

// A cashier's receipt counts as stock at once but takes its cost from the item's cost price. It
// then shows up in the owner's overview until the owner confirms or corrects that cost, which can
// be done one time.
TEST_F(StockTest, CashierReceiptWaitsForTheOwnersReviewOnce) {
  std::string item = add_item("Milk", 1200);
  auto cashier = cashier_app();
  Receive r = owner_receipt(item, 10, 99'999);  // a cashier's cost is never taken
  // `value_or(-1)` turns an error into a number that no quantity expected here can equal, so one
  // assertion covers both the success and the figure.
  ASSERT_EQ(receive_stock(*cashier, r).value_or(-1), 10);
  EXPECT_EQ(text("SELECT cost_source FROM stock_movements"), "last_cost");
  EXPECT_EQ(count("SELECT unit_cost FROM stock_movements"), 1200);
  // The cashier's audit entry carries no unit cost, unlike the owner's entry in the test above.
  EXPECT_EQ(last_detail("stock.receive"), R"({"item":"Milk","qty":10})");
  // No supplier "sup" exists in this test. The answer must come from the cashier's role, before
  // the supplier is looked up.
  Receive with_supplier = r;
  with_supplier.supplier_id = "sup";
  expect_invalid(receive_stock(*cashier, with_supplier).error(),
                 "only the owner records what a supplier is owed");

  // The cashier sees no reviews and no values.
  auto theirs = stock_overview(*cashier);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->reviews.empty());
  EXPECT_FALSE(theirs->total_value);
  // "x" is no movement's id, yet the answer is "forbidden" and not "not found": the role is
  // checked first.
  EXPECT_EQ(review_receipt(*cashier, "x", 1).error().code(), "forbidden");

  auto mine = stock_overview(*app);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->reviews.size(), 1u);
  const PendingReview& p = mine->reviews[0];
  EXPECT_EQ(p.item_name, "Milk");
  EXPECT_EQ(p.qty, 10);
  EXPECT_EQ(p.unit_cost, 1200);
  EXPECT_EQ(p.who, "Musa");
  EXPECT_EQ(mine->total_value, 120);  // 10 x Le 0.12

  // A refused review must not use up the one review the receipt gets, which the successful call on
  // the next line shows.
  expect_invalid(review_receipt(*app, p.movement_id, -1).error(), "the cost cannot be negative");
  ASSERT_TRUE(review_receipt(*app, p.movement_id, 1500));
  expect_invalid(review_receipt(*app, p.movement_id, 1500).error(),
                 "that receipt has already been reviewed");
  // The review also moves the item's cost price to 1500, so the next cashier's receipt would start
  // from the corrected cost.
  EXPECT_EQ(count("SELECT cost_price FROM items"), 1500);
  EXPECT_EQ(last_detail("stock.review"), R"({"item":"Milk","unit_cost":1500})");
  auto after = stock_overview(*app);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->reviews.empty());
  EXPECT_EQ(after->total_value, 150);  // the reviewed cost values the stock
  {
    // The block ends the lock's hold before `receive_stock` is called below. The history shows the
    // reviewed 1500 in place of the 1200 the receipt was first recorded at.
    auto g = shared->lock();
    auto history = item_movement_history(g.conn(), item);
    ASSERT_TRUE(history);
    EXPECT_EQ((*history)[0].unit_cost, 1500);
    EXPECT_TRUE((*history)[0].reviewed);
  }

  // An owner's own receipt was never waiting.
  ASSERT_TRUE(receive_stock(*app, owner_receipt(item, 1, 10)));
  // The cost source singles out the owner's receipt: the cashier's movement was recorded as
  // "last_cost".
  std::string own = text("SELECT id FROM stock_movements WHERE cost_source = 'entered'");
  expect_invalid(review_receipt(*app, own, 5).error(), "that receipt has already been reviewed");
}

// A count states what is on the shelf and a take-out states what leaves it. Both end as one
// movement holding the signed difference, priced at the item's cost, and both return the new
// quantity on hand.
TEST_F(StockTest, CountsAndTakeOutsWriteOneMovementOfTheDifference) {
  std::string item = add_item("Bread");
  ASSERT_TRUE(receive_stock(*app, owner_receipt(item, 5, 2000)));
  // The last field is the batch, left empty because this shop is not in pharmacy mode.
  auto count_of = [&](int64_t counted) {
    return adjust_stock(*app, Adjust(AdjustCount{item, counted, std::nullopt, std::nullopt}));
  };
  auto take = [&](int64_t qty, AdjustReason reason) {
    return adjust_stock(*app, Adjust(AdjustRemove{item, qty, reason, std::nullopt, std::nullopt}));
  };
  // A count that agrees with the records still writes a movement, with quantity 0, so the ledger
  // shows that the count took place.
  ASSERT_EQ(count_of(5).value_or(-1), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE qty = 0 AND reason = "
                  "'count_correction'"),
            1);
  EXPECT_EQ(last_detail("stock.count"),
            R"({"batch_no":null,"counted":5,"difference":0,"item":"Bread","records":5})");
  ASSERT_EQ(take(1, AdjustReason::Damaged).value_or(-1), 4);
  EXPECT_EQ(count("SELECT unit_cost FROM stock_movements WHERE reason = 'damaged'"), 2000);
  EXPECT_EQ(last_detail("stock.adjust"),
            R"({"batch_no":null,"item":"Bread","qty":-1,"reason":"damaged"})");

  // Five refusals would each have a reason of their own; the unchanged movement count shows that
  // the ones below stop before writing, including the take-out of 5 when only 4 are recorded.
  int64_t before = movements();
  expect_invalid(take(5, AdjustReason::Theft).error(),
                 "only 4 on the shelf by the records: count the item instead, so the records "
                 "match the shelf");
  expect_invalid(take(0, AdjustReason::Theft).error(), "enter how many to take out");
  expect_invalid(take(1, AdjustReason::CountCorrection).error(),
                 "use Count for a count correction");
  expect_invalid(count_of(-1).error(), "a count can't be below zero");
  EXPECT_EQ(movements(), before);

  // An oversold item counted up, and a count whose difference leaves 64 bits.
  ASSERT_EQ(take(4, AdjustReason::Expired).value_or(-1), 0);
  // The take-out just before emptied the shelf, so this count finds 2 where the records say 0 and
  // adds them.
  ASSERT_EQ(count_of(2).value_or(-1), 2);
  // Plants a sale of 2^62 pieces, copying the remaining ids from an existing movement. The records
  // then stand at 2 - 2^62, so counting INT64_MAX would need a difference of about 1.5 x 2^63,
  // which 64 bits can't hold.
  exec("INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, user_id, "
       "device_id, created_at, updated_at) SELECT 'big', shop_id, item_id, batch_id, 'sale', "
       "-4611686018427387904, user_id, device_id, created_at, updated_at FROM stock_movements "
       "LIMIT 1");
  // Taken again because the planted sale and the movements made above have raised the number since
  // the first reading.
  before = movements();
  expect_invalid(count_of(INT64_MAX).error(), "that quantity is too large");
  EXPECT_EQ(movements(), before);
}

// In pharmacy mode stock is held by batch, so a receipt needs a batch number and an expiry date,
// and a count has to say which batch it is for.
TEST_F(StockTest, PharmacyCountsNameTheirBatch) {
  pharmacy_mode();
  std::string item = add_item("Amoxil");
  Receive r = owner_receipt(item, 12, 16'667);
  // The blanks are trimmed on receipt: the query below finds the batch as plain "B-1".
  r.batch_no = "  B-1  ";
  r.expiry_date = date_in(200);
  ASSERT_TRUE(receive_stock(*app, r));
  std::string batch = text("SELECT id FROM batches WHERE batch_no = 'B-1'");

  auto unnamed = adjust_stock(*app, Adjust(AdjustCount{item, 3, std::nullopt, std::nullopt}));
  expect_invalid(unnamed.error(), "this item has batches: choose which batch");
  // 12 are recorded in the batch and 10 counted, so the movement is -2. It is priced at the 16'667
  // the batch was received at.
  auto named = adjust_stock(*app, Adjust(AdjustCount{item, 10, std::nullopt, batch}));
  ASSERT_EQ(named.value_or(-1), 10);
  EXPECT_EQ(last_detail("stock.count"),
            R"({"batch_no":"B-1","counted":10,"difference":-2,"item":"Amoxil","records":12})");
  EXPECT_EQ(count("SELECT unit_cost FROM stock_movements WHERE type = 'adjust'"), 16'667);
  // The batch exists but belongs to Amoxil. Paired with another item it is treated as not found,
  // so a count can't book one item's batch to another.
  auto other = adjust_stock(*app, Adjust(AdjustCount{add_item("X"), 1, std::nullopt, batch}));
  EXPECT_EQ(other.error().message(), "batch not found");

  // 41 characters is refused as too long, and "2026-02-30" has the form of a date but names no
  // day. Yesterday is refused as expired; a batch that expires today is still accepted, as the
  // next test shows.
  struct Case {
    std::optional<std::string> batch_no;
    std::optional<std::string> expiry;
    const char* message;
  } cases[] = {
      {std::nullopt, date_in(10), "enter the batch number from the box"},
      {std::string(41, 'b'), date_in(10), "the batch number is too long"},
      {"B", "2026-02-30", "enter the expiry date from the box"},
      {"B", date_in(-1), "this batch has already expired: it can't be received for sale"},
  };
  for (const auto& c : cases) {
    Receive bad = owner_receipt(item, 1, 1);
    bad.batch_no = c.batch_no;
    bad.expiry_date = c.expiry;
    expect_invalid(receive_stock(*app, bad).error(), c.message);
  }
}

// Fixes the edges of both day counts: a batch is listed from 90 days ahead, and it counts as
// expired from the day after its expiry date, not on the date itself.
TEST_F(StockTest, ExpiryReportListsTheAlertWindowAndWriteOffWaitsForTheDayAfter) {
  pharmacy_mode();
  std::string item = add_item("Paracetamol");
  // The ASSERT inside ends only this lambda; the batch number in its message tells which receipt
  // failed.
  auto receive_batch = [&](const std::string& no, int64_t days, int64_t qty) {
    Receive r = owner_receipt(item, qty, 16'667);
    r.batch_no = no;
    r.expiry_date = date_in(days);
    ASSERT_TRUE(receive_stock(*app, r)) << no;
  };
  // One batch on the last day inside the window, one a day beyond it, and one expiring today. They
  // are received in an order other than the report's, so the soonest-first order is shown to come
  // from the report.
  receive_batch("in-90", 90, 3);
  receive_batch("in-91", 91, 3);
  receive_batch("today", 0, 12);
  // A removed item's batch is left out instead of failing the whole report.
  std::string gone = add_item("Gone");
  Receive g = owner_receipt(gone, 1, 1);
  g.batch_no = "G";
  g.expiry_date = date_in(5);
  ASSERT_TRUE(receive_stock(*app, g));
  // The item is removed after its batch was received, leaving stock on hand under an item that is
  // no longer live.
  exec("UPDATE items SET deleted_at = '2027-01-01T00:00:00.000Z' WHERE id = '" + gone + "'");

  auto report = expiry_report(*app);
  ASSERT_TRUE(report) << report.error().debug();
  EXPECT_EQ(report->alert_days, 90u);
  ASSERT_EQ(report->batches.size(), 2u);
  EXPECT_EQ(report->batches[0].batch_no, "today");
  EXPECT_EQ(report->batches[0].days_left, 0);
  EXPECT_EQ(report->batches[1].batch_no, "in-90");
  EXPECT_EQ(report->batches[1].days_left, 90);
  EXPECT_EQ(report->batches[1].state, ExpiryState::Expiring);
  EXPECT_EQ(report->batches[1].value, 500);  // 3 x 16,667 / 100
  EXPECT_EQ(report->expiring_count, 2u);
  // The batch expiring today still counts among the 2 expiring ones, so nothing is valued as
  // expired yet.
  EXPECT_EQ(report->expired_value, 0);

  std::string today_batch = text("SELECT id FROM batches WHERE batch_no = 'today'");
  // Zero days left is not expired yet. The same batch is accepted below once the clock has moved
  // one day.
  expect_invalid(write_off_batch(*app, today_batch, std::nullopt).error(),
                 "this batch hasn't expired: use Take out for damaged stock");
  clock->advance(kDay);
  ASSERT_TRUE(sign_in(*app, owner_id, "1234"));  // the night's idle lock
  // A note of blanks alone is stored as NULL, as the second count below checks. The returned 12 is
  // the quantity written off, while the movement holds -12.
  auto written = write_off_batch(*app, today_batch, std::string("   "));
  ASSERT_EQ(written.value_or(-1), 12);
  EXPECT_EQ(count("SELECT qty FROM stock_movements WHERE reason = 'expired'"), -12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE reason = 'expired' AND note IS "
                  "NULL"),
            1);
  // The first write-off left the batch at 0, so a second one has nothing to take out and must not
  // write another movement.
  expect_invalid(write_off_batch(*app, today_batch, std::nullopt).error(),
                 "nothing of this batch is left to write off");

  // The day after, the 91-day batch has come into the window; a cashier sees no values.
  auto cashier = cashier_app();
  auto theirs = expiry_report(*cashier);
  ASSERT_TRUE(theirs);
  // The written-off batch has dropped out because nothing of it is left. What remains is the batch
  // now 89 days off and the one now 90 days off.
  ASSERT_EQ(theirs->batches.size(), 2u);
  EXPECT_EQ(theirs->batches[1].batch_no, "in-91");
  EXPECT_FALSE(theirs->batches[0].value);
  EXPECT_FALSE(theirs->expiring_value);
  EXPECT_EQ(write_off_batch(*cashier, today_batch, std::nullopt).error().code(), "forbidden");
}

// The report as the shop's whole replay made it: every item's movements, every batch and every
// item read, then only the alert window kept. What the report reads now must give the same.
ExpiryReport whole_shop_report(AppShared& shared, const std::string& shop_id,
                               const std::string& today, bool owner) {
  // Held for the whole function, so movements, batches and items are read from the same state of
  // the database.
  auto g = shared.lock();
  db::Conn& conn = g.conn();
  auto alert = conn.query_text("SELECT CAST(expiry_alert_days AS TEXT) FROM shops");
  EXPECT_TRUE(alert && *alert);
  const int64_t days = std::stoll(**alert);
  auto costs = replay_stock_movements(conn, shop_id);
  auto batches = batch_balances(conn, shop_id);
  auto items = load_items(conn, shop_id);
  EXPECT_TRUE(costs && batches && items);
  // The map points into `items`, which therefore has to stay alive and unchanged until the loop
  // below is done.
  std::unordered_map<std::string, const Item*> live;
  for (const Item& i : *items) live.emplace(i.id, &i);
  ExpiryReport report;
  report.alert_days = static_cast<uint32_t>(days);
  for (const auto& [item_id, list] : *batches) {
    auto found = live.find(item_id);
    // A batch whose item isn't among the loaded ones is passed over, which is how removed items
    // stay out of the expected report.
    if (found == live.end()) continue;
    // Stays 0 for an item that has batches but no movements. If the ledger's sums overflowed,
    // `value()` would stop the test here instead of giving a wrong average.
    int64_t average = 0;
    if (auto lots = costs->find(item_id); lots != costs->end())
      average = ledger_average_cost(lots->second).value();
    for (const BatchStock& b : list) {
      // Batches without an expiry date have no place in the report, and neither do those that are
      // empty or oversold.
      if (!b.expiry_date || b.qty <= 0) continue;
      // The result is the days from today to the expiry, negative once it has passed, or empty
      // when the text names no real day. There is no lower bound: a batch that expired long ago
      // stays listed while some of it is left.
      auto d = core::days_between(*b.expiry_date, today);
      if (!d || *d > days) continue;
      ExpiryBatch e{b.id,
                    item_id,
                    found->second->name,
                    found->second->base_unit,
                    b.batch_no,
                    *b.expiry_date,
                    *d,
                    *d < 0 ? ExpiryState::Expired : ExpiryState::Expiring,
                    b.qty,
                    std::nullopt};
      // The batch's own cost price comes first and the item's average stands in when it has none.
      // The product is taken in 128 bits and then divided by 100 with rounding: 3 x 16'667 gives
      // 500. For a cashier the value stays empty.
      if (owner)
        e.value =
            core::div_round(static_cast<__int128>(b.qty) * b.cost_price.value_or(average), 100);
      report.batches.push_back(std::move(e));
    }
  }
  // Dates are compared as text, so the spelling "2027-1-005" sorts after "2027-09-30" and before
  // "2027-10-01" although it means 5 January. Names compare by byte, capitals before small
  // letters. Batches equal in both keep the order in which the loop met them.
  std::stable_sort(report.batches.begin(), report.batches.end(),
                   [](const ExpiryBatch& a, const ExpiryBatch& b) {
                     if (a.expiry_date != b.expiry_date) return a.expiry_date < b.expiry_date;
                     return a.item_name < b.item_name;
                   });
  // The sums are gathered for either role, but a cashier's batches add 0 and the totals are then
  // left empty, which is different from a total of 0.
  int64_t expired = 0, expiring = 0;
  for (const auto& b : report.batches) {
    const bool gone = b.state == ExpiryState::Expired;
    (gone ? report.expired_count : report.expiring_count) += 1;
    (gone ? expired : expiring) += b.value.value_or(0);
  }
  if (owner) {
    report.expired_value = expired;
    report.expiring_value = expiring;
  }
  return report;
}

// Two reports are compared as text, one line for each batch, so a failure shows the row that
// differs. A missing value is written as -1 to keep it apart from a real 0.
std::string shown(const ExpiryReport& r) {
  std::string out =
      fmt::format("alert {} expired {} {} expiring {} {}\n", r.alert_days, r.expired_count,
                  r.expired_value.value_or(-1), r.expiring_count, r.expiring_value.value_or(-1));
  for (const auto& b : r.batches)
    out += fmt::format("{} {} {} {} {} {} {} {} {} {}\n", b.batch_id, b.item_id, b.item_name,
                       b.base_unit, b.batch_no.value_or("-"), b.expiry_date, b.days_left,
                       static_cast<int>(b.state), b.on_hand, b.value.value_or(-1));
  return out;
}

// Random shops: items live and removed, batches with and without an expiry or a cost price,
// dated in and around the window (and in a spelling of a date that still reads as one, and a day
// that does not exist), their ledgers of receipts, sales, voids and adjustments with reviewed and
// removed rows; the report equals the whole replay's for the owner and a cashier at each alert
// setting.
TEST_F(StockTest, ExpiryReportEqualsTheWholeShopReplayOnRandomShops) {
  pharmacy_mode();
  // Made once, ahead of the loop, so that the same signed-in cashier reads the report for all the
  // seeds.
  auto cashier = cashier_app();
  // Few names for many items, so equal names come up often and the order between them is tested;
  // "amoxil" beside "Amoxil" tests that capitals matter.
  const std::string names[] = {"Amoxil", "Brufen", "Cipro", "amoxil", "Dettol"};
  // These run on across the seeds because nothing is deleted in between: each seed adds 30 items
  // to the same shop, and restarting the numbers would repeat ids.
  int batch_n = 0, move_n = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    // A fixed seed repeats the same shop on the same build. Another standard library may draw
    // other numbers, which does no harm, as both reports read whatever rows were made.
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::string sql;
    for (int i = 0; i < 30; ++i) {
      // The item is inserted at once while the rows that refer to it are gathered in `sql` and run
      // later, so the item is there first.
      std::string item = add_item(names[pick(0, 4)], pick(0, 3) * 1'000);
      if (pick(0, 9) == 0)
        sql +=
            "UPDATE items SET deleted_at = '2027-01-01T00:00:00.000Z' WHERE id = '" + item + "';";
      for (int k = pick(0, 4); k > 0; --k) {
        const std::string batch = fmt::format("b-{:05}", ++batch_n);
        std::string expiry = "NULL";
        // One batch in ten has no expiry, one has the odd spelling, one has the day that doesn't
        // exist, and the other seven have a date between 40 days past and 400 days ahead, beyond
        // the widest alert setting of 365.
        switch (pick(0, 9)) {
        case 0:
          break;
        case 1:
          expiry = "'2027-1-005'";
          break;  // reads as 5 January 2027
        case 2:
          expiry = "'2026-02-30'";
          break;  // no such day
        default:
          expiry = "'" + date_in(pick(-40, 400)) + "'";
        }
        // About half the batches have no cost price, so both ways of valuing a batch come up: by
        // its own cost and by the item's average.
        const std::string cost = pick(0, 1) ? "NULL" : std::to_string(pick(0, 90'000));
        sql += fmt::format(
            "INSERT INTO batches (id, shop_id, item_id, batch_no, expiry_date, cost_price, "
            "received_at, created_at, updated_at, deleted_at) VALUES ('{0}', '{1}', '{2}', "
            "'{0}', {3}, {4}, '2026-03-{5:02}T08:00:00.000Z', '2026-03-01T00:00:00.000Z', "
            "'2026-03-01T00:00:00.000Z', {6});",
            batch, shop_id, item, expiry, cost, pick(1, 28),
            pick(0, 14) == 0 ? "'2026-04-01T00:00:00.000Z'" : "NULL");
        for (int m = pick(0, 6); m > 0; --m) {
          // One draw sets both type and sign: 0 to 3 is a receipt of 1 to 40, 4 to 6 a sale of up
          // to 30, 7 a void that brings 1 to 40 back, and 8 or 9 an adjustment between -20 and 20.
          // Sales aren't limited to what is in stock, so batches may run below zero.
          const int kind = pick(0, 9);
          const char* type = kind < 4   ? "receive"
                             : kind < 7 ? "sale"
                             : kind < 8 ? "void"
                                        : "adjust";
          const int qty = kind < 4 || kind == 7 ? pick(1, 40)
                          : kind < 7            ? -pick(1, 30)
                                                : pick(-20, 20);
          const std::string id = fmt::format("m-{:06}", ++move_n);
          sql += fmt::format(
              "INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
              "reason, user_id, device_id, created_at, updated_at, deleted_at) VALUES ('{}', "
              "'{}', '{}', '{}', '{}', {}, {}, {}, '{}', 'dev', '2026-05-{:02}T10:00:00.000Z', "
              "'2026-05-01T00:00:00.000Z', {});",
              id, shop_id, item, batch, type, qty, pick(0, 80'000),
              kind >= 8 ? (qty == 0 ? "'count_correction'" : "'damaged'") : "NULL", owner_id,
              pick(1, 20), pick(0, 19) == 0 ? "'2026-06-01T00:00:00.000Z'" : "NULL");
          // About one receipt in five gets a review with a cost of its own, which the report has
          // to use in the average in place of the movement's cost.
          if (kind < 4 && pick(0, 4) == 0)
            sql += fmt::format(
                "INSERT INTO cost_reviews (id, shop_id, movement_id, unit_cost, user_id, "
                "created_at, updated_at) VALUES ('r-{0}', '{1}', '{0}', {2}, '{3}', "
                "'2026-06-01T00:00:00.000Z', '2026-06-01T00:00:00.000Z');",
                id, shop_id, pick(0, 80'000), owner_id);
        }
      }
    }
    // The gathered rows go in together, before either report is read for this seed.
    exec(sql);
    const std::string today = clock->today_iso();
    for (int alert : {7, 90, 365}) {
      exec("UPDATE shops SET expiry_alert_days = " + std::to_string(alert));
      for (App* who : {app.get(), cashier.get()}) {
        const bool owner = who == app.get();
        auto report = expiry_report(*who);
        ASSERT_TRUE(report) << report.error().debug();
        const ExpiryReport expected = whole_shop_report(*shared, shop_id, today, owner);
        EXPECT_EQ(shown(*report), shown(expected))
            << "seed " << seed << ", alert " << alert << (owner ? ", owner" : ", cashier");
        // Without this, two empty reports would agree and the test would pass having compared
        // nothing. The last seed at the widest setting is where the most batches are due to be
        // listed.
        if (seed == 6 && alert == 365 && owner) {
          EXPECT_GT(expected.expired_count, 0u);  // the cases did come up
          EXPECT_GT(expected.expiring_count, 20u);
        }
      }
    }
  }
}

// The report's reads go through indexes: the dated batches through their expiry index, each
// batch's sum and each item's ledger from an index alone, never a scan or the table's pages.
TEST_F(StockTest, ExpiryReportReadsThroughTheExpiryAndLedgerIndexes) {
  // The two queries take their parameters in different orders: shop and last date for the first,
  // item and shop for the second. The item need not exist, since a plan is made without reading
  // its rows.
  struct Case {
    std::string sql;
    std::string first, second;  // ?1 and ?2
    std::vector<std::string> steps;
  } cases[] = {
      {stock_detail::EXPIRING_BATCHES_QUERY,
       shop_id,
       date_in(90),
       {"USING INDEX batches_expiry (shop_id=?", "USING COVERING INDEX stock_movements_batch_qty"}},
      {std::string(stock_detail::SHOP_ITEM_COST_LOTS_QUERY),
       "item-1",
       shop_id,
       {"USING COVERING INDEX stock_movements_item_figures (item_id=?"}},
  };
  auto g = shared->lock();
  for (const auto& c : cases) {
    auto plan = g.conn().prepare("EXPLAIN QUERY PLAN " + c.sql);
    ASSERT_TRUE(plan) << c.sql;
    plan->bind_all(c.first, c.second);
    std::string steps;
    // An error ends the loop just as the last row does, so the check for an empty text below is
    // needed to catch a failed step. Column 3 of EXPLAIN QUERY PLAN holds the description of each
    // step.
    for (auto row = plan->step(); row.value_or(false); row = plan->step())
      steps += *db::col_text(*plan, 3) + "\n";
    ASSERT_FALSE(steps.empty()) << c.sql;
    for (const auto& step : c.steps) EXPECT_NE(steps.find(step), std::string::npos) << steps;
    // SQLite describes a walk through a whole table or index as SCAN and a lookup by key as
    // SEARCH, so the word must not appear in either plan.
    EXPECT_EQ(steps.find("SCAN"), std::string::npos) << steps;
  }
}

// The stock page's figures, made without the texts of the items not shown, and a page's copy of
// the list brought up to date by the changes since its mark: after each kind of change, both
// agree with every item read afresh, for the owner and for a cashier, in either mode.
TEST_F(StockTest, OverviewAndListChangesFollowEveryChangeAsAFreshReadShowsIt) {
  // Starting points on both sides of the low mark: 4 Rice against a level of 5, 10 Milk against a
  // level of 0, and no Soap against a level of 3.
  std::string rice = add_item("Rice", 100, 5);
  std::string milk = add_item("Milk", 200, 0);
  std::string soap = add_item("Soap", 50, 3);
  ASSERT_TRUE(receive_stock(*app, owner_receipt(rice, 4, 100)));
  ASSERT_TRUE(receive_stock(*app, owner_receipt(milk, 10, 200)));
  auto cashier = cashier_app();

  // The figures of a fresh read of every item, as the overview computed them before.
  auto fresh = [&](App& who) {
    // A view without a value adds 0, which is what happens for a cashier; the loop further down
    // therefore compares the total for the owner alone.
    auto views = list_items(who);
    EXPECT_TRUE(views) << views.error().debug();
    StockOverview o;
    int64_t total = 0;
    for (const auto& v : *views) {
      if (!v.active) continue;
      ++o.item_count;
      total += v.stock_value.value_or(0);
      if (v.low) o.low.push_back(v);
      if (v.needs_count) o.to_count.push_back(v);
    }
    o.total_value = total;
    return o;
  };
  // Whole views are compared as JSON text, so a difference in any field that is written out shows
  // up, not just in the figures.
  auto json = [](const auto& v) { return core::dump(core::write_json(v)); };
  struct Copy {
    ItemListMark mark;
    std::map<std::string, std::string> items;  // id -> view
  };
  // A page's copy: whole when the till says so, else the changes put in.
  auto follow = [&](App& who, Copy& copy, bool first) {
    // The first call has no mark to give, and the answer to that must be the whole list. Later
    // calls pass the mark kept from the call before.
    auto changes = item_list_changes(who, first ? std::nullopt : std::optional(copy.mark));
    ASSERT_TRUE(changes) << changes.error().debug();
    if (first) EXPECT_TRUE(changes->whole);
    if (changes->whole) {
      copy.items.clear();
      auto all = list_items(who);
      ASSERT_TRUE(all);
      for (const auto& v : *all) copy.items[v.id] = json(v);
    } else {
      // Changed and new items overwrite the copy by id, then the ones that have gone are taken
      // out. Anything the answer leaves out stays stale in the copy and shows in the comparison
      // below.
      for (const auto& v : changes->items) copy.items[v.id] = json(v);
      for (const auto& id : changes->gone) copy.items.erase(id);
    }
    // Moved on only after the changes are in the copy, so the next call asks for what happened
    // since this one.
    copy.mark = changes->mark;
    std::map<std::string, std::string> now;
    auto all = list_items(who);
    ASSERT_TRUE(all);
    for (const auto& v : *all) now[v.id] = json(v);
    EXPECT_EQ(copy.items, now);
  };
  Copy mine, theirs;
  follow(*app, mine, true);
  follow(*cashier, theirs, true);
  EXPECT_NE(mine.mark.terms, theirs.mark.terms);  // the owner's views show costs

  // The steps build on one another and their order matters. Rice goes from 4 to 14 and leaves the
  // low list, then the pulled sale of 9 brings it down to 5, right at its level. Milk is deleted
  // last because earlier steps still use it.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"received", [&] { ASSERT_TRUE(receive_stock(*app, owner_receipt(soap, 2, 50))); }},
      {"out of the low", [&] { ASSERT_TRUE(receive_stock(*app, owner_receipt(rice, 10, 120))); }},
      // A sale's movement as another till's sync brings it: written straight into the ledger and
      // dated before the movements already there, so the item's figures are made again.
      {"sale pulled from another till",
       [&] {
         exec("INSERT INTO stock_movements (id, shop_id, item_id, batch_id, type, qty, unit_cost, "
              "user_id, device_id, created_at, updated_at, updated_by) VALUES ('pulled-1', '" +
              shop_id + "', '" + rice + "', 'stock-" + rice + "', 'sale', -9, 0, '" + owner_id +
              "', 'other-till', '2026-01-02T00:00:00.000Z', '2026-01-02T00:00:00.000Z', 'x')");
       }},
      {"reorder level",
       [&] { exec("UPDATE items SET reorder_level = 50 WHERE id = '" + milk + "'"); }},
      {"archived", [&] { exec("UPDATE items SET active = 0 WHERE id = '" + soap + "'"); }},
      {"renamed", [&] { exec("UPDATE items SET name = 'Basmati' WHERE id = '" + rice + "'"); }},
      {"count flag",
       [&] {
         ASSERT_TRUE(shared->write([&](WriteCtx& ctx) {
           return insert_count_flag(ctx, shop_id, milk, "sold_at_zero", std::nullopt);
         }));
       }},
      {"new item", [&] { add_item("Oil", 300, 1); }},
      // In pharmacy mode an item's sellable stock and value come from its batches: an expired
      // batch leaves the item low, one expiring soon does not.
      {"pharmacy mode", [&] { pharmacy_mode(); }},
      {"expired batch",
       [&] {
         // Received with a date still ahead, because an expired batch is refused at receipt, and
         // then dated three days back by SQL.
         Receive r = owner_receipt(rice, 30, 90);
         r.batch_no = "OLD";
         r.expiry_date = date_in(1);
         ASSERT_TRUE(receive_stock(*app, r));
         exec("UPDATE batches SET expiry_date = '" + date_in(-3) + "' WHERE batch_no = 'OLD'");
       }},
      {"expiring batch",
       [&] {
         Receive r = owner_receipt(milk, 7, 210);
         r.batch_no = "SOON";
         r.expiry_date = date_in(10);
         ASSERT_TRUE(receive_stock(*app, r));
       }},
      {"deleted",
       [&] {
         exec("UPDATE items SET deleted_at = '2026-02-01T00:00:00.000Z' WHERE id = '" + milk + "'");
       }},
  };
  for (const auto& [what, change] : steps) {
    SCOPED_TRACE(what);
    // Moves the clock one second before each change, so what the commands write carries a later
    // time than the step before.
    clock->advance(1);
    change();
    for (App* who : {app.get(), cashier.get()}) {
      auto kept = stock_overview(*who);
      ASSERT_TRUE(kept) << kept.error().debug();
      auto want = fresh(*who);
      EXPECT_EQ(kept->item_count, want.item_count);
      EXPECT_EQ(json(kept->low), json(want.low));
      EXPECT_EQ(json(kept->to_count), json(want.to_count));
      if (who == app.get())
        EXPECT_EQ(kept->total_value, want.total_value);
      else
        EXPECT_FALSE(kept->total_value);
    }
    // Both copies are followed after each step, so each answer covers one change. A whole list is
    // allowed here too; what counts is that the copy ends up equal to a fresh read.
    follow(*app, mine, false);
    follow(*cashier, theirs, false);
  }
  // A mark of other terms, from beyond the till's, or from other records (another generation of
  // stamps: another database, or this one before a restore) asks for the whole list; so does one
  // without a generation, as a page older than the generation holds it. The mark itself does not.
  const std::string generation = shared->list_generation();
  ASSERT_EQ(generation.size(), 32u);
  ASSERT_TRUE(mine.mark.terms.starts_with(generation + "|")) << mine.mark.terms;
  // Begins with the "|" that separates the generation from the other terms, so a new generation
  // can be put in front of it.
  const std::string rest = mine.mark.terms.substr(generation.size());
  ItemListMark beyond = mine.mark;
  beyond.items += 1;
  ItemListMark other_records = mine.mark;
  other_records.terms = std::string(32, '0') + rest;
  ItemListMark no_generation = mine.mark;
  // Drops the separator as well, leaving just the terms that follow the generation.
  no_generation.terms = rest.substr(1);
  const std::pair<const char*, ItemListMark> odd[] = {{"other terms", theirs.mark},
                                                      {"beyond the till's", beyond},
                                                      {"other records", other_records},
                                                      {"no generation", no_generation}};
  for (const auto& [what, mark] : odd) {
    SCOPED_TRACE(what);
    auto changes = item_list_changes(*app, mark);
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->whole);
  }
  // The counterpart to the four marks above: with nothing changed since, the mark the page holds
  // gets changes and not the whole list.
  auto same = item_list_changes(*app, mine.mark);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->whole);
}

// With no sales, the suggestion comes from the reorder level alone. Loose needs 2 x 10 less the 4
// in stock, so 16. Boxed needs the same 16, which is rounded up to two boxes of 12, so 24.
TEST_F(StockTest, ReorderListSuggestsTwiceTheLevelInWholePacks) {
  std::string loose = add_item("Loose", 10, 10);
  std::string boxed = add_item("Boxed", 20, 10, 12);
  std::string plenty = add_item("Plenty", 0, 10);
  std::string archived = add_item("Archived", 0, 10);
  ASSERT_TRUE(receive_stock(*app, owner_receipt(loose, 4, 10)));
  ASSERT_TRUE(receive_stock(*app, owner_receipt(boxed, 4, 20)));
  ASSERT_TRUE(receive_stock(*app, owner_receipt(plenty, 11, 10)));
  exec("UPDATE items SET active = 0 WHERE id = '" + archived + "'");

  auto lines = reorder_list(*app);
  ASSERT_TRUE(lines) << lines.error().debug();
  // Plenty is left out with 11 in stock against a level of 10. Archived has nothing in stock but
  // is inactive, so it is missing here and from the overview's count of 3.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].name, "Boxed");  // equal sales: by name
  EXPECT_EQ((*lines)[0].suggested, 24);
  EXPECT_EQ((*lines)[0].cost_price, 20);
  EXPECT_EQ((*lines)[1].name, "Loose");
  EXPECT_EQ((*lines)[1].suggested, 16);

  auto overview = stock_overview(*app);
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->item_count, 3u);
  EXPECT_EQ(overview->low.size(), 2u);

  auto cashier = cashier_app();
  auto theirs = reorder_list(*cashier);
  ASSERT_TRUE(theirs);
  EXPECT_FALSE((*theirs)[0].cost_price);
}

// Sales set the suggestion when they ask for more than the reorder level does: stock for 14 days
// at the pace of the last 30, less what is on the shelf.
TEST_F(StockTest, ReorderListCountsThirtyDaysOfSalesLessReturnsAndPutsTheOutOfStockFirst) {
  std::string fast = add_item("Fast");
  std::string low = add_item("Low", 0, 10);
  std::string returned = add_item("Returned");
  ASSERT_TRUE(receive_stock(*app, owner_receipt(low, 5, 10)));
  std::string first = sell(fast, 45, date_in(-30));  // the window's first day counts
  // One day before the window, so none of these 100 may be counted; nor may the voided 7 below.
  sell(fast, 100, date_in(-31));
  sell(fast, 7, date_in(0), /*voided=*/true);
  // Takes 5 from the 45 sold on the window's first day, leaving the 40 expected below.
  give_back(first, fast, 5, date_in(0));
  sell(low, 60, date_in(0));
  // All 3 sold come back, leaving net sales of 0. With a level of 0 as well, the item is not
  // listed although none is in stock.
  give_back(sell(returned, 3, date_in(-1)), returned, 3, date_in(0));

  auto lines = reorder_list(*app);
  ASSERT_TRUE(lines) << lines.error().debug();
  ASSERT_EQ(lines->size(), 2u);
  const ReorderLine& out = (*lines)[0];
  EXPECT_EQ(out.name, "Fast");  // out of stock first, though Low sold more
  EXPECT_EQ(out.sold_30_days, 40);
  EXPECT_EQ(out.suggested, 19);  // 14 x 40 / 30, rounded up
  EXPECT_EQ((*lines)[1].name, "Low");
  EXPECT_EQ((*lines)[1].sold_30_days, 60);
  // 14 x 60 / 30 is 28, less 5 gives 23. Twice the level less the stock would have been only 15,
  // so the larger need is taken. The 5 are still there because `sell` writes no movement.
  EXPECT_EQ((*lines)[1].suggested, 23);  // 28 less the 5 on the shelf
}

// One item with an expired and a good batch: the view has to keep what is held apart from what may
// be sold, and value the two together.
TEST_F(StockTest, ItemViewsSplitExpiredBatchesAndAskForACountAfterAFlag) {
  pharmacy_mode();
  std::string item = add_item("Amoxil", 0, 12);
  auto batch = [&](const std::string& no, int64_t days, int64_t qty, int64_t cost) {
    Receive r = owner_receipt(item, qty, cost);
    r.batch_no = no;
    r.expiry_date = date_in(days);
    ASSERT_TRUE(receive_stock(*app, r));
  };
  // Dated a day ahead because a batch already expired can't be received; the clock then moves two
  // days, which puts it one day past its expiry.
  batch("old", 1, 5, 10'000);
  batch("new", 365, 10, 20'000);
  clock->advance(2 * kDay);
  // The two days passed count as idle time, so the owner has to sign in again before the commands
  // below.
  ASSERT_TRUE(sign_in(*app, owner_id, "1234"));
  {
    auto made = shared->write([&](WriteCtx& ctx) {
      return insert_count_flag(ctx, shop_id, item, "sold_at_zero", std::nullopt);
    });
    ASSERT_TRUE(made);
  }
  auto views = list_items(*app);
  ASSERT_TRUE(views) << views.error().debug();
  ASSERT_EQ(views->size(), 1u);
  const ItemView& v = (*views)[0];
  // 5 expired and 10 good pieces are all on hand. Against the level of 12, the 15 held would not
  // be low, but the 10 that may be sold are.
  EXPECT_EQ(v.on_hand, 15);
  EXPECT_EQ(v.sellable, 10);
  EXPECT_EQ(v.expired_qty, 5);
  EXPECT_EQ(v.next_expiry, date_in(-1));
  EXPECT_EQ(v.expiry_state, ExpiryState::Expired);
  EXPECT_TRUE(v.low);  // judged on the 10 that may be sold
  EXPECT_TRUE(v.needs_count);
  EXPECT_EQ(v.stock_value, 2500);  // 5 x Le 1 + 10 x Le 2
  // 5 x 10'000 and 10 x 20'000 make 250'000, divided by 15 pieces is 16'666.67, rounded to 16'667.
  // The expired pieces are part of both figures.
  EXPECT_EQ(v.avg_cost, 16'667);   // value over the units held
  EXPECT_EQ(core::write_json(v).begin().key(), "id");

  // Puts the count a minute after the flag, so that it is clearly the later of the two.
  clock->advance(60);
  std::string old_batch = text("SELECT id FROM batches WHERE batch_no = 'old'");
  // The count agrees with the 5 on record and changes no quantity. Counting one of the item's
  // batches is still enough to clear the request.
  ASSERT_TRUE(adjust_stock(*app, Adjust(AdjustCount{item, 5, std::nullopt, old_batch})));
  auto after = list_items(*app);
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)[0].needs_count);
}

}  // namespace
}  // namespace vantolo::app::test
