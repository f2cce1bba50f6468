// Expenses and suppliers: the checks in their order, who may do what, the day's totals, what is
// owed, the cap on payments, and which entries a closed day still lets be cancelled.
#include "app/money/money_out.hpp"

#include <algorithm>

#include "app/business_date.hpp"
#include "app/money/close.hpp"
#include "back_office_fixture.hpp"

namespace vantolo::app::test {
namespace {

using Kind = core::AppError::Kind;

class MoneyOutTest : public BackOfficeTest {
 protected:
  // An ASSERT cannot be used in a function that returns a value, so a failed save is recorded by
  // EXPECT and the test goes on with an empty id.
  std::string supplier(const std::string& name) {
    auto id = save_supplier(*app, std::nullopt, {name, "", std::nullopt}, true);
    EXPECT_TRUE(id) << id.error().debug();
    return id ? *id : "";
  }
  // On success the value is what the shop owes after this entry: a bill of 50000 gives 50000, and
  // a payment of 20000 after it gives 30000.
  Result<int64_t> entry(const std::string& id, const std::string& kind, int64_t amount,
                        std::optional<std::string> method = std::nullopt) {
    return add_supplier_entry(*app, {id, kind, amount, std::move(method), std::nullopt});
  }
  // Entries are listed newest first, so this must be called straight after the entry whose id is
  // wanted. The supplier must exist and have at least one entry, since neither is checked here.
  std::string newest_entry_id(const std::string& supplier_id) {
    return get_supplier(*app, supplier_id)->entries.front().id;
  }
  // A failed ASSERT here leaves only this helper; the calling test still runs on.
  void close_today() { ASSERT_TRUE(close_day(*cashier, CloseInput{0, 0, {}, {}})); }
};

TEST_F(MoneyOutTest, AddExpenseChecksInOrder) {
  const std::string u120 = std::string(118, 'a') + "éé";  // 120 characters, 122 bytes
  // The row with "nope" and 0 breaks two rules and gets the answer about the category, which shows
  // that the category is checked before the amount. Category and method match in exact lower case,
  // 10'000'000'000 is the largest amount taken, and "other" needs a note that is more than spaces.
  struct Case {
    NewExpenseInput in;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {{"Fuel", {}, "cash", 100}, "choose what the money was for"},
      {{"nope", {}, "cash", 0}, "choose what the money was for"},
      {{"fuel", {}, "Cash", 100}, "an expense is paid in cash or by mobile money"},
      {{"fuel", {}, "bank", 100}, "an expense is paid in cash or by mobile money"},
      {{"fuel", {}, "cash", 0}, "enter an amount more than zero"},
      {{"fuel", {}, "cash", -5}, "enter an amount more than zero"},
      {{"fuel", {}, "cash", 10'000'000'001}, "that amount is too large"},
      {{"other", "   ", "cash", 100}, "say what the money was for"},
      {{"other", {}, "cash", 100}, "say what the money was for"},
      {{"fuel", u120 + "b", "cash", 100}, "the note is too long (120 characters at most)"},
      {{"fuel", u120, "cash", 100}, nullptr},
      {{"fuel", "   ", "cash", 10'000'000'000}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = add_expense(*cashier, c.in);
    if (!c.refusal) {
      EXPECT_TRUE(r) << r.error().debug();
      continue;
    }
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error().message(), c.refusal);
  }
  auto day = expenses_today(*app);
  // Only the last two rows were accepted, and the list gives the later one first, so the note of
  // spaces is at 0 and the long one at 1.
  ASSERT_EQ(day->expenses.size(), 2u);
  EXPECT_EQ(day->expenses[0].note, std::nullopt);  // spaces only: no note
  EXPECT_EQ(day->expenses[1].note, u120);
  EXPECT_EQ(day->expenses[0].who, "Ama");
  // Refused expenses leave no audit line: twelve tries, two lines.
  EXPECT_EQ(audit_count("expense.add"), 2);
}

TEST_F(MoneyOutTest, CancellingKeepsTheRowAndTakesItOutOfTheTotals) {
  auto cash = add_expense(*cashier, {"transport", "okada", "cash", 10000});
  auto momo = add_expense(*cashier, {"phone_credit", {}, "mobile_money", 5000});
  ASSERT_TRUE(cash && momo);
  EXPECT_EQ(cash->category, "transport");
  EXPECT_FALSE(cash->cancelled);
  auto day = expenses_today(*cashier);
  EXPECT_EQ(day->total, 15000);
  EXPECT_EQ(day->cash_total, 10000);

  // The cashier may record an expense but not cancel one, not even their own.
  auto forbidden = cancel_expense(*cashier, cash->id);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind(), Kind::Forbidden);
  ASSERT_TRUE(cancel_expense(*app, cash->id));
  day = expenses_today(*app);
  EXPECT_EQ(day->total, 5000);
  EXPECT_EQ(day->cash_total, 0);
  // Cancelling adds a row of -10000 beside the original. The day still lists two expenses, not
  // three: the original is marked as cancelled and the reversal is left out.
  ASSERT_EQ(day->expenses.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(day->expenses, [](auto& e) { return e.cancelled; }));
  EXPECT_EQ(last_detail("expense.cancel"), R"({"amount":10000,"by":"Ama","category":"transport"})");
  // The audit line points at the reversal row, not at the expense that was cancelled, hence the
  // join on the negative amount.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log a JOIN expenses e ON e.id = a.entity_id "
                  "WHERE a.action = 'expense.cancel' AND e.amount = -10000"),
            1);

  auto twice = cancel_expense(*app, cash->id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "this expense is already cancelled");
  std::string reversal;
  {
    // The day's list does not show reversals, so the id is read from the table. The braces end the
    // lock with the query, before the next call.
    auto g = shared->lock();
    reversal = **g.conn().query_text("SELECT id FROM expenses WHERE reverses_id IS NOT NULL");
  }
  // A reversal is answered as if it did not exist, so a cancellation cannot itself be cancelled to
  // bring the expense back.
  auto of_reversal = cancel_expense(*app, reversal);
  ASSERT_FALSE(of_reversal);
  EXPECT_EQ(of_reversal.error().message(), "expense not found");
}

TEST_F(MoneyOutTest, AClosedDaysCashExpenseCannotBeCancelledButABankPaymentCan) {
  auto expense = add_expense(*app, {"fuel", {}, "cash", 2000});
  std::string kissy = supplier("Kissy");
  // The bill has to come first: with nothing owed, both payments below would be refused.
  ASSERT_TRUE(entry(kissy, "bill", 50000));
  std::string bill = newest_entry_id(kissy);
  ASSERT_TRUE(entry(kissy, "payment", 10000, "cash"));
  std::string cash = newest_entry_id(kissy);
  ASSERT_TRUE(entry(kissy, "payment", 5000, "bank"));
  std::string bank = newest_entry_id(kissy);
  close_today();

  // The clock has not been touched since the expense was added; the close alone moves the business
  // date on, and the new day starts with an empty list.
  auto day = expenses_today(*app);
  EXPECT_EQ(day->business_date, "2027-01-16");
  EXPECT_TRUE(day->expenses.empty());
  auto r = cancel_expense(*app, expense->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "that day is closed: its expenses can't be cancelled");
  auto c = cancel_supplier_entry(*app, cash);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "that day is closed: its cash payments can't be cancelled");

  // Neither a bank payment nor a bill changes the cash that the close counted, so both can still
  // be cancelled. Their reversals carry the new business date, which leaves the closed day's
  // entries as they were.
  ASSERT_TRUE(cancel_supplier_entry(*app, bank));
  ASSERT_TRUE(cancel_supplier_entry(*app, bill));
  EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_entries WHERE reverses_id IS NOT NULL AND "
                  "business_date = '2027-01-16'"),
            2);
  auto account = get_supplier(*app, kissy);
  // This comes to -10000: 35000 was owed, the cancelled bill takes off 50000 and the cancelled
  // bank payment puts 5000 back. The cash payment still counts, and cancelling may take the sum
  // below zero.
  EXPECT_EQ(account->supplier.owed, 50000 - 10000 - 5000 - 50000 + 5000);
  auto twice = cancel_supplier_entry(*app, bank);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "this is already cancelled");
  // The bill was cancelled after the bank payment, and the refused second try wrote no line over
  // it.
  EXPECT_EQ(last_detail("supplier.cancel"), R"({"amount":50000,"kind":"bill"})");
  // The close counted the cash payment and the cash expense, not the bill or the bank payment.
  EXPECT_EQ(count("SELECT cash_paid_out FROM day_closes"), 12000);
}

TEST_F(MoneyOutTest, SuppliersAreNamedOnceAndListedActiveFirst) {
  // The three long values are each one character over their limit; names of 60 and a phone number
  // of 30 are accepted further down.
  struct Case {
    SupplierInput in;
    const char* refusal;
  } cases[] = {
      {{"   ", "", {}}, "enter the supplier's name"},
      {{std::string(61, 'n'), "", {}}, "the name is too long (60 characters at most)"},
      {{"Phone", std::string(31, '1'), {}}, "the phone number is too long"},
      {{"Note", "", std::string(121, 'x')}, "the note is too long (120 characters at most)"},
  };
  for (const auto& c : cases) {
    auto r = save_supplier(*app, std::nullopt, c.in, true);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error().message(), c.refusal);
  }
  auto beta = save_supplier(*app, std::nullopt, {"  Beta  ", std::string(30, '7'), " x "}, false);
  ASSERT_TRUE(beta) << beta.error().debug();
  std::string alpha = supplier(std::string(60, 'A'));
  supplier("alpha two");
  // Names are compared without regard to case and after trimming, so BETA meets the stored "  Beta
  // ". The refusal repeats the name as it was typed now.
  auto dup = save_supplier(*app, std::nullopt, {"BETA", "", {}}, true);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "there is already a supplier called BETA");
  // A supplier keeping its own name is not a duplicate of itself. The update returns the same id,
  // and leaving the note out clears the earlier one.
  ASSERT_EQ(save_supplier(*app, *beta, {"Beta", "076 123", {}}, true), *beta);
  ASSERT_TRUE(save_supplier(*app, alpha, {"Alpha", "", {}}, false));

  auto list = list_suppliers(*app);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& s : *list) names.push_back(s.name);
  // Case is ignored in the order too: by bytes, "Beta" would come before "alpha two". "Alpha"
  // would lead by name but is inactive, so it goes last.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha two", "Beta", "Alpha"}));
  EXPECT_TRUE((*list)[1].active);  // a new supplier is active whatever was asked
  EXPECT_EQ((*list)[1].phone, "076 123");
  EXPECT_EQ((*list)[1].note, std::nullopt);
  EXPECT_EQ(last_detail("supplier.update"), R"({"active":false,"name":"Alpha"})");

  // A cashier has no access to any of it.
  auto a = list_suppliers(*cashier);
  auto b = get_supplier(*cashier, *beta);
  auto c = save_supplier(*cashier, std::nullopt, {"C", "", {}}, true);
  auto d = add_supplier_entry(*cashier, {*beta, "bill", 100, {}, {}});
  // No entry has the id "x", yet the answer is Forbidden: the right to act is checked before the
  // entry is looked up.
  auto e = cancel_supplier_entry(*cashier, "x");
  for (auto kind :
       {a.error().kind(), b.error().kind(), c.error().kind(), d.error().kind(), e.error().kind()})
    EXPECT_EQ(kind, Kind::Forbidden);
}

TEST_F(MoneyOutTest, APaymentCannotBeMoreThanTheShopOwes) {
  std::string kissy = supplier("Kissy Wholesale");
  // Nothing is owed yet, so the two payments of 100 without a usable method are over the cap as
  // well; their answer shows that the method is checked first.
  struct Case {
    NewEntryInput in;
    const char* refusal;
  } cases[] = {
      {{kissy, "bill", 0, {}, {}}, "enter an amount more than zero"},
      {{kissy, "invoice", 100, {}, {}}, "choose a bill or a payment"},
      {{kissy, "payment", 100, {}, {}}, "say how the supplier was paid"},
      {{kissy, "payment", 100, "Cash", {}}, "say how the supplier was paid"},
      {{"nobody", "bill", 100, {}, {}}, "supplier not found"},
      {{kissy, "payment", 1, "cash", {}},
       "that is more than the shop owes Kissy Wholesale — record their bill first"},
  };
  for (const auto& c : cases) {
    auto r = add_supplier_entry(*app, c.in);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error().message(), c.refusal);
  }
  // A method given with a bill is not refused but dropped, as the next line shows.
  EXPECT_EQ(entry(kissy, "bill", 50000, "cash"), 50000);
  EXPECT_EQ(get_supplier(*app, kissy)->entries.front().method, std::nullopt);
  EXPECT_EQ(entry(kissy, "payment", 20000, "mobile_money"), 30000);
  // 30000 is still owed, so 30001 is one too many, while the full 30000 below is accepted and
  // brings the debt to exactly 0.
  auto over = entry(kissy, "payment", 30001, "cash");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "that is more than the shop owes Kissy Wholesale — record their bill first");
  EXPECT_EQ(entry(kissy, "payment", 30000, "bank"), 0);
  EXPECT_EQ(last_detail("supplier.payment"),
            R"({"amount":30000,"method":"bank","supplier":"Kissy Wholesale"})");

  // Cancelling the paid bill leaves the shop owed money; no payment passes then.
  auto account = get_supplier(*app, kissy);
  // With the newest entry first, the last in the list is the bill. Taking its 50000 off a debt of
  // 0 gives -50000.
  ASSERT_TRUE(cancel_supplier_entry(*app, account->entries.back().id));
  EXPECT_EQ(get_supplier(*app, kissy)->supplier.owed, -50000);
  EXPECT_FALSE(entry(kissy, "payment", 1, "cash"));
}

TEST_F(MoneyOutTest, ASupplierPageListsTheNewest200ButOwedCountsAll) {
  std::string kissy = supplier("Kissy");
  for (int i = 0; i < 250; ++i) {
    // A second between entries gives each its own time, so which 200 are the newest is certain.
    clock->advance(1);
    ASSERT_TRUE(entry(kissy, "bill", 100));
  }
  auto account = get_supplier(*app, kissy);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->entries.size(), 200u);
  // 250 bills of 100 make 25000; adding up only the 200 listed would give 20000.
  EXPECT_EQ(account->supplier.owed, 25000);
  EXPECT_EQ(account->supplier.last_at, account->entries.front().at);
  EXPECT_GT(account->entries.front().at, account->entries.back().at);
}

}  // namespace
}  // namespace vantolo::app::test
