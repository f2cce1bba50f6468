// Settling a sale id a page is unsure of, on the real database: a saved sale is answered as
// get_sale answers it; an id the till does not hold is closed in the same transaction as the
// answer, so a send of it that lands later saves nothing and changes nothing; only its own person
// on this till may settle it.
#include "app/sales/settling.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "app/backup/backup.hpp"
#include "app/sales/selling.hpp"
#include "app/setup.hpp"
#include "db/restore_swap.hpp"
#include "sales_fixture.hpp"

namespace vantolo::app::test {
namespace {

constexpr char kGivenUp[] =
    "this sale was not saved: its cart was given back to Sell to be finished there";

class Settling : public SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    rice = item("Rice");
  }

  std::string new_id() { return fmt::format("00000000-0000-4000-8000-{:012}", ++ids); }

  NewSale cart(const std::string& id, int64_t qty = 1) {
    NewSale s;
    s.id = id;
    s.lines = {CartLine{rice, qty, 1000, false}};
    return s;
  }

  // Every row a sale writes or changes, counted.
  std::vector<int64_t> ledger() {
    std::vector<int64_t> out;
    for (const char* t : {"sales", "sale_items", "stock_movements", "payments", "unseen_sales",
                          "sync_outbox", "audit_log"})
      out.push_back(count(fmt::format("SELECT count(*) FROM {}", t)));
    out.push_back(count("SELECT next_receipt_no FROM device_local WHERE id = 1"));
    return out;
  }

  int64_t given_up_rows() { return count("SELECT count(*) FROM given_up_sales"); }

  std::string rice;
  int ids = 0;
};

bool is_given_up(const core::Result<SaleSettled>& r) {
  return r && std::holds_alternative<SettledGivenUp>(*r);
}

TEST_F(Settling, AnIdTheTillDoesNotHoldIsGivenUpAndASendOfItLandingLaterSavesNothing) {
  const std::string id = new_id();
  const auto before = ledger();
  auto settled = settle_sale(*cashier, id);
  ASSERT_TRUE(settled) << settled.error().debug();
  EXPECT_TRUE(is_given_up(settled));
  EXPECT_EQ(core::to_json(*settled).dump(), R"({"state":"given_up"})");
  EXPECT_EQ(count("SELECT count(*) FROM given_up_sales WHERE sale_id = '" + id +
                  "' AND user_id = '" + cashier_id + "' AND given_up_at != ''"),
            1);

  // The send that was held in the network lands now: refused, and nothing of the ledger moves.
  auto late = complete_sale(*cashier, cart(id, 3));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), "invalid");
  EXPECT_EQ(late.error().message(), kGivenUp);
  EXPECT_EQ(late.error().reason(), core::AppError::Reason::SaleGivenUp);
  EXPECT_EQ(ledger(), before);
  auto look = get_sale(*cashier, id);
  ASSERT_FALSE(look);
  EXPECT_EQ(look.error().code(), "not_found");

  // Asked again (a reload, another tab, a restart): the same answer, and no second row.
  auto again = settle_sale(*cashier, id);
  EXPECT_TRUE(is_given_up(again));
  EXPECT_EQ(given_up_rows(), 1);
  EXPECT_EQ(ledger(), before);

  // Any other id still sells.
  auto other = complete_sale(*cashier, cart(new_id()));
  EXPECT_TRUE(other) << other.error().debug();
}

// The check inside the sale's own write: a send that passed the first check before the settle
// committed is still refused by the write, which sees the settle's row.
TEST_F(Settling, ASendWhoseWriteComesAfterTheSettleIsRefusedInsideTheWrite) {
  const std::string id = new_id();
  const auto before = ledger();
  // The settle commits between the send's first checks and its write: the write's first step
  // (the id's check) runs after the row is there.
  exec("CREATE TEMP TRIGGER settle_first BEFORE UPDATE OF next_receipt_no ON main.device_local "
       "BEGIN SELECT RAISE(ABORT, 'the write went past its given-up check'); END");
  exec(fmt::format("INSERT INTO given_up_sales (sale_id, user_id, given_up_at) VALUES ('{}', "
                   "'{}', 't')",
                   id, cashier_id));
  SalePlan plan;
  plan.session.user_id = cashier_id;
  plan.session.shop_id = shop;
  plan.sale_id = id;
  plan.business_date = today();
  auto written = write_sale(*shared, plan);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), kGivenUp);
  exec("DROP TRIGGER temp.settle_first");
  EXPECT_EQ(ledger(), before);
}

TEST_F(Settling, ASavedSaleIsAnsweredAsGetSaleAnswersItAndNothingIsGivenUp) {
  const std::string id = new_id();
  auto sold = complete_sale(*cashier, cart(id, 2));
  ASSERT_TRUE(sold) << sold.error().debug();
  const auto before = ledger();
  auto settled = settle_sale(*cashier, id);
  ASSERT_TRUE(settled) << settled.error().debug();
  ASSERT_TRUE(std::holds_alternative<SettledSaved>(*settled));
  auto look = get_sale(*cashier, id);
  ASSERT_TRUE(look);
  const auto json = core::to_json(*settled);
  EXPECT_EQ(json.dump(),
            core::OrderedJson({{"state", "saved"}, {"sale", core::to_json(*look)}}).dump());
  EXPECT_EQ(std::get<SettledSaved>(*settled).sale.receipt_no, sold->receipt_no);
  EXPECT_EQ(given_up_rows(), 0);
  EXPECT_EQ(ledger(), before);
  // Sent again with the same cart, it is still the one sale.
  auto again = complete_sale(*cashier, cart(id, 2));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->receipt_no, sold->receipt_no);
  EXPECT_EQ(ledger(), before);
}

// Refused, and nothing written: an id of another person's sale, of a sale another till made, an id
// another person gave up, and what is not a sale id at all.
TEST_F(Settling, AnIdThatIsNotThisPersonsOnThisTillIsRefusedAndNothingIsWritten) {
  const std::string owners = new_id();
  ASSERT_TRUE(complete_sale(*app, cart(owners)));
  // The cashier's own sale, saved on another till and come here by sync.
  const std::string other_till = new_id();
  exec(fmt::format("INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, "
                   "subtotal, discount, total, status, created_at, updated_at) VALUES ('{}', '{}', "
                   "'B-000001', '{}', 'other-till', '{}', 1000, 0, 1000, 'completed', 't', 't')",
                   other_till, shop, cashier_id, today()));
  const std::string given_by_owner = new_id();
  ASSERT_TRUE(is_given_up(settle_sale(*app, given_by_owner)));
  struct Case {
    const char* name;
    std::string id;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"another person's sale", owners, "invalid",
       "that sale was made by another person: only they can ask after it"},
      {"another till's sale", other_till, "invalid",
       "that sale was saved on another till: ask there"},
      {"an id another person gave up", given_by_owner, "invalid",
       "that sale was made by another person: only they can ask after it"},
      {"not a UUID", "not-a-sale-id", "invalid", "the sale id is not valid"},
      {"empty", "", "invalid", "the sale id is not valid"},
  };
  const auto before = ledger();
  const int64_t given_before = given_up_rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = settle_sale(*cashier, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(ledger(), before);
    EXPECT_EQ(given_up_rows(), given_before);
  }
  // Signed out: refused before anything is read.
  sign_out(*cashier);
  auto out = settle_sale(*cashier, new_id());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "signed_out");
  EXPECT_EQ(given_up_rows(), given_before);
}

// A failure of the settle's write records nothing and answers nothing: the page is never told
// "not saved" while a send of it could still save it, and that send then saves it.
TEST_F(Settling, ASettleWhoseWriteFailsRecordsNothingAndTheSaleMayStillBeSaved) {
  const std::string id = new_id();
  exec("CREATE TEMP TRIGGER fault BEFORE INSERT ON main.given_up_sales BEGIN SELECT "
       "RAISE(ABORT, 'fault'); END");
  auto settled = settle_sale(*cashier, id);
  EXPECT_FALSE(settled);
  exec("DROP TRIGGER temp.fault");
  EXPECT_EQ(given_up_rows(), 0);
  auto late = complete_sale(*cashier, cart(id));
  ASSERT_TRUE(late) << late.error().debug();
  auto now = settle_sale(*cashier, id);
  ASSERT_TRUE(now);
  EXPECT_TRUE(std::holds_alternative<SettledSaved>(*now));
}

// A restore puts back the records of the backup, the given-up ids among them, and starts the
// program again with a new launch token, so a send held in the network from before the restart is
// refused at the door and runs nothing. What holds: an id given up before the backup stays given
// up; one given up after it is not in the restored records, and a page unsure of it asks again,
// which gives it up again, so a later send of it still saves nothing.
TEST_F(Settling,
       AfterARestoreAnIdGivenUpBeforeTheBackupStaysGivenUpAndOneGivenUpAfterIsGivenUpAgain) {
  const vantolo::testing::TempDir out;
  app->with_data_dir(dir.path());
  const std::string before = new_id();
  const std::string after = new_id();
  ASSERT_TRUE(is_given_up(settle_sale(*app, before)));
  auto file = make_backup(*app, out.path().string(), "a backup password");
  ASSERT_TRUE(file) << file.error().debug();
  ASSERT_TRUE(is_given_up(settle_sale(*app, after)));
  auto restored = restore_backup(*app, *file, "a backup password");
  ASSERT_TRUE(restored) << restored.error().debug();

  // The program ends and starts again over its data folder, the restore swapped in first.
  app.reset();
  cashier.reset();
  shared.reset();
  auto swapped = db::swap_in_restore(dir.path(), kStart + 1);
  ASSERT_TRUE(swapped) << swapped.error().debug();
  auto opened = AppShared::open(vantolo::testing::make_test_db(dir.path()), clock);
  ASSERT_TRUE(opened) << opened.error().debug();
  shared = *opened;
  app = App::for_till(shared);
  ASSERT_TRUE(sign_in(*app, owner_id, "1234"));

  EXPECT_EQ(given_up_rows(), 1);
  const auto ledger_before = ledger();
  auto late = complete_sale(*app, cart(before));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), kGivenUp);
  EXPECT_TRUE(is_given_up(settle_sale(*app, before)));

  // Given up after the backup: the restored records have no word of it until it is asked again.
  EXPECT_TRUE(is_given_up(settle_sale(*app, after)));
  EXPECT_EQ(given_up_rows(), 2);
  auto late_after = complete_sale(*app, cart(after));
  ASSERT_FALSE(late_after);
  EXPECT_EQ(late_after.error().message(), kGivenUp);
  EXPECT_EQ(ledger(), ledger_before);
}

}  // namespace
}  // namespace vantolo::app::test
