// Long reads through the bridge's command thread and the real dispatcher: a report held up on its
// reader connection never holds up a sale sent after it, and reports come back in the order
// they were asked.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "selling_fixture.hpp"
#include "shell/bridge.hpp"

namespace vantolo {
namespace {

using core::Json;
using selling_test::SellingTill;

// How long a test waits for an answer before it fails saying which never came: far above any
// answer's time, so only a call stuck behind another ever reaches it.
constexpr auto kLongReadAnswerBound = std::chrono::seconds(60);

class LongReadBridgeTest : public ::testing::Test, protected SellingTill {
 protected:
  void SetUp() override {
    open(false);
    add_item({"rice", "Rice 1kg", 1250});
    receive("rice", 50);
    commands_ = std::make_unique<shell::CommandThread>([this](shell::BridgeCall call,
                                                              shell::ReplyFn reply) {
      // The program's own hand-over: the JSON text read into the argument object, the
      // answer's JSON written back as the reply's body.
      commands::Call c;
      c.name = call.name;
      c.body = Json::parse(call.body);
      const bool handled = dispatcher_.dispatch_command(std::move(c), [reply](commands::Answer a) {
        reply(shell::BridgeReply{a.ok ? 200 : 400, "application/json", a.value.dump()});
      });
      if (!handled) reply(shell::command_not_found(call.name));
    });
  }
  void TearDown() override {
    commands_.reset();
    close();
  }

  // Sends a call through the command thread; its answer, and the order answers came in, are
  // kept as they arrive.
  std::shared_future<shell::BridgeReply> send(const std::string& name, const Json& body,
                                              const std::string& label) {
    auto answered = std::make_shared<std::promise<shell::BridgeReply>>();
    std::shared_future<shell::BridgeReply> out = answered->get_future().share();
    commands_->submit(shell::BridgeCall{name, body.dump(), {}},
                      [this, answered, label](shell::BridgeReply r) {
                        {
                          std::lock_guard lock(order_mu_);
                          order_.push_back(label);
                        }
                        answered->set_value(std::move(r));
                      });
    return out;
  }

  static Json report_of(const std::string& from, const std::string& to) {
    return {{"request", {{"from", from}, {"to", to}}}};
  }

  std::vector<std::string> answered_in_order() {
    std::lock_guard lock(order_mu_);
    return order_;
  }

  std::unique_ptr<shell::CommandThread> commands_;
  std::mutex order_mu_;
  std::vector<std::string> order_;
};

// Holds the reader connection, as a long report reading its year would, until released.
class HeldReader {
 public:
  explicit HeldReader(app::AppShared& shared)
      : thread_([this, &shared] {
          (void)shared.read([this](db::Conn&) -> core::Status {
            held_.set_value();
            release_.get_future().wait();
            return {};
          });
        }) {
    held_.get_future().wait();
  }
  ~HeldReader() {
    release();
    thread_.join();
  }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> held_, release_;
  bool released_ = false;
  std::thread thread_;
};

TEST_F(LongReadBridgeTest, ASaleSentDuringAReportIsAnsweredBeforeTheReportEnds) {
  HeldReader reader(*shared());
  auto report = send("report", report_of("2027-01-01", "2027-01-31"), "report");
  auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 2, 1250)})}}, "sale");

  ASSERT_EQ(sale.wait_for(kLongReadAnswerBound), std::future_status::ready)
      << "the sale waited behind the report";
  EXPECT_EQ(sale.get().status, 200) << sale.get().body;
  EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the report was answered while its reader was held";

  reader.release();
  ASSERT_EQ(report.wait_for(kLongReadAnswerBound), std::future_status::ready);
  const auto r = report.get();
  ASSERT_EQ(r.status, 200) << r.body;
  // The report's snapshot began after the sale committed, so it counts the sale.
  EXPECT_EQ(Json::parse(r.body)["totals"]["count"], 1);
  EXPECT_EQ(answered_in_order(), (std::vector<std::string>{"sale", "report"}));
}

TEST_F(LongReadBridgeTest, CallsOfOneScreenAreAnsweredInTheOrderAsked) {
  HeldReader reader(*shared());
  // Three reports queued behind the held reader, then two immediate calls after them.
  std::vector<std::shared_future<shell::BridgeReply>> reports;
  const char* months[] = {"2027-01", "2027-02", "2027-03"};
  for (const char* m : months)
    reports.push_back(send("report", report_of(std::string(m) + "-01", std::string(m) + "-28"), m));
  auto first = send("sales_today", Json::object(), "sales_today");
  auto second = send("today_summary", Json::object(), "today_summary");
  ASSERT_EQ(second.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  reader.release();
  for (size_t i = 0; i < reports.size(); ++i) {
    ASSERT_EQ(reports[i].wait_for(kLongReadAnswerBound), std::future_status::ready) << months[i];
    const auto r = reports[i].get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["from"], std::string(months[i]) + "-01");
  }
  EXPECT_EQ(answered_in_order(), (std::vector<std::string>{"sales_today", "today_summary",
                                                           "2027-01", "2027-02", "2027-03"}));
}

}  // namespace
}  // namespace vantolo
