// A push answered with conflicts: the service's rows are applied and the batch's entries
// deleted in one transaction, nothing of it queued again. The service here is a stand-in
// transport that answers each push with what the test gives it.
#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "sync_fixture.hpp"

namespace vantolo::sync::test {
namespace {

// Runs one sync round of a till against a transport that returns canned answers, and checks which
// of two closes for the same day survives. The transport records every push, answers it with
// push_reply as it stands, fails the device calls as offline and lets pulls bring no rows, so the
// rival close can reach the till through the push answer alone. The test queues the till's own
// close, fills push_reply and sets the clock, and then runs the round, because the reply is read
// when the push arrives.
class AnsweringTransport final : public app::SyncTransport {
 public:
  core::PushResponse push_reply;
  std::vector<core::PushRequest> pushes;

  core::Result<core::RegisterResponse> register_device(const std::string&,
                                                       const core::RegisterRequest&) override {
    return core::fail(core::AppError::offline("none"));
  }
  core::Result<core::RedeemResponse> redeem(const std::string&,
                                            const core::RedeemRequest&) override {
    return core::fail(core::AppError::offline("none"));
  }
  core::Result<core::PairingCodeResponse> pairing_code(const std::string&, const std::string&,
                                                       const core::PairingCodeRequest&) override {
    return core::fail(core::AppError::offline("none"));
  }
  core::Result<core::DeviceList> devices(const std::string&, const std::string&) override {
    return core::fail(core::AppError::offline("none"));
  }
  core::Result<core::PushResponse> push(const std::string&, const std::string&,
                                        const core::PushRequest& request) override {
    pushes.push_back(request);
    return push_reply;
  }
  core::Result<core::PullResponse> pull(const std::string&, const std::string&,
                                        const core::PullRequest& request) override {
    return core::PullResponse{{}, request.since, false, {}};
  }
};

// The business date is fixed, so two calls for one shop give two closes of the same day. Amounts
// and counts are all 0, which leaves the id, the device and the times to tell the two apart.
core::DataObject day_close(const std::string& id, const std::string& shop, const std::string& user,
                           const std::string& device, const std::string& at) {
  core::DataObject d;
  for (const char* money :
       {"opening_float", "cash_sales", "cash_repayments", "cash_refunds", "cash_expected",
        "cash_counted", "difference", "cash_left", "sales_count", "voids_count", "sales_total",
        "mobile_money", "credit", "mobile_money_repayments", "discounts", "cash_paid_out"})
    d[money] = 0;
  d["id"] = id;
  d["shop_id"] = shop;
  d["business_date"] = "2027-01-15";
  d["closed_by"] = user;
  d["closed_at"] = at;
  d["device_id"] = device;
  d["explanation"] = nullptr;
  d["created_at"] = at;
  d["updated_at"] = at;
  d["deleted_at"] = nullptr;
  d["updated_by"] = device;
  return d;
}

TEST(SyncConflicts, TheServicesCloseReplacesThisTillsAndNothingIsQueuedAgain) {
  auto transport = std::make_shared<AnsweringTransport>();
  Till till(transport);
  till.set_up_shop();
  till.set_state("server_url", "http://127.0.0.1:9");
  till.set_state("token", "t");
  // Setting up the shop may queue rows of its own; clearing them lets the checks below expect
  // exactly one row in the push.
  till.exec("DELETE FROM sync_outbox");
  auto mine =
      day_close("my-close", till.shop_id, till.owner_id, till.device(), "2027-01-15T20:00:00.000Z");
  {
    // The guard ends with this block, so the lock is free again before the count and the round
    // below.
    auto g = till.shared->lock();
    auto table = core::sync_table("day_closes");
    ASSERT_TRUE(in_unchecked_transaction(g.conn(), [&]() -> core::Status {
      // Written as this till's own close would be: queued, applying off.
      auto d = apply_pulled_row(g.conn(), *table, mine, "now");
      if (!d) return core::fail(d.error());
      return core::Status{};
    }));
  }
  // Shows that the close really was queued; without this, the empty queue at the end would prove
  // nothing.
  ASSERT_EQ(till.count("SELECT count(*) FROM sync_outbox WHERE tbl = 'day_closes'"), 1);
  // The service took none of the one pushed row and kept its own, which was closed at 19:00
  // against this till's 20:00.
  transport->push_reply.accepted = 0;
  transport->push_reply.kept = 1;
  transport->push_reply.conflicts.push_back(
      core::Row{"day_closes", day_close("their-close", till.shop_id, till.owner_id, "other-device",
                                        "2027-01-15T19:00:00.000Z")});
  // A fixed time, 2027-01-15 08:02:03 UTC, lets the deletion time below be compared exactly.
  till.clock->set_ms(1'800'000'123'000);

  auto r = till.round();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->conflicts, 1u);
  // The entry counts as pushed although accepted is 0.
  EXPECT_EQ(r->pushed, 1u);
  ASSERT_EQ(transport->pushes.size(), 1u);
  ASSERT_EQ(transport->pushes[0].rows.size(), 1u);
  EXPECT_EQ(transport->pushes[0].rows[0].data.at("id"), "my-close");
  EXPECT_EQ(till.count("SELECT count(*) FROM day_closes WHERE id = 'their-close' AND deleted_at "
                       "IS NULL"),
            1);
  // The losing close stays in the table, marked deleted with the till's clock time.
  EXPECT_EQ(till.count("SELECT count(*) FROM day_closes WHERE id = 'my-close' AND deleted_at = '" +
                       core::now_iso(1'800'000'123'000) + "'"),
            1);
  // Covers both the pushed entry and the two changes made by applying the conflict, none of which
  // may be queued.
  EXPECT_EQ(till.count("SELECT count(*) FROM sync_outbox"), 0);
  EXPECT_EQ(till.state("applying"), "0");
  EXPECT_EQ(till.count("PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace vantolo::sync::test
