// A restore through the real dispatcher and its pool, held up once it has copied the records
// (at a test gate the test lets go when it is ready): a sign-out meanwhile changes
// nothing of the restore's answer, and from the moment it begins until the next start the till
// refuses every write, so nothing answered as saved is set aside at the restart; a restore that
// fails leaves nothing waiting and the till taking sales again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/backup/backup.hpp"
#include "db/keystore.hpp"
#include "db/restore_swap.hpp"
#include "platform/test_gate.hpp"
#include "selling_fixture.hpp"
#include "support/fifo_gate.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using selling_test::SellingTill;

constexpr auto kBound = std::chrono::seconds(60);
constexpr char kPassword[] = "a long backup password";
constexpr char kRestoring[] =
    "a backup is being restored, so nothing can be saved until Vantolo starts again with its "
    "records";

// This program's folder of test gates, opened before any thread runs.
using testing::test_gates;
const bool GATES_OPENED = !test_gates().empty();

// The restore held at its gate once its copy of the records is made, before it takes its name:
// the restore is under way until the test lets it go.
class HeldRestore {
 public:
  HeldRestore() : at_(test_gates() / std::string(app::RESTORE_COPIED_GATE)) {
    fs::remove(at_);
    gate_.emplace(at_);
  }
  ~HeldRestore() {
    release();
    fs::remove(at_);
  }
  // Whether the restore has come to its gate within the bound: it then waits there.
  bool wait_reader() { return testing::FifoGate::wait_until_any_held(kBound); }
  void release() {
    if (released_) return;
    released_ = true;
    (void)gate_->release_writer();
  }

 private:
  fs::path at_;
  std::optional<testing::FifoGate> gate_;
  bool released_ = false;
};

class RestoreTest : public ::testing::Test, protected SellingTill {
 protected:
  void SetUp() override {
    open(false);
    add_item({"rice", "Rice 1kg", 1250});
    receive("rice", 50);
    till()->with_data_dir(tmp_.path());
    backup_ = ok("make_backup", {{"folder", drive_.path().string()}, {"password", kPassword}})
                  .get<std::string>();
  }
  void TearDown() override {
    dispatcher_.drain();
    close();
  }

  // Sends a call without waiting for its answer, as the interface does.
  std::future<commands::Answer> send(const std::string& name, Json body) {
    auto answered = std::make_shared<std::promise<commands::Answer>>();
    auto out = answered->get_future();
    EXPECT_TRUE(dispatcher_.dispatch_command(
        commands::Call{name, std::move(body), {}},
        [answered](commands::Answer a) { answered->set_value(std::move(a)); }));
    return out;
  }

  std::future<commands::Answer> restore() {
    return send("restore_backup", {{"path", backup_}, {"password", kPassword}});
  }

  static std::string message_of(const commands::Answer& a) {
    return a.value.is_object() && a.value.contains("message")
               ? a.value["message"].get<std::string>()
               : a.value.dump();
  }

  bool staged() const { return fs::exists(tmp_.path() / db::RESTORED_FILE); }

  testing::TempDir drive_;
  std::string backup_;
};

TEST_F(RestoreTest, SignOutWhileARestoreRunsLeavesItsAnswerTrue) {
  ASSERT_TRUE(GATES_OPENED);
  HeldRestore key;
  auto restored = restore();
  ASSERT_TRUE(key.wait_reader()) << "the restore never came to its gate";
  // The interface's idle lock signs the owner out while the restore runs.
  ok("sign_out");
  key.release();
  ASSERT_EQ(restored.wait_for(kBound), std::future_status::ready);
  const commands::Answer a = restored.get();
  // Either the restore finished as it answers, or it left nothing to be swapped in.
  EXPECT_EQ(a.ok, staged()) << a.value.dump();
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["shop_name"], "Kings");
  // Its audit entry names the owner who began it.
  EXPECT_EQ(text("SELECT user_id FROM audit_log WHERE action = 'backup.restored'"), owner_id);
}

TEST_F(RestoreTest, SalesFromTheRestoresBeginningToTheRestartAreRefusedAndNoneIsLost) {
  const int64_t receipt_before = next_receipt_no();
  ASSERT_TRUE(GATES_OPENED);
  HeldRestore key;
  auto restored = restore();
  ASSERT_TRUE(key.wait_reader()) << "the restore never came to its gate";
  // A sale sent while the restore prepares its records: refused, nothing kept, no number given.
  auto during = call("complete_sale", {{"sale", cart(new_id(), {line("rice", 2, 1250)})}});
  EXPECT_FALSE(during.ok) << during.value.dump();
  EXPECT_EQ(during.value["code"], "invalid");
  EXPECT_EQ(message_of(during), kRestoring);
  key.release();
  ASSERT_EQ(restored.wait_for(kBound), std::future_status::ready);
  const commands::Answer a = restored.get();
  ASSERT_TRUE(a.ok) << a.value.dump();
  ASSERT_TRUE(staged());

  // The restore waits for the next start: still nothing is written, and a status call still
  // answers.
  auto after = call("complete_sale", {{"sale", cart(new_id(), {line("rice", 1, 1250)})}});
  EXPECT_FALSE(after.ok) << after.value.dump();
  EXPECT_EQ(message_of(after), kRestoring);
  EXPECT_TRUE(call("app_status").ok);
  EXPECT_EQ(number("SELECT count(*) FROM sales"), 0);
  EXPECT_EQ(next_receipt_no(), receipt_before);
}

TEST_F(RestoreTest, RestoreThatFailsLeavesNothingWaitingAndTheTillSelling) {
  // The waiting file's name is taken by a folder: the restore cannot take it.
  fs::create_directories(tmp_.path() / db::RESTORED_FILE / "in the way");
  const commands::Answer a = restore().get();
  EXPECT_FALSE(a.ok) << a.value.dump();
  EXPECT_FALSE(fs::exists(tmp_.path() / db::RESTORED_PART_FILE));
  EXPECT_TRUE(fs::is_directory(tmp_.path() / db::RESTORED_FILE));
  EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE action = 'backup.restored'"), 0);
  fs::remove_all(tmp_.path() / db::RESTORED_FILE);
  auto sale = call("complete_sale", {{"sale", cart(new_id(), {line("rice", 2, 1250)})}});
  EXPECT_TRUE(sale.ok) << sale.value.dump();
}

}  // namespace
}  // namespace vantolo
