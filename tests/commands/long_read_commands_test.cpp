// Long commands through the bridge's command thread and the real dispatcher: a long read or an
// item import held up on its reader connection, a backup held up on its drive, or a sign-in held
// up in its PIN check, never holds up a sale or a status call sent after it that does not need
// its outcome; reports come back in the order they were asked, backups run one at a time, and a
// call sent after a sign-in that changes who is signed in runs as the person it signed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/backup/backup.hpp"
#include "app/setup.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "db/keystore.hpp"
#include "db/restore_swap.hpp"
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
      const std::string name = call.name;
      commands::Call c = to_call(std::move(call));
      const bool handled = dispatcher_.dispatch_command(std::move(c), [reply](commands::Answer a) {
        reply(shell::BridgeReply{a.ok ? 200 : 400, "application/json",
                                 a.raw ? std::string(a.raw->view()) : a.value.dump()});
      });
      if (!handled) reply(shell::command_not_found(name));
    });
  }
  void TearDown() override {
    commands_.reset();
    close();
  }

  // The program's hand-over: an upload stays raw bytes, any other body is read as JSON.
  static commands::Call to_call(shell::BridgeCall call) {
    commands::Call c;
    c.name = call.name;
    c.headers = std::move(call.headers);
    if (c.headers.contains("x-file-name")) {
      c.body = std::move(call.body);
    } else {
      c.body = Json::parse(call.body);
    }
    return c;
  }

  // Sends a call through the command thread; its answer, and the order answers came in, are
  // kept as they arrive.
  std::shared_future<shell::BridgeReply> send(const std::string& name, const Json& body,
                                              const std::string& label) {
    return submit(shell::BridgeCall{name, body.dump(), {}}, label);
  }
  // The same for an upload of the two imports.
  std::shared_future<shell::BridgeReply> send_file(const std::string& name, std::string bytes,
                                                   const std::string& label) {
    return submit(shell::BridgeCall{name, std::move(bytes), {{"x-file-name", "items.csv"}}}, label);
  }
  std::shared_future<shell::BridgeReply> submit(shell::BridgeCall call, const std::string& label) {
    auto answered = std::make_shared<std::promise<shell::BridgeReply>>();
    std::shared_future<shell::BridgeReply> out = answered->get_future().share();
    commands_->submit(std::move(call), [this, answered, label](shell::BridgeReply r) {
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

TEST_F(LongReadBridgeTest, ASaleIsAnsweredWhileEachStockListWaitsForTheReader) {
  for (const char* name : {"stock_overview", "reorder_list", "expiry_report"}) {
    SCOPED_TRACE(name);
    HeldReader reader(*shared());
    auto listed = send(name, Json::object(), name);
    auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale");
    auto status = send("app_status", Json::object(), "app_status");
    ASSERT_EQ(status.wait_for(kLongReadAnswerBound), std::future_status::ready)
        << "the status call waited behind " << name;
    ASSERT_EQ(sale.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(sale.get().status, 200) << sale.get().body;
    EXPECT_EQ(listed.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered while its reader was held";

    reader.release();
    ASSERT_EQ(listed.wait_for(kLongReadAnswerBound), std::future_status::ready);
    ASSERT_EQ(listed.get().status, 200) << listed.get().body;
  }
}

// The lists read on a reader connection of their own: the first item list (which reads every
// item) and the category list are answered while a report holds the long reads' reader, and the
// list kept from that first read is brought up to every sale since.
TEST_F(LongReadBridgeTest, TheListsAreAnsweredWhileAReportHoldsItsReader) {
  HeldReader reader(*shared());
  auto report = send("report", report_of("2027-01-01", "2027-01-31"), "report");
  auto first = send("list_items", Json::object(), "list_items");
  auto categories = send("list_categories", Json::object(), "list_categories");
  auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 4, 1250)})}}, "sale");
  auto listed = send("list_items", Json::object(), "list_items again");
  for (auto* answer : {&first, &categories, &sale, &listed}) {
    ASSERT_EQ(answer->wait_for(kLongReadAnswerBound), std::future_status::ready)
        << "a list waited behind the report";
    EXPECT_EQ(answer->get().status, 200) << answer->get().body;
  }
  EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the report was answered while its reader was held";
  EXPECT_EQ(Json::parse(listed.get().body)[0]["on_hand"], 46);
  reader.release();
  ASSERT_EQ(report.wait_for(kLongReadAnswerBound), std::future_status::ready);
  EXPECT_EQ(report.get().status, 200) << report.get().body;
}

// An item sheet: the till's rice (already in the items, so left out) and `rows` new items, each
// with 10 in stock.
std::string item_sheet(int rows, const std::string& prefix = "Tea") {
  std::string csv =
      "Name,Category,Selling price,Cost price,Opening stock\nRice 1kg,Grains,1300,900,7\n";
  for (int i = 0; i < rows; ++i) csv += fmt::format("{} {},Drinks,500,300,10\n", prefix, i);
  return csv;
}

TEST_F(LongReadBridgeTest, ASaleAndAStatusAreAnsweredWhileAnImportWaitsForTheReader) {
  for (const char* name : {"import_preview", "import_commit"}) {
    SCOPED_TRACE(name);
    HeldReader reader(*shared());
    auto imported = send_file(name, item_sheet(2), name);
    auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale");
    auto status = send("app_status", Json::object(), "app_status");
    ASSERT_EQ(status.wait_for(kLongReadAnswerBound), std::future_status::ready)
        << "the status call waited behind " << name;
    ASSERT_EQ(sale.wait_for(kLongReadAnswerBound), std::future_status::ready);
    EXPECT_EQ(sale.get().status, 200) << sale.get().body;
    EXPECT_EQ(imported.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered while its reader was held";

    reader.release();
    ASSERT_EQ(imported.wait_for(kLongReadAnswerBound), std::future_status::ready);
    ASSERT_EQ(imported.get().status, 200) << imported.get().body;
  }
}

// The import's items and the sales of the till's items written at once: every sale and every
// imported item's opening stock are in the stock and its movements, nothing twice.
TEST_F(LongReadBridgeTest, AnImportAndSalesAtOnceLeaveEveryStockRight) {
  constexpr int kRows = 300, kSales = 6;
  auto imported = send_file("import_commit", item_sheet(kRows), "import");
  std::vector<std::shared_future<shell::BridgeReply>> sales;
  for (int i = 0; i < kSales; ++i)
    sales.push_back(
        send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale"));
  ASSERT_EQ(imported.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(imported.get().status, 200) << imported.get().body;
  EXPECT_EQ(Json::parse(imported.get().body), kRows);
  for (auto& sale : sales) {
    ASSERT_EQ(sale.wait_for(kLongReadAnswerBound), std::future_status::ready);
    EXPECT_EQ(sale.get().status, 200) << sale.get().body;
  }
  // Then a sale of an imported item, now that it is there.
  auto tea = shared()->lock().conn().query_text("SELECT id FROM items WHERE name = 'Tea 7'");
  ASSERT_TRUE(tea && *tea);
  auto sold = send("complete_sale", {{"sale", cart(new_id(), {line(**tea, 3, 50000)})}}, "tea");
  ASSERT_EQ(sold.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(sold.get().status, 200) << sold.get().body;

  auto listed = send("list_items", Json::object(), "list_items");
  ASSERT_EQ(listed.wait_for(kLongReadAnswerBound), std::future_status::ready);
  std::map<std::string, int64_t> on_hand;
  for (const auto& item : Json::parse(listed.get().body))
    on_hand[item["name"].get<std::string>()] = item["on_hand"].get<int64_t>();
  ASSERT_EQ(on_hand.size(), static_cast<size_t>(kRows + 1));
  EXPECT_EQ(on_hand["Rice 1kg"], 50 - kSales) << "the import wrote to an item it left out";
  EXPECT_EQ(on_hand["Tea 7"], 7);
  EXPECT_EQ(on_hand["Tea 0"], 10);
  EXPECT_EQ(on_hand[fmt::format("Tea {}", kRows - 1)], 10);
  // One opening receipt for each imported item, one movement for each sale's line.
  auto counts = shared()->lock().conn().query_text(
      "SELECT (SELECT count(*) FROM stock_movements WHERE reason = 'opening_stock') || ',' || "
      "(SELECT count(*) FROM stock_movements m JOIN items i ON i.id = m.item_id WHERE i.name = "
      "'Rice 1kg')");
  ASSERT_TRUE(counts && *counts);
  EXPECT_EQ(**counts, fmt::format("{},{}", kRows, 1 + kSales));
}

// The table with one row held at its start until the test lets it go: the real row runs after,
// on the same lane.
template <const char* Row> class HeldRows {
 public:
  static std::span<const commands::CommandRow> table() {
    static const std::vector<commands::CommandRow> rows = [] {
      std::vector<commands::CommandRow> r(commands::command_table().begin(),
                                          commands::command_table().end());
      hold_in(r);
      return r;
    }();
    return rows;
  }
  // Holds the row in `rows`, a table whose other rows may be held as well.
  static void hold_in(std::vector<commands::CommandRow>& rows) {
    for (auto& row : rows) {
      if (row.name != Row) continue;
      real() = row.run;
      row.run = &held;
    }
  }
  // Lets every held call go on, once; reset makes a new gate for the next test.
  static void release() {
    if (!released().exchange(true)) gate().set_value();
  }
  static void reset() {
    gate() = std::promise<void>();
    opened() = gate().get_future().share();
    entered() = 0;
    released() = false;
  }
  static std::atomic<int>& entered() {
    static std::atomic<int> n{0};
    return n;
  }
  // Whether `n` held calls have begun within `bound`.
  static bool wait_entered(int n, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (entered().load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  static std::atomic<bool>& released() {
    static std::atomic<bool> done{false};
    return done;
  }

 private:
  static std::optional<commands::Outcome> held(const commands::Context& ctx) {
    ++entered();
    std::shared_future<void> own = opened();  // each waiter through a copy of its own
    own.wait();
    return real()(ctx);
  }
  static commands::Handler& real() {
    static commands::Handler h = nullptr;
    return h;
  }
  static std::promise<void>& gate() {
    static std::promise<void> p;
    return p;
  }
  static std::shared_future<void>& opened() {
    static std::shared_future<void> f;
    return f;
  }
};

constexpr char kMakeBackup[] = "make_backup";
constexpr char kSignIn[] = "sign_in";
constexpr char kSyncNow[] = "sync_now";
constexpr char kConnectShop[] = "connect_shop";
constexpr char kRestoreBackup[] = "restore_backup";
// The backups' lane, with make_backup held.
using HeldBackups = HeldRows<kMakeBackup>;
// The sign-ins' lane, with each sign-in held before its PIN is checked.
using HeldSignIns = HeldRows<kSignIn>;
// The network calls' pool, with each sync round held as one waiting on a silent main computer.
using HeldSyncs = HeldRows<kSyncNow>;
// The links' lane, with each connect_shop held as one waiting on a silent service.
using HeldLinks = HeldRows<kConnectShop>;
// The backups' lane, with each restore held before it checks its file.
using HeldRestores = HeldRows<kRestoreBackup>;

// Sign-ins and restores, each held at its start until the test lets it go.
struct HeldSignInsAndRestores {
  static std::span<const commands::CommandRow> table() {
    static const std::vector<commands::CommandRow> rows = [] {
      std::vector<commands::CommandRow> r(commands::command_table().begin(),
                                          commands::command_table().end());
      HeldSignIns::hold_in(r);
      HeldRestores::hold_in(r);
      return r;
    }();
    return rows;
  }
  static void reset() {
    HeldSignIns::reset();
    HeldRestores::reset();
  }
  static void release() {
    HeldSignIns::release();
    HeldRestores::release();
  }
};

// A bridge whose dispatcher holds every call of one row (`Held`) until the test releases it.
template <typename Held> class HeldRowTest : public LongReadBridgeTest {
 protected:
  void SetUp() override {
    LongReadBridgeTest::SetUp();
    till()->with_data_dir(tmp_.path());
    Held::reset();
    held_.state().manage(till());
    commands_ = std::make_unique<shell::CommandThread>(
        [this](shell::BridgeCall call, shell::ReplyFn reply) {
          const std::string name = call.name;
          commands::Call c = to_call(std::move(call));
          const bool handled = held_.dispatch_command(std::move(c), [reply](commands::Answer a) {
            reply(shell::BridgeReply{a.ok ? 200 : 400, "application/json",
                                     a.raw ? std::string(a.raw->view()) : a.value.dump()});
          });
          if (!handled) reply(shell::command_not_found(name));
        });
  }
  void TearDown() override {
    Held::release();
    commands_.reset();
    held_.drain();
    LongReadBridgeTest::TearDown();
  }

  commands::Dispatcher held_{Held::table()};
};

class BackupLaneTest : public HeldRowTest<HeldBackups> {
 protected:
  Json backup_of() const {
    return {{"folder", drive_.path().string()}, {"password", "a long backup password"}};
  }

  testing::TempDir drive_;
};

TEST_F(BackupLaneTest, ASaleASignInAndAStatusAreAnsweredWhileABackupIsMade) {
  auto backup = send("make_backup", backup_of(), "backup");
  auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 2, 1250)})}}, "sale");
  auto signed_in = send("sign_in", {{"userId", owner_id}, {"pin", "1234"}}, "sign_in");
  auto status = send("app_status", Json::object(), "app_status");
  ASSERT_EQ(status.wait_for(kLongReadAnswerBound), std::future_status::ready)
      << "the calls waited behind the backup";
  for (auto* answer : {&sale, &signed_in, &status}) EXPECT_EQ(answer->get().status, 200);
  EXPECT_EQ(backup.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  HeldBackups::release();
  ASSERT_EQ(backup.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(backup.get().status, 200) << backup.get().body;
  // The backup's snapshot began after the sale committed: the file holds it.
  auto checked = send(
      "check_backup",
      {{"path", Json::parse(backup.get().body)}, {"password", "a long backup password"}}, "check");
  ASSERT_EQ(checked.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(checked.get().status, 200) << checked.get().body;
  EXPECT_EQ(Json::parse(checked.get().body)["sales"], 1);
  // The owner signing in again while signed in: the status call, which reads the session, does
  // not wait for that sign-in (either outcome leaves the owner signed in), so the two may answer
  // in either order; both come before the backup.
  auto order = answered_in_order();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "sale");
  EXPECT_TRUE((order[1] == "sign_in" && order[2] == "app_status") ||
              (order[1] == "app_status" && order[2] == "sign_in"))
      << order[1] << ", " << order[2];
  EXPECT_EQ((std::vector<std::string>(order.begin() + 3, order.end())),
            (std::vector<std::string>{"backup", "check"}));
}

TEST_F(BackupLaneTest, BackupsAndARestoreRunOneAtATimeInTheOrderSent) {
  auto first = send("make_backup", backup_of(), "first");
  auto second = send("make_backup", backup_of(), "second");
  auto found = send("find_backups", {{"folder", drive_.path().string()}}, "found");
  auto status = send("app_status", Json::object(), "app_status");
  ASSERT_EQ(status.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_TRUE(HeldBackups::wait_entered(1, kLongReadAnswerBound)) << "the first backup never began";
  // The second backup waits for the first to end before it starts: never two on one file.
  EXPECT_EQ(HeldBackups::entered().load(), 1);
  EXPECT_EQ(found.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  HeldBackups::release();
  ASSERT_EQ(found.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(first.get().status, 200) << first.get().body;
  ASSERT_EQ(second.get().status, 200) << second.get().body;
  const Json listed = Json::parse(found.get().body);
  ASSERT_GE(listed.size(), 1u);
  EXPECT_EQ(HeldBackups::entered().load(), 2);

  auto restored =
      send("restore_backup", {{"path", listed[0]["path"]}, {"password", "a long backup password"}},
           "restored");
  ASSERT_EQ(restored.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(restored.get().status, 200) << restored.get().body;
  // Staged for the next start; the live database is not touched until then.
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / db::RESTORED_FILE));
  EXPECT_EQ(answered_in_order(),
            (std::vector<std::string>{"app_status", "first", "second", "found", "restored"}));
}

// A restore refuses every write from the moment it is sent, while it waits behind a backup for
// its turn: a sale sent then is never answered as saved and set aside at the restart. A restore
// that fails lets the till sell again; one that staged its file refuses writes until the restart,
// and a backup made then is made and answered as made.
TEST_F(BackupLaneTest, SalesSentAfterARestoreAreRefusedUntilItFails) {
  struct Case {
    const char* label;
    const char* password;
    bool stages;
  };
  const Case cases[] = {
      {"a restore with a wrong password", "not the backup's password", false},
      {"a restore that stages its file", "a long backup password", true},
  };
  const std::string kRestoring =
      "a backup is being restored, so nothing can be saved until Vantolo starts again with its "
      "records";
  const auto refused = [&](const shell::BridgeReply& r) {
    return r.status == 400 && Json::parse(r.body).value("message", "") == kRestoring;
  };
  const std::string kept = ok("make_backup", {{"folder", drive_.path().string()},
                                              {"password", "a long backup password"}})
                               .get<std::string>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HeldBackups::reset();
    const int64_t sales_before = number("SELECT count(*) FROM sales");
    auto backup = send("make_backup", backup_of(), "backup");
    ASSERT_TRUE(HeldBackups::wait_entered(1, kLongReadAnswerBound));
    auto restored = send("restore_backup", {{"path", kept}, {"password", c.password}}, "restored");
    auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale");
    ASSERT_EQ(sale.wait_for(kLongReadAnswerBound), std::future_status::ready);
    EXPECT_TRUE(refused(sale.get())) << sale.get().status << " " << sale.get().body;

    // The backup under way when the restore was sent is made, and answered as made.
    HeldBackups::release();
    ASSERT_EQ(restored.wait_for(kLongReadAnswerBound), std::future_status::ready);
    ASSERT_EQ(backup.get().status, 200) << backup.get().body;
    EXPECT_TRUE(std::filesystem::exists(Json::parse(backup.get().body).get<std::string>()));
    EXPECT_EQ(restored.get().status, c.stages ? 200 : 400) << restored.get().body;

    auto later =
        send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "later");
    ASSERT_EQ(later.wait_for(kLongReadAnswerBound), std::future_status::ready);
    if (c.stages) {
      EXPECT_TRUE(refused(later.get())) << later.get().status << " " << later.get().body;
    } else {
      EXPECT_EQ(later.get().status, 200) << later.get().body;
    }
    EXPECT_EQ(number("SELECT count(*) FROM sales"), sales_before + (c.stages ? 0 : 1));
  }

  // Once a restore waits for the next start, a backup is still a copy of these records: made,
  // answered with its path and remembered as the last backup.
  auto after = send("make_backup", backup_of(), "after");
  ASSERT_EQ(after.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(after.get().status, 200) << after.get().body;
  const std::string made = Json::parse(after.get().body).get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(made));
  EXPECT_EQ(ok("last_backup")["path"], made);
}

// A stop begins no call still waiting for its turn: a restore and backups sent behind a backup
// under way are answered that the till is closing and never begin, as is a call sent after the
// stop; the backup under way is made and answered as usual, and the dispatcher is drained as soon
// as it ends.
TEST_F(BackupLaneTest, AStopBeginsNoCallWaitingForItsTurn) {
  const auto first = std::chrono::steady_clock::now();
  const std::string kept = ok("make_backup", {{"folder", drive_.path().string()},
                                              {"password", "a long backup password"}})
                               .get<std::string>();
  // What one backup takes on this machine now. The drain ends with the backup under way: it
  // begins none of those waiting (counted below), and is not held by any timer of its own, so it
  // is done within a few backups' time however loaded the machine is.
  const auto one_backup = std::chrono::steady_clock::now() - first;
  const int64_t sales_before = number("SELECT count(*) FROM sales");
  auto begun = send("make_backup", backup_of(), "begun");
  ASSERT_TRUE(HeldBackups::wait_entered(1, kLongReadAnswerBound)) << "the backup never began";
  const std::vector<std::pair<const char*, std::shared_future<shell::BridgeReply>>> waiting = {
      {"restore",
       send("restore_backup", {{"path", kept}, {"password", "a long backup password"}}, "restore")},
      {"second backup", send("make_backup", backup_of(), "second")},
      {"found", send("find_backups", {{"folder", drive_.path().string()}}, "found")},
      {"third backup", send("make_backup", backup_of(), "third")},
  };
  // The command thread hands calls on in the order sent: once this is answered, every call above
  // waits in the backups' lane.
  auto status = send("app_status", Json::object(), "app_status");
  ASSERT_EQ(status.wait_for(kLongReadAnswerBound), std::future_status::ready);

  held_.stop();
  const std::string closing = Json(std::string(core::refusal_text::TILL_CLOSING)).dump();
  for (const auto& [label, answer] : waiting) {
    SCOPED_TRACE(label);
    ASSERT_EQ(answer.wait_for(kLongReadAnswerBound), std::future_status::ready)
        << "not answered until the backup under way ended";
    EXPECT_EQ(answer.get().status, 400);
    EXPECT_EQ(answer.get().body, closing);
  }
  auto after = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "after");
  ASSERT_EQ(after.wait_for(kLongReadAnswerBound), std::future_status::ready);
  EXPECT_EQ(after.get().body, closing);
  EXPECT_EQ(begun.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  const auto released = std::chrono::steady_clock::now();
  HeldBackups::release();
  held_.drain();
  EXPECT_LT(std::chrono::steady_clock::now() - released,
            std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(5), 4 * one_backup));
  ASSERT_EQ(begun.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(begun.get().status, 200) << begun.get().body;
  // Only the backup under way was made; the restore staged nothing, nor was the sale kept.
  EXPECT_EQ(HeldBackups::entered().load(), 1);
  int made = 0;
  for (const auto& file : std::filesystem::directory_iterator(drive_.path() / app::BACKUP_FOLDER))
    made += file.path().extension() == "." + std::string(app::BACKUP_EXTENSION);
  EXPECT_EQ(made, 2);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / db::RESTORED_FILE));
  EXPECT_EQ(number("SELECT count(*) FROM sales"), sales_before);
}

// A call is judged by the calls sent before it, never by one sent after: a sign-in sent before a
// restore, which checks its PIN and signs in while that restore runs, is answered as if no restore
// had been sent once the restore fails; a sale sent after the restore is refused while it runs.
class RestoreOrderTest : public HeldRowTest<HeldSignInsAndRestores> {
 protected:
  testing::TempDir drive_;
};

TEST_F(RestoreOrderTest, ASignInSentBeforeARestoreThatFailsIsAnsweredAsIfNoneWasSent) {
  const std::string kRestoring =
      "a backup is being restored, so nothing can be saved until Vantolo starts again with its "
      "records";
  const std::string kept = ok("make_backup", {{"folder", drive_.path().string()},
                                              {"password", "a long backup password"}})
                               .get<std::string>();
  auto signed_in = send("sign_in", {{"userId", owner_id}, {"pin", "1234"}}, "sign_in");
  ASSERT_TRUE(HeldSignIns::wait_entered(1, kLongReadAnswerBound)) << "the sign-in never began";
  auto restored = send("restore_backup",
                       {{"path", kept}, {"password", "not the backup's password"}}, "restored");
  ASSERT_TRUE(HeldRestores::wait_entered(1, kLongReadAnswerBound)) << "the restore never began";
  auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale");
  ASSERT_EQ(sale.wait_for(kLongReadAnswerBound), std::future_status::ready);
  EXPECT_EQ(sale.get().status, 400);
  EXPECT_EQ(Json::parse(sale.get().body).value("message", ""), kRestoring) << sale.get().body;

  // The sign-in checks its PIN and writes its entry while the restore is under way.
  HeldSignIns::release();
  ASSERT_EQ(signed_in.wait_for(kLongReadAnswerBound), std::future_status::ready);
  EXPECT_EQ(signed_in.get().status, 200) << signed_in.get().body;
  EXPECT_EQ(Json::parse(signed_in.get().body).value("user_id", ""), owner_id);

  HeldRestores::release();
  ASSERT_EQ(restored.wait_for(kLongReadAnswerBound), std::future_status::ready);
  EXPECT_EQ(restored.get().status, 400) << restored.get().body;
  auto later = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "later");
  ASSERT_EQ(later.wait_for(kLongReadAnswerBound), std::future_status::ready);
  EXPECT_EQ(later.get().status, 200) << later.get().body;
}

// Sign-ins on their lane, each held before its PIN is checked.
using SignInLaneTest = HeldRowTest<HeldSignIns>;

// Network calls on their pool, each sync round held before it reaches the network.
class NetworkCallTest : public HeldRowTest<HeldSyncs> {
 protected:
  testing::TempDir drive_;
};

// Network calls that wait out a silent peer fill only their own pool: a call on each lane, the
// task pool's calls and an immediate call sent meanwhile are all answered.
TEST_F(NetworkCallTest, EveryOtherCallIsAnsweredWhileTheNetworkCallsWait) {
  const unsigned network = commands::Dispatcher::NETWORK_THREADS;
  std::vector<std::shared_future<shell::BridgeReply>> syncs;
  for (unsigned i = 0; i < network; ++i) syncs.push_back(send("sync_now", Json::object(), "sync"));
  ASSERT_TRUE(HeldSyncs::wait_entered(static_cast<int>(network), kLongReadAnswerBound))
      << "the sync rounds never all began";
  const std::vector<std::pair<const char*, std::shared_future<shell::BridgeReply>>> others = {
      {"report", send("report", report_of("2027-01-01", "2027-01-31"), "report")},
      {"list_items", send("list_items", Json::object(), "list_items")},
      {"find_backups", send("find_backups", {{"folder", drive_.path().string()}}, "find_backups")},
      {"report_xlsx", send("report_xlsx", report_of("2027-01-01", "2027-01-31"), "report_xlsx")},
      {"import_preview", send_file("import_preview", item_sheet(2), "import_preview")},
      {"complete_sale",
       send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale")},
      {"app_status", send("app_status", Json::object(), "app_status")},
  };
  for (const auto& [name, answer] : others) {
    ASSERT_EQ(answer.wait_for(kLongReadAnswerBound), std::future_status::ready)
        << name << " waited behind the network calls";
    EXPECT_EQ(answer.get().status, 200) << name << ": " << answer.get().body;
  }
  for (const auto& sync : syncs)
    EXPECT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  HeldSyncs::release();
  for (const auto& sync : syncs)
    ASSERT_EQ(sync.wait_for(kLongReadAnswerBound), std::future_status::ready)
        << "a sync round was never answered";
  EXPECT_EQ(HeldSyncs::entered().load(), static_cast<int>(network));
}

// Runs the test named `test` of this program again inside a network namespace of its own that
// holds only loopback, where a probe of the shop's network reaches nothing real; answers whether
// it passed there, with what it printed.
std::pair<bool, std::string> passes_in_own_network(const std::string& test) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string cmd = "VANTOLO_IN_NETNS=1 unshare -rn sh -c 'ip link set lo up && exec " +
                          self + " --gtest_filter=" + test + "' 2>&1";
  std::string out;
  FILE* child = ::popen(cmd.c_str(), "r");
  if (!child) return {false, "could not start the run in a namespace of its own"};
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, child)) out.append(chunk, n);
  const int status = ::pclose(child);
  return {status == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos, out};
}

// A call that can answer from the till's own state, or waits on the network no longer than a
// short bound of its own, answers in that time while the network calls wait out a silent peer:
// the search for the main computer (its own 1.5 s), and a link refused because the till is
// linked already.
TEST_F(NetworkCallTest, CallsThatWaitOnNoSilentPeerAnswerWhileTheNetworkCallsWait) {
  if (!std::getenv("VANTOLO_IN_NETNS")) {
    // The search probes the shop's network: it runs only where that network is loopback alone.
    auto [passed, out] = passes_in_own_network(
        "NetworkCallTest.CallsThatWaitOnNoSilentPeerAnswerWhileTheNetworkCalls"
        "Wait");
    EXPECT_TRUE(passed) << "the run in a network namespace of its own (unshare -rn) failed:\n"
                        << out;
    return;
  }
  exec("INSERT INTO sync_state (key, value) VALUES ('server_url', 'http://127.0.0.1:9'), "
       "('token', 'a-token')");
  const unsigned network = commands::Dispatcher::NETWORK_THREADS;
  std::vector<std::shared_future<shell::BridgeReply>> syncs;
  for (unsigned i = 0; i < network; ++i) syncs.push_back(send("sync_now", Json::object(), "sync"));
  ASSERT_TRUE(HeldSyncs::wait_entered(static_cast<int>(network), kLongReadAnswerBound))
      << "the sync rounds never all began";
  auto found = send("find_main_computers", Json::object(), "found");
  auto linked =
      send("connect_shop", {{"url", "http://127.0.0.1:9"}, {"code", "ABCD-2345"}}, "linked");
  for (const auto* answer : {&found, &linked})
    ASSERT_EQ(answer->wait_for(kLongReadAnswerBound), std::future_status::ready)
        << "a call that needs no silent peer waited behind the network calls";
  EXPECT_EQ(found.get().status, 200) << found.get().body;
  EXPECT_TRUE(Json::parse(found.get().body).is_array()) << found.get().body;
  ASSERT_EQ(linked.get().status, 400) << linked.get().body;
  EXPECT_EQ(Json::parse(linked.get().body)["message"], "this shop is already connected");
  for (const auto& sync : syncs)
    EXPECT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  HeldSyncs::release();
  for (const auto& sync : syncs)
    ASSERT_EQ(sync.wait_for(kLongReadAnswerBound), std::future_status::ready);
}

using LinkLaneTest = HeldRowTest<HeldLinks>;

// Links one at a time, in order: a second connect waits for the first, holding no thread, so
// the devices list and a sync round sent meanwhile are answered.
TEST_F(LinkLaneTest, LinksGoOneAtATimeAndHoldUpNoOtherNetworkCall) {
  const Json connect = {{"url", "http://127.0.0.1:9"}, {"code", "ABCD-2345"}};
  auto first = send("connect_shop", connect, "first");
  ASSERT_TRUE(HeldLinks::wait_entered(1, kLongReadAnswerBound)) << "the first link never began";
  auto second = send("connect_shop", connect, "second");
  auto devices = send("cloud_devices", Json::object(), "devices");
  auto sync = send("sync_now", Json::object(), "sync");
  for (const auto* answer : {&devices, &sync})
    ASSERT_EQ(answer->wait_for(kLongReadAnswerBound), std::future_status::ready)
        << "a network call waited behind a link";
  EXPECT_EQ(HeldLinks::entered().load(), 1) << "two links ran at once";
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  HeldLinks::release();
  ASSERT_EQ(second.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const std::vector<std::string> order = answered_in_order();
  const auto at = [&](const char* label) { return std::find(order.begin(), order.end(), label); };
  EXPECT_LT(at("first"), at("second"));
  EXPECT_EQ(HeldLinks::entered().load(), 2);
}

// Who is signed in when a sign-in is sent, who signs in, and whether the calls sent after it
// wait for it: only when its outcome can change who they run as. A call on the command thread
// and calls on the lanes (the item list, the stock's lists) wait alike, as they did when every
// call ran after the one sent before it; the same person signing in again after the idle limit
// can change it (their session has run out).
TEST_F(SignInLaneTest, CallsAfterASignInWaitOnlyWhenItCanChangeWhoIsSignedIn) {
  struct Case {
    const char* label;
    bool owner_signed_in;   // else nobody is
    bool past_idle_limit;   // the owner's session has run out when the sign-in is sent
    bool cashier_signs_in;  // else the owner
    bool wrong_pin;
    bool calls_wait;
    const char* runs_as;  // the name the status call's session shows
  };
  const Case cases[] = {
      {"the owner again", true, false, false, false, false, "Ama"},
      {"the owner again, with a wrong PIN", true, false, false, true, false, "Ama"},
      {"a cashier over the owner", true, false, true, false, true, "Kofi"},
      {"the owner with nobody signed in", false, false, false, false, true, "Ama"},
      {"the owner again, past the idle limit", true, true, false, false, true, "Ama"},
  };
  const std::string cashier = add_cashier("Kofi", "5678");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HeldSignIns::reset();
    ASSERT_TRUE(app::sign_in(*till(), owner_id, "1234"));
    if (!c.owner_signed_in) app::sign_out(*till());
    // The shop's idle lock is 5 minutes.
    if (c.past_idle_limit) clock->advance(5 * 60 + 1);
    const Json who = {{"userId", c.cashier_signs_in ? cashier : owner_id},
                      {"pin", c.wrong_pin ? "0000" : (c.cashier_signs_in ? "5678" : "1234")}};
    auto signed_in = send("sign_in", who, "sign_in");
    ASSERT_TRUE(HeldSignIns::wait_entered(1, kLongReadAnswerBound));
    // The lanes' calls first: a call on the command thread that waits holds every later one.
    auto listed = send("list_items", Json::object(), "list_items");
    auto overview = send("stock_overview", Json::object(), "stock_overview");
    auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale");
    auto status = send("app_status", Json::object(), "app_status");
    const std::vector<std::shared_future<shell::BridgeReply>*> after = {&sale, &listed, &overview,
                                                                        &status};
    if (c.calls_wait) {
      EXPECT_EQ(status.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
          << "a call ran before the sign-in it was sent after";
      for (auto* answer : after)
        EXPECT_EQ(answer->wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "a call ran before the sign-in it was sent after";
    } else {
      for (auto* answer : after)
        ASSERT_EQ(answer->wait_for(kLongReadAnswerBound), std::future_status::ready)
            << "the calls waited behind the sign-in";
    }
    EXPECT_EQ(signed_in.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    HeldSignIns::release();
    ASSERT_EQ(signed_in.wait_for(kLongReadAnswerBound), std::future_status::ready);
    for (auto* answer : after)
      ASSERT_EQ(answer->wait_for(kLongReadAnswerBound), std::future_status::ready);
    EXPECT_EQ(signed_in.get().status, c.wrong_pin ? 400 : 200) << signed_in.get().body;
    for (auto* answer : after) EXPECT_EQ(answer->get().status, 200) << answer->get().body;
    ASSERT_EQ(status.get().status, 200) << status.get().body;
    EXPECT_EQ(Json::parse(status.get().body)["session"]["name"], c.runs_as);
  }
}

// A sign-out sent after a sign-in always waits for it: the sign-in never signs its person in
// again after the sign-out has answered.
TEST_F(SignInLaneTest, ASignOutSentAfterASignInEndsTheSessionItMade) {
  auto signed_in = send("sign_in", {{"userId", owner_id}, {"pin", "1234"}}, "sign_in");
  auto out = send("sign_out", Json::object(), "sign_out");
  auto status = send("app_status", Json::object(), "app_status");
  HeldSignIns::release();
  ASSERT_EQ(status.wait_for(kLongReadAnswerBound), std::future_status::ready);
  EXPECT_EQ(signed_in.get().status, 200) << signed_in.get().body;
  EXPECT_EQ(out.get().status, 200) << out.get().body;
  EXPECT_TRUE(Json::parse(status.get().body)["session"].is_null()) << status.get().body;
  EXPECT_EQ(answered_in_order(), (std::vector<std::string>{"sign_in", "sign_out", "app_status"}));
}

// A call queued on its lane is checked as the session that sent it, whoever signs in or out
// before it runs: a cashier's report queued behind a stock list stays forbidden when the owner
// signs in meanwhile, and the owner's stays the owner's after a sign-out.
TEST_F(LongReadBridgeTest, AQueuedCallRunsAsTheSessionThatSentIt) {
  struct Case {
    const char* label;
    bool sent_by_owner;
    bool owner_signs_in_after;  // after the sign-out; else nobody does
    int status;
  };
  const Case cases[] = {
      {"a cashier's report, then the owner signs in", false, true, 400},
      {"the owner's report, then a sign-out", true, false, 200},
      {"the owner's report, then a sign-out and the owner again", true, true, 200},
  };
  const std::string cashier = add_cashier("Kofi", "5678");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.sent_by_owner ? app::sign_in(*till(), owner_id, "1234")
                                : app::sign_in(*till(), cashier, "5678"));
    HeldReader reader(*shared());
    auto overview = send("stock_overview", Json::object(), "stock_overview");
    auto report = send("report", report_of("2027-01-01", "2027-01-31"), "report");
    auto out = send("sign_out", Json::object(), "sign_out");
    ASSERT_EQ(out.wait_for(kLongReadAnswerBound), std::future_status::ready);
    if (c.owner_signs_in_after) {
      auto in = send("sign_in", {{"userId", owner_id}, {"pin", "1234"}}, "sign_in");
      ASSERT_EQ(in.wait_for(kLongReadAnswerBound), std::future_status::ready);
      ASSERT_EQ(in.get().status, 200) << in.get().body;
    }
    EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    reader.release();
    ASSERT_EQ(report.wait_for(kLongReadAnswerBound), std::future_status::ready);
    EXPECT_EQ(overview.get().status, 200) << overview.get().body;
    ASSERT_EQ(report.get().status, c.status) << report.get().body;
    if (c.status != 200) {
      EXPECT_EQ(Json::parse(report.get().body)["code"], "forbidden");
    }
    app::sign_out(*till());
  }
}

// A page names the sign-in it acts in. A call sent in a sign-in that has ended (anyone's sign-in
// since, the same person's again included) is refused as signed out as it is sent, on the command
// thread or on its lane, even when its turn there comes after yet another sign-in; a call in the
// till's own sign-in, one that names none, and the status run as ever.
TEST_F(LongReadBridgeTest, ACallSentInASignInThatHasEndedIsRefusedAsSignedOut) {
  const std::string cashier = add_cashier("Kofi", "5678");
  const auto named = [this](const std::string& name, const Json& body, const std::string& sign_in,
                            const std::string& label) {
    return submit(
        shell::BridgeCall{name, body.dump(), {{std::string(commands::SIGN_IN_HEADER), sign_in}}},
        label);
  };
  const auto code_of = [](const shell::BridgeReply& r) { return Json::parse(r.body)["code"]; };
  auto kofi = app::sign_in(*till(), cashier, "5678");
  ASSERT_TRUE(kofi);
  // Kofi's page still shows him while Ama signs in at another.
  auto ama = app::sign_in(*till(), owner_id, "1234");
  ASSERT_TRUE(ama);
  ASSERT_NE(kofi->session_id, ama->session_id);
  const Json report = report_of("2027-01-01", "2027-01-31");
  {
    HeldReader reader(*shared());
    auto kofis_report = named("report", report, kofi->session_id, "kofi's report");
    auto amas_report = named("report", report, ama->session_id, "ama's report");
    auto kofis_sale = named("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}},
                            kofi->session_id, "kofi's sale");
    auto kofis_status = named("app_status", Json::object(), kofi->session_id, "status");
    ASSERT_EQ(kofis_status.wait_for(kLongReadAnswerBound), std::future_status::ready);
    EXPECT_EQ(kofis_status.get().status, 200);
    EXPECT_EQ(Json::parse(kofis_status.get().body)["session"]["name"], "Ama");
    ASSERT_EQ(kofis_sale.get().status, 400) << kofis_sale.get().body;
    EXPECT_EQ(code_of(kofis_sale.get()), "signed_out");
    // Ama signs in again before the reports' turn: her report keeps the sign-in it was sent in.
    auto again = send("sign_in", {{"userId", owner_id}, {"pin", "1234"}}, "again");
    ASSERT_EQ(again.wait_for(kLongReadAnswerBound), std::future_status::ready);
    ASSERT_EQ(again.get().status, 200) << again.get().body;
    EXPECT_EQ(amas_report.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    reader.release();
    ASSERT_EQ(kofis_report.wait_for(kLongReadAnswerBound), std::future_status::ready);
    ASSERT_EQ(amas_report.wait_for(kLongReadAnswerBound), std::future_status::ready);
    EXPECT_EQ(kofis_report.get().status, 400) << kofis_report.get().body;
    EXPECT_EQ(code_of(kofis_report.get()), "signed_out");
    EXPECT_EQ(amas_report.get().status, 200) << amas_report.get().body;
  }
  // Her earlier sign-in has ended with the new one; a call that names none runs as the till's.
  auto stale = named("sales_today", Json::object(), ama->session_id, "stale");
  auto unnamed = send("sales_today", Json::object(), "unnamed");
  ASSERT_EQ(unnamed.wait_for(kLongReadAnswerBound), std::future_status::ready);
  EXPECT_EQ(stale.get().status, 400) << stale.get().body;
  EXPECT_EQ(code_of(stale.get()), "signed_out");
  ASSERT_EQ(unnamed.get().status, 200) << unnamed.get().body;
  EXPECT_TRUE(Json::parse(unnamed.get().body).empty()) << "a sale of an ended sign-in was recorded";
}

// A call queued on its lane counts as the person's activity when they sent it, never when its
// turn comes: one whose turn comes after the idle limit leaves the till signed out for whoever
// comes to it next, as a call run then would have found it.
TEST_F(LongReadBridgeTest, AQueuedCallThatStartsPastTheIdleLimitLeavesTheTillSignedOut) {
  struct Case {
    const char* label;
    bool import;  // else a report
  };
  const Case cases[] = {{"a report", false}, {"an import's preview", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(app::sign_in(*till(), owner_id, "1234"));
    HeldReader reader(*shared());
    clock->advance(60);
    auto queued = c.import ? send_file("import_preview", item_sheet(2), "queued")
                           : send("report", report_of("2027-01-01", "2027-01-31"), "queued");
    // The command thread has handed the call on once it answers one sent after it.
    ASSERT_EQ(send("no_such_command", Json::object(), "marker").wait_for(kLongReadAnswerBound),
              std::future_status::ready);
    // The owner walks away: the shop's idle lock (5 minutes) runs out while the call waits.
    clock->advance(5 * 60);
    EXPECT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    reader.release();
    ASSERT_EQ(queued.wait_for(kLongReadAnswerBound), std::future_status::ready);
    // Sent while the owner was at the till, it is answered as theirs ...
    EXPECT_EQ(queued.get().status, 200) << queued.get().body;
    // ... and leaves nobody signed in.
    auto status = send("app_status", Json::object(), "app_status");
    ASSERT_EQ(status.wait_for(kLongReadAnswerBound), std::future_status::ready);
    EXPECT_TRUE(Json::parse(status.get().body)["session"].is_null()) << status.get().body;
    auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale");
    ASSERT_EQ(sale.wait_for(kLongReadAnswerBound), std::future_status::ready);
    EXPECT_EQ(Json::parse(sale.get().body)["code"], "signed_out") << sale.get().body;
  }
}

// The item sheet's names, each counted once whatever its letter case.
std::map<std::string, int> item_names(app::AppShared& shared) {
  std::map<std::string, int> names;
  auto g = shared.lock();
  auto rows = g.conn().query_text("SELECT group_concat(lower(name), char(10)) FROM items");
  EXPECT_TRUE(rows && *rows);
  std::string all = rows && *rows ? **rows : "";
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    ++names[all.substr(at, end - at)];
    at = end + 1;
  }
  return names;
}

// How long a test lets imports read their file and match it before it lets their writes go:
// far above a small file's read, so both have read the same catalogue when they write, and far
// below the time a write waits for the database's own lock.
constexpr auto kImportReadTime = std::chrono::milliseconds(800);

// Another connection's write transaction on the till's database, held until committed: a write
// of the till then waits for the database's lock, holding the till's own lock meanwhile, while
// its reads go on.
class SideWrite {
 public:
  explicit SideWrite(app::AppShared& shared) {
    auto side = db::open_beside(shared.lock().conn().db());
    EXPECT_TRUE(side) << side.error().debug();
    side_.emplace(std::move(*side));
    auto begun = side_->exec("BEGIN IMMEDIATE");
    EXPECT_TRUE(begun) << begun.error().debug();
  }
  ~SideWrite() { commit(); }
  db::Db& db() { return *side_; }
  void commit() {
    if (!side_ || committed_) return;
    committed_ = true;
    auto done = side_->exec("COMMIT");
    EXPECT_TRUE(done) << done.error().debug();
  }

 private:
  std::optional<db::Db> side_;
  bool committed_ = false;
};

// Two commits of one file at once, each having matched it against the same catalogue: the items
// are added once, and the later commit answers with the catalogue's own sentence.
TEST_F(LongReadBridgeTest, TwoImportsOfOneFileAtOnceAddEachItemOnce) {
  constexpr int kRows = 200;
  const std::string sheet = item_sheet(kRows);
  std::shared_future<shell::BridgeReply> first, second;
  {
    SideWrite writes(*shared());  // both read and match the file, then wait here to write
    first = send_file("import_commit", sheet, "first");
    second = send_file("import_commit", sheet, "second");
    std::this_thread::sleep_for(kImportReadTime);
  }
  ASSERT_EQ(first.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kLongReadAnswerBound), std::future_status::ready);
  const auto a = first.get(), b = second.get();
  ASSERT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << "\n" << b.body;
  const auto& added = a.status == 200 ? a : b;
  const auto& refused = a.status == 200 ? b : a;
  EXPECT_EQ(Json::parse(added.body), kRows);
  EXPECT_EQ(Json::parse(refused.body)["code"], "invalid") << refused.body;
  EXPECT_TRUE(Json::parse(refused.body)["message"].get<std::string>().starts_with(
      "there is already an item called Tea "))
      << refused.body;
  auto names = item_names(*shared());
  EXPECT_EQ(names.size(), static_cast<size_t>(kRows + 1));
  for (const auto& [name, count] : names) EXPECT_EQ(count, 1) << name;
}

// A sale sent while an import's write is under way goes in first: the import gives its write
// up, lets the sale in and writes again after it, every row once. The import's write is held at
// its start by another connection's write, with the sale waiting behind it.
TEST_F(LongReadBridgeTest, AnImportsWriteGivesWayToASaleSentMeanwhile) {
  constexpr int kRows = 300;
  std::shared_future<shell::BridgeReply> imported, sale;
  {
    SideWrite writes(*shared());
    imported = send_file("import_commit", item_sheet(kRows), "import");
    std::this_thread::sleep_for(kImportReadTime);
    sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(sale.wait_for(kLongReadAnswerBound), std::future_status::ready);
  ASSERT_EQ(imported.wait_for(kLongReadAnswerBound), std::future_status::ready);
  EXPECT_EQ(sale.get().status, 200) << sale.get().body;
  ASSERT_EQ(imported.get().status, 200) << imported.get().body;
  EXPECT_EQ(Json::parse(imported.get().body), kRows);
  // The sale's movement was written before every one of the import's.
  auto order = shared()->lock().conn().query_text(
      "SELECT ((SELECT min(rowid) FROM stock_movements WHERE type = 'sale') < (SELECT "
      "min(rowid) FROM stock_movements WHERE reason = 'opening_stock' AND note = 'imported')) "
      "|| ',' || "
      "(SELECT count(*) FROM stock_movements WHERE reason = 'opening_stock' AND note = "
      "'imported') || ',' || (SELECT count(*) FROM items)");
  ASSERT_TRUE(order && *order);
  EXPECT_EQ(**order, fmt::format("1,{},{}", kRows, kRows + 1));
}

// An item saved while an import runs, with a name (in another letter case) or a barcode from
// its file: one item of that name or barcode either way, the later write refused with the
// catalogue's sentence. Saved between the import's read and its write, the import refuses;
// saved beside it through the command thread, whichever writes second does.
TEST_F(LongReadBridgeTest, AnItemSavedBesideAnImportIsNeverAddedTwice) {
  struct Case {
    const char* label;
    bool by_barcode;  // the saved item has the file's barcode under another name
    bool between;     // saved between the import's read and its write; else beside it
  };
  const Case cases[] = {
      {"a name, between", false, true},
      {"a barcode, between", true, true},
      {"a name, beside", false, false},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    const std::string name = fmt::format("Syrup {}", n), barcode = fmt::format("600{}", n);
    std::string sheet = "Name,Category,Selling price,Cost price,Opening stock,Barcode\n";
    for (int i = 0; i < 50; ++i) sheet += fmt::format("Juice {} {},Drinks,500,300,10,\n", n, i);
    sheet += fmt::format("{},Drinks,500,300,10,{}\n", name, barcode);
    // The saved item: the file's name in capitals, or another name with the file's barcode.
    const std::string saved = c.by_barcode ? fmt::format("Cordial {}", n) : core::to_upper(name);
    std::shared_future<shell::BridgeReply> imported, save;
    {
      SideWrite writes(*shared());
      imported = send_file("import_commit", sheet, "import");
      std::this_thread::sleep_for(kImportReadTime);
      if (c.between) {
        // What a save committing first writes, written in the transaction the import waits for.
        auto r = writes.db().exec(fmt::format(
            "INSERT INTO items (id, shop_id, name, barcode, base_unit, sell_price, created_at, "
            "updated_at) VALUES ('saved-{0}', '{1}', '{2}', {3}, 'piece', 500, "
            "'2027-01-01T00:00:00.000Z', '2027-01-01T00:00:00.000Z')",
            n, shop_id, saved, c.by_barcode ? fmt::format("'{}'", barcode) : "NULL"));
        ASSERT_TRUE(r) << r.error().debug();
      } else {
        Json item = {
            {"name", saved},        {"category_id", nullptr}, {"generic_name", nullptr},
            {"strength", nullptr},  {"form", nullptr},        {"barcode", nullptr},
            {"base_unit", "piece"}, {"pack_unit", nullptr},   {"pack_size", nullptr},
            {"cost_price", 300},    {"sell_price", 500},      {"reorder_level", 0},
            {"rx_only", false},     {"pack_price", nullptr},  {"wholesale_price", nullptr}};
        save = send("save_item", {{"req", {{"id", nullptr}, {"item", item}, {"opening_stock", 0}}}},
                    "save");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_EQ(imported.wait_for(kLongReadAnswerBound), std::future_status::ready);
    const auto im = imported.get();
    if (c.between) {
      ASSERT_EQ(im.status, 400) << im.body;
      EXPECT_EQ(Json::parse(im.body)["message"],
                c.by_barcode ? fmt::format("that barcode is already on {}", saved)
                             : fmt::format("there is already an item called {}", name))
          << im.body;
      EXPECT_FALSE(item_names(*shared()).contains(fmt::format("juice {} 0", n)))
          << "the refused import left items behind";
    } else {
      ASSERT_EQ(save.wait_for(kLongReadAnswerBound), std::future_status::ready);
      const auto sv = save.get();
      ASSERT_EQ((im.status == 200) + (sv.status == 200), 1) << im.body << "\n" << sv.body;
      const auto& refused = im.status == 200 ? sv : im;
      EXPECT_TRUE(Json::parse(refused.body)["message"].get<std::string>().starts_with(
          "there is already an item called "))
          << refused.body;
    }
    auto names = item_names(*shared());
    EXPECT_EQ(names[core::to_lower(name)], c.by_barcode ? 0 : 1);
    auto holders = shared()->lock().conn().query_text(
        fmt::format("SELECT CAST(count(*) AS TEXT) FROM items WHERE barcode = '{}'", barcode));
    ASSERT_TRUE(holders && *holders);
    // The file's barcode is on the saved item, or on the file's item when the import went in.
    EXPECT_EQ(**holders, c.by_barcode || im.status == 200 ? "1" : "0");
  }
}

// Sign-ins on a thread of their own never wait for the pool: a slow sign-in, a second one sent
// while it runs (the sign-in screen's "Not X?"), then four calls that read the session, each on
// a lane or worker of its own, then a sale and a status call. Every call is answered, the calls
// sent after the sign-ins run as the person the last one signed in, and the dispatcher drains.
TEST_F(SignInLaneTest, ASlowSignInNeverHangsTheCallsThatWaitForIt) {
  const std::string cashier = add_cashier("Kofi", "5678");
  ASSERT_TRUE(app::sign_in(*till(), owner_id, "1234"));
  auto first = send("sign_in", {{"userId", cashier}, {"pin", "5678"}}, "first sign_in");
  auto second = send("sign_in", {{"userId", owner_id}, {"pin", "1234"}}, "second sign_in");
  ASSERT_TRUE(HeldSignIns::wait_entered(1, kLongReadAnswerBound));
  std::vector<std::shared_future<shell::BridgeReply>> readers = {
      send("report", report_of("2027-01-01", "2027-01-31"), "report"),
      send("list_items", Json::object(), "list_items"),
      send_file("import_preview", item_sheet(2), "import_preview"),
      send("sync_now", Json::object(), "sync_now"),
  };
  // The first sign-in's PIN check takes its time, as a slow till's does.
  std::thread slow([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    HeldSignIns::release();
  });
  auto sale = send("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}}, "sale");
  auto status = send("app_status", Json::object(), "app_status");
  for (auto* answer : {&first, &second, &sale, &status})
    ASSERT_EQ(answer->wait_for(kLongReadAnswerBound), std::future_status::ready)
        << "a call was never answered";
  for (auto& r : readers)
    ASSERT_EQ(r.wait_for(kLongReadAnswerBound), std::future_status::ready)
        << "a call reading the session was never answered";
  slow.join();
  EXPECT_EQ(first.get().status, 200) << first.get().body;
  EXPECT_EQ(second.get().status, 200) << second.get().body;
  EXPECT_EQ(sale.get().status, 200) << sale.get().body;
  EXPECT_EQ(Json::parse(status.get().body)["session"]["name"], "Ama");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(readers[i].get().status, 200) << readers[i].get().body;
  // No link to a shop: the sync round is refused, but as the owner's, never as signed out.
  const Json synced = Json::parse(readers[3].get().body);
  EXPECT_FALSE(synced.is_object() && synced.value("code", "") == "signed_out") << synced;
  held_.drain();
}

}  // namespace
}  // namespace vantolo
