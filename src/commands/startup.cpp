// The set-up hook and the background thread.
#include "commands/startup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "commands/dispatcher.hpp"
#include "core/log.hpp"
#include "core/product.hpp"
#include "db/data_folder.hpp"
#include "db/keystore.hpp"
#include "db/migrations.hpp"
#include "db/query.hpp"
#include "db/restore_swap.hpp"
#include "platform/crash.hpp"

namespace vantolo::commands {

namespace fs = std::filesystem;
using core::AppError;

namespace {

// Keeps error records for the link's error reports. A record logged from inside this output
// on the same thread is dropped, so a failing report never loops back into itself.
class ErrorReportSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its own mutex held, so kept_ needs no further lock. The flag is per
  // thread: an error logged by another thread meanwhile is still kept.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    thread_local bool inside = false;
    if (inside || msg.level < spdlog::level::err) return;
    inside = true;
    // The logger name and payload in the message are only views, so their text is copied into an
    // owned string before it outlives this call.
    std::string line(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    kept_.push_back(std::move(line));
    // The oldest record goes first, so memory stays bounded: the 201st record pushes out the
    // first.
    if (kept_.size() > 200) kept_.pop_front();
    inside = false;
  }
  void flush_() override {}

 private:
  std::deque<std::string> kept_;
};

// Whether the sync setting "server_url" starts "http://" (a main computer on the shop's LAN).
bool sync_address_is_plain_http(app::App& app) {
  auto guard = app.shared().lock();
  auto v = guard.conn().prepare("SELECT value FROM sync_state WHERE key = 'server_url'");
  if (!v) return false;
  auto row = db::next_row<std::optional<std::string>>(*v);
  // The four tests peel one layer each: the query worked, a row was found, its value is not NULL,
  // and the text has the prefix. A failure at any layer answers false, which gives the background
  // thread its longer pause.
  return row && *row && **row && (***row).starts_with("http://");
}

}  // namespace

bool configure_logging(const fs::path& log_dir) {
  std::vector<spdlog::sink_ptr> sinks;
  // The error_code form reports a failure without throwing. A folder that already exists is no
  // error.
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  bool file_ok = !ec;
  if (file_ok) {
    // The file sink opens its file on construction and throws when it cannot. Catching that lets
    // start-up go on with the other output alone, and the caller learns of it through the false
    // answer.
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (log_dir / "vantolo.log").string(), 2'000'000, 3));
    } catch (const spdlog::spdlog_ex&) {
      file_ok = false;
    }
  }
  sinks.push_back(std::make_shared<ErrorReportSink>());
  core::set_log_sinks(std::move(sinks), spdlog::level::info);
  return file_ok;
}

core::Status setup_app(const SetupOptions& options, AppState& state) {
  auto clock = options.clock ? options.clock : app::system_clock();
  const fs::path& dir = options.data_dir;

  core::log_for("vantolo_lib").info("Vantolo {} starting; data in {}", core::PRODUCT_VERSION, dir.string());
  platform::install_crash_handler(dir, core::PRODUCT_VERSION);

  // The folder has to be ready before the restore step, and both come before the database is
  // opened, so that a waiting restore is never swapped in under an open connection.
  if (auto s = db::prepare_data_folder(dir); !s) return s;
  if (auto s = db::swap_in_restore(dir, clock->now_unix()); !s) return s;

  const fs::path db_path = dir / db::DB_FILE;
  struct stat st {};
  // Looked up before the database is opened, because opening may create the file and the answer
  // would then no longer tell a first start from a later one. The key step needs that difference.
  const bool db_exists = ::stat(db_path.c_str(), &st) == 0;
  auto key = db::load_or_create_db_key(dir, db_exists);
  if (!key) return core::fail(key.error());

  auto conn = db::open_private_database(db_path);
  if (!conn) return core::fail(conn.error());
  if (auto s = db::unlock_database(*conn, *key); !s) return s;
  // The connection is unlocked and nothing below needs the key, so this copy of it is overwritten
  // at once.
  key->fill(0);

  // Needs the unlocked connection, and comes before AppShared::open so that the App is built on
  // the upgraded schema.
  if (auto s = db::upgrade_database(*conn, db_path, clock->now_unix()); !s) return s;
  // AppShared::open makes the device's id on the first start.
  auto shared = app::AppShared::open(std::move(*conn), clock);
  if (!shared) return core::fail(shared.error());
  std::shared_ptr<app::App> till = app::App::for_till(std::move(*shared));
  till->with_data_dir(dir);
  if (options.assets) till->with_assets(options.assets);
  // Registered only after each database step has succeeded, so an error returned above leaves
  // `state` without an App.
  state.manage(till);

  // Unlike the steps above, a failure here is logged and start-up carries on: the till can work
  // without being the main computer.
  if (auto s = resume_hosting(*till); !s) {
    core::log_for("vantolo_lib").error("could not start as the main computer: {}", s.error().message());
  }
  spawn_background_thread(till);
  return {};
}

core::Status resume_hosting(app::App&) { return {}; }

void spawn_background_thread(std::shared_ptr<app::App> app) {
  // The lambda owns a share of the App, which keeps it alive for as long as the detached thread
  // runs. Nothing joins or stops this thread.
  std::thread([app = std::move(app)] {
    for (;;) {
      // Read afresh on each turn, so a changed address alters the pause after the current sleep
      // ends, with no restart.
      const auto pause = sync_address_is_plain_http(*app) ? std::chrono::seconds(10) : std::chrono::seconds(30);
      std::this_thread::sleep_for(pause);
    }
  }).detach();
}

}  // namespace vantolo::commands
