// The set-up hook, the log outputs and the background loop.
#include "startup/startup.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "agent/agent.hpp"
#include "app/sales/last_stop.hpp"
#include "app/sync_state.hpp"
#include "commands/hosting_options.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/product.hpp"
#include "core/update.hpp"
#include "db/data_folder.hpp"
#include "db/fresh_schema.hpp"
#include "db/keystore.hpp"
#include "db/migrations.hpp"
#include "db/query.hpp"
#include "db/restore_swap.hpp"
#include "hub/hosting.hpp"
#include "orrinde/forward.hpp"
#include "orrinde/reports.hpp"
#include "orrinde/supervisor.hpp"
#include "platform/crash.hpp"
#include "platform/random.hpp"
#include "sync/outbox.hpp"
#include "sync/round.hpp"
#include "sync/transport.hpp"
#include "sync/update_fetch.hpp"

namespace vantolo::startup {

namespace fs = std::filesystem;
using core::AppError;

namespace {

// Whether the sync setting "server_url" starts "http://" (a main computer on the shop's LAN).
bool sync_address_is_plain_http(app::App& app) {
  auto guard = app.shared().lock();
  auto v = guard.conn().prepare("SELECT value FROM sync_state WHERE key = 'server_url'");
  if (!v) return false;
  auto row = db::next_row<std::optional<std::string>>(*v);
  return row && *row && **row && (***row).starts_with("http://");
}

}  // namespace

// Makes `file` 0600 before the log output opens it (fopen would make it 0666 less the umask),
// and keeps it so after each rotation.
void create_private_file(const spdlog::filename_t& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

bool configure_logging(const fs::path& log_dir, const orrinde::ReportOutputs& reports) {
  std::vector<spdlog::sink_ptr> sinks;
  std::error_code ec;
  if (!log_dir.parent_path().empty()) fs::create_directories(log_dir.parent_path(), ec);
  bool file_ok = !ec && (::mkdir(log_dir.c_str(), 0700) == 0 || errno == EEXIST) &&
                 ::chmod(log_dir.c_str(), 0700) == 0;
  if (file_ok) {
    try {
      spdlog::file_event_handlers events;
      events.before_open = create_private_file;
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (log_dir / "vantolo.log").string(), 2'000'000, 3, false, events));
    } catch (const spdlog::spdlog_ex&) {
      file_ok = false;
    }
  }
  // Error records become problem reports, and travel on as events to the maker's agent's
  // report layer.
  auto logger = orrinde::orrinde_error_logger(reports.pending);
  logger->set_level(spdlog::level::err);
  sinks.push_back(std::move(logger));
  core::set_event_sink([layer = reports.layer](const core::LogEvent& e) { layer->handle(e); });
  core::set_log_sinks(std::move(sinks), spdlog::level::info);
  return file_ok;
}

std::shared_ptr<app::SyncTransport> process_sync_transport() {
  // Made once, before the first App; every App of the process shares it and its connections.
  static const auto transport = std::make_shared<sync::HttpSyncTransport>();
  return transport;
}

core::Status setup_app(const SetupOptions& options, commands::AppState& state) {
  auto clock = options.clock ? options.clock : app::system_clock();
  const fs::path& dir = options.data_dir;

  core::log_for("vantolo_lib")
      .info("Vantolo {} starting; data in {}", core::product_version(), dir.string());
  platform::install_crash_handler(dir, core::product_version());

  if (auto s = db::prepare_data_folder(dir); !s) return s;
  // A backup's records put in place at this start hold none of the last run's sales.
  std::error_code gone;
  const bool restored =
      fs::exists(dir / db::RESTORED_FILE, gone) || fs::exists(dir / db::SWAP_STAMP_FILE, gone);
  if (auto s = db::swap_in_restore(dir, clock->now_unix()); !s) return s;

  const fs::path db_path = dir / db::DB_FILE;
  struct stat st {};
  const bool db_exists = ::stat(db_path.c_str(), &st) == 0;
  auto key = VANTOLO_TRY(db::load_or_create_db_key(dir, db_exists, platform::fill_random));
  auto conn = VANTOLO_TRY(db::open_private_database(db_path));
  auto unlocked = db::unlock_database(conn, key);
  key.fill(0);
  VANTOLO_TRY(std::move(unlocked));

  if (const auto version = VANTOLO_TRY(db::schema_version(conn));
      version >= 1 && version < db::SCHEMA_VERSION) {
    core::log_for("vantolo_lib::db")
        .info("the records are at version {} of {}: they are copied and upgraded now", version,
              db::SCHEMA_VERSION);
    if (options.on_upgrade) options.on_upgrade();
  }
  VANTOLO_TRY(db::upgrade_database(conn, db_path, clock->now_unix(), db::fresh_schema()));
  // AppShared::open makes the device's id on the first start.
  auto shared = VANTOLO_TRY(app::AppShared::open(std::move(conn), clock));
  // The update side is whole before any command can reach the App.
  shared->services().updates.set_fetch(std::make_shared<sync::UpdateFetcher>());
  shared->services().updates.set_installer_quit(options.installer_quit);
  std::shared_ptr<app::App> till = app::App::for_till(std::move(shared), process_sync_transport());
  till->with_data_dir(dir);
  if (options.assets) till->with_assets(options.assets);
  if (options.reports) orrinde::use_report_outputs(*till, *options.reports);
  // Before any command: the sales an unclean stop cut off wait for their people from the start.
  if (auto n = app::note_start(*till, dir, restored); !n) {
    core::log_for("vantolo_lib").warn("this run is not marked as running: {}", n.error().message());
  }
  state.manage(till);

  if (auto s = resume_hosting(*till); !s) {
    core::log_for("vantolo_lib")
        .error("could not start as the main computer: {}", s.error().message());
  }
  orrinde::supervise_orrinde_agent(*till);
  if (options.background) options.background->start(till);
  return {};
}

core::Status resume_hosting(app::App& app) {
  return hub::restart_hosting(app, commands::hosting_options());
}

struct BackgroundLoop::Ticker {
  explicit Ticker(exec::Runtime& runtime) : timer(runtime.executor()) {}
  std::mutex mu;
  std::condition_variable idle;
  boost::asio::steady_timer timer;  // touched under mu only
  std::shared_ptr<app::App> app;    // empty once stopped
  bool ticking = false;
  std::optional<std::chrono::milliseconds> pause_override;
};

namespace {

void schedule(const std::shared_ptr<BackgroundLoop::Ticker>& t, std::chrono::milliseconds pause);

// The work of one pass; answers the pause before the next.
std::chrono::milliseconds run_pass(const std::shared_ptr<app::App>& app, bool after_pause,
                                   std::optional<std::chrono::milliseconds> pause_override) {
  app::note_alive(*app);
  if (after_pause) {
    if (sync::sync_configured(app->shared())) {
      auto round = sync::run_sync_round(*app);
      if (!round) {
        core::log_for("vantolo_lib::app::sync")
            .info("sync round failed: {}", round.error().message());
      } else if (!app::is_hosting(app->shared())) {
        // A till on the shop's network hands its problem reports to the main computer.
        if (auto link = orrinde::main_computer_link(app->shared())) {
          orrinde::forward_reports_to_main_computer(*app, *link);
          // The update the main computer keeps, fetched on a thread of its own, one at a time.
          auto fetch = app->shared().services().updates.fetch();
          if (fetch && app->data_dir()) {
            fetch->start(app::TillFetchSettings{link->server_url, link->token, *app->data_dir(),
                                                std::string(core::product_version()),
                                                core::updater_public_key()});
          }
        }
      }
    }
    orrinde::supervise_orrinde_agent(*app);
  }
  return pause_override                     ? *pause_override
         : sync_address_is_plain_http(*app) ? std::chrono::milliseconds(10'000)
                                            : std::chrono::milliseconds(30'000);
}

// One pass: after a pause, a sync round when this till is linked (a failure is logged and the
// loop goes on); then the pause that follows the stored sync address, and the next pass. A pass
// that throws is logged and the loop goes on after the longer pause: it never ends the loop,
// nor leaves it marked busy for a stop to wait on.
void tick(const std::shared_ptr<BackgroundLoop::Ticker>& t, bool after_pause) {
  std::shared_ptr<app::App> app;
  std::optional<std::chrono::milliseconds> pause_override;
  {
    std::lock_guard lock(t->mu);
    if (!t->app) return;
    app = t->app;
    pause_override = t->pause_override;
    t->ticking = true;
  }
  std::chrono::milliseconds pause = pause_override.value_or(std::chrono::milliseconds(30'000));
  try {
    pause = run_pass(app, after_pause, pause_override);
  } catch (const std::exception& e) {
    core::log_for("vantolo_lib").error("a background pass failed: {}", e.what());
  } catch (...) {
    core::log_for("vantolo_lib").error("a background pass failed");
  }
  app.reset();
  {
    std::lock_guard lock(t->mu);
    t->ticking = false;
  }
  t->idle.notify_all();
  schedule(t, pause);
}

void schedule(const std::shared_ptr<BackgroundLoop::Ticker>& t, std::chrono::milliseconds pause) {
  std::lock_guard lock(t->mu);
  if (!t->app) return;
  t->timer.expires_after(pause);
  t->timer.async_wait([t](const boost::system::error_code& ec) {
    if (!ec) tick(t, true);
  });
}

}  // namespace

BackgroundLoop::BackgroundLoop(exec::Runtime& runtime) : runtime_(runtime) {}

BackgroundLoop::BackgroundLoop()
    : own_runtime_(std::make_unique<exec::Runtime>(
          exec::RuntimeOptions{.task_threads = 1, .io_threads = 0})),
      runtime_(*own_runtime_) {}

BackgroundLoop::~BackgroundLoop() { stop(); }

void BackgroundLoop::start(std::shared_ptr<app::App> app) {
  halt(false);
  ticker_ = std::make_shared<Ticker>(runtime_);
  ticker_->app = std::move(app);
  ticker_->pause_override = pause_override_;
  boost::asio::post(runtime_.executor(), [t = ticker_] { tick(t, false); });
}

void BackgroundLoop::halt(bool cut_transfers) {
  if (!ticker_) return;
  std::shared_ptr<app::App> app;
  {
    std::unique_lock lock(ticker_->mu);
    // A round in flight ends at once when its transfer is cut short: quitting never waits out
    // a request's time limit.
    if (cut_transfers && ticker_->app) ticker_->app->transport()->stop();
    app = std::move(ticker_->app);
    ticker_->timer.cancel();
    ticker_->idle.wait(lock, [&] { return !ticker_->ticking; });
  }
  ticker_.reset();
  // At shutdown the link's agent stops with the loop whose ticks kept it, and a running update
  // fetch is waited for (its transfer ends within its read limit).
  if (cut_transfers && app) orrinde::stop_orrinde_agent(*app);
  if (cut_transfers && app) {
    if (auto fetch = app->shared().services().updates.fetch()) fetch->join();
  }
}

void BackgroundLoop::stop() { halt(true); }

bool BackgroundLoop::running() const {
  if (!ticker_) return false;
  std::lock_guard lock(ticker_->mu);
  return ticker_->app != nullptr;
}

}  // namespace vantolo::startup
