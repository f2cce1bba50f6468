// The program's side of updates. The install starts exactly the file it checked: a private link
// to the installer is made first, checked, and started, so a fetch or a download that stages a
// new installer under the same name meanwhile cannot swap what runs. No fetch starts while an
// install is under way.
#include "orrinde/updates.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/audit.hpp"
#include "app/link/offer.hpp"
#include "app/people/session.hpp"
#include "core/log.hpp"
#include "core/product.hpp"
#include "core/text.hpp"
#include "core/update.hpp"
#include "db/keystore.hpp"
#include "db/migrations.hpp"
#include "orrinde/running_agent.hpp"
#include "platform/files.hpp"
#include "platform/launch.hpp"
#include "platform/test_gate.hpp"

namespace vantolo::orrinde {

namespace fs = std::filesystem;
using core::AppError;
using core::fail;

namespace {

// Reports the state of updates, installs a ready one, and keeps a checked copy for the other
// tills. Status and install both choose their source by whether an agent runs here: with one, its
// update stage and worker; without one, the till's own fetch and the offer kept in the data
// folder. An install goes in a fixed order: permission, pause of the fetch, private copy, check,
// backup of the records, audit entry, start of the installer, quit. A failure before the start
// returns with no installer running.
constexpr std::string_view UPDATES_LOG_TARGET = "vantolo_lib::orrinde::updates";

// The installer's own name in a private folder beside it: renames of the original leave it be.
std::expected<fs::path, std::string> private_copy(const fs::path& installer) {
  fs::path folder = installer.parent_path() / "installing";
  fs::path target = folder / installer.filename();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // A link can't be made over an existing name, so one left by an earlier attempt is removed
  // first. The result isn't looked at, since the next call sets ec again.
  fs::remove(target, ec);
  fs::create_hard_link(installer, target, ec);
  // Hard links fail on some file systems, so a full copy is the fallback. An installer that is
  // gone fails both ways and gets a plain sentence from the second.
  if (ec) {
    ec.clear();
    fs::copy_file(installer, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) {
        return std::unexpected("the update file has gone missing");
      }
      return std::unexpected(ec.message());
    }
  }
  return target;
}

// While one lives, the App's till fetch starts nothing; it waits for a running fetch to end first.
class FetchPause {
 public:
  // Keeps its own reference, so the destructor resumes the very fetch paused here. With no fetch,
  // both ends do nothing.
  explicit FetchPause(app::App& app) : fetch_(app.shared().services().updates.fetch()) {
    if (fetch_) fetch_->pause();
  }
  ~FetchPause() {
    if (fetch_) fetch_->resume();
  }
  FetchPause(const FetchPause&) = delete;
  FetchPause& operator=(const FetchPause&) = delete;

 private:
  std::shared_ptr<app::TillUpdateFetch> fetch_;
};

// An installer that did not start is told in the launcher's own sentence: a declined elevation
// is the user's own doing, and the sentence says what to do either way.
AppError installer_not_started(const std::string& version, const std::string& sentence) {
  core::log_for(UPDATES_LOG_TARGET)
      .warn("the installer of Vantolo {} didn't start: {}", version, sentence);
  return AppError::invalid(sentence);
}

// A refusal to quit is only logged: the installer has started by now, so install_update still
// returns the version.
void quit_for_installer(app::App& app) {
  if (!app.shared().services().updates.quit_after(std::chrono::milliseconds(1500)))
    core::log_for(UPDATES_LOG_TARGET)
        .error("the installer started but Vantolo couldn't close for it: close Vantolo now");
}

}  // namespace

// Both callers hold the slot's `keeping` lock, so two checks and copies never overlap. Nothing is
// returned: a caller can't tell a kept update from a skipped one.
void keep_ready_installer_for_tills(const fs::path& data_dir, const agent::UpdateStage& stage) {
  if (stage.kind != agent::UpdateStage::Kind::Ready) return;
  platform::pass_test_gate(KEEP_FOR_TILLS_GATE);
  const std::string& v = stage.version;
  // Makes repeated ticks cheap: once this version is kept, the large file is neither checked nor
  // copied again.
  if (auto kept = app::read_kept_offer(data_dir); kept && kept->offer.version == v) return;
  const platform::OwnFile text =
      platform::read_own_file(data_dir / "updates" / "update.json", size_t{1} << 20);
  if (text.kind != platform::OwnFile::Kind::File) return;
  auto parsed = core::parse_json(text.text, core::RepeatedKeys::Refuse);
  // Presence and type are tested before use, because reading a value that isn't a boolean as one
  // would throw.
  if (!parsed || !parsed->is_object() || !parsed->contains("offer") || !parsed->contains("ready") ||
      !(*parsed)["ready"].is_boolean()) {
    return;
  }
  auto offer = core::read_offer((*parsed)["offer"]);
  // The stage was read before this file and may be behind it: with stage 1.2.0 and a file that now
  // offers 1.3.0, nothing is kept until a later call brings the newer stage.
  if (!offer || !(*parsed)["ready"].get<bool>() || offer->version != v) return;
  auto key = core::updater_public_key();
  if (!key) return;
  fs::path path = data_dir / "updates" / app::installer_name(v);
  auto checked = core::verify_update_file(path, *key, *offer);
  if (!checked) {
    core::log_for(UPDATES_LOG_TARGET)
        .warn("couldn't keep update {} for the other tills: {}", v, checked.error());
    return;
  }
  auto staged = app::stage_update_for_tills(data_dir, *offer, path, false);
  if (!staged) {
    core::log_for(UPDATES_LOG_TARGET)
        .warn("couldn't keep update {} for the other tills: {}", v, staged.error());
    return;
  }
  core::log_for(UPDATES_LOG_TARGET).info("update {} kept for the other tills", v);
}

core::Result<UpdateStatus> update_status(app::App& app) {
  VANTOLO_TRY(app::current_session(app, app.clock().now_unix()));
  UpdateStatus st;
  st.running = std::string(core::product_version());
  // Without an update key the answer holds the running version alone, whatever offers lie on disk.
  if (!core::updater_public_key()) return st;
  // A running agent's stage is the whole answer, even when it has none: the till fetch and the
  // kept offer below aren't consulted.
  if (auto handle = agent_handle(app)) {
    auto stage = handle->agent.update_status();
    using K = agent::UpdateStage::Kind;
    switch (stage.kind) {
    case K::None:
      break;
    case K::Downloading:
      st.stage = "downloading";
      st.version = stage.version;
      st.notes = stage.notes;
      st.rollback = stage.rollback;
      st.done = stage.done;
      st.total = stage.total;
      st.reason = stage.reason;
      break;
    case K::Ready:
      st.stage = "ready";
      st.version = stage.version;
      st.notes = stage.notes;
      st.rollback = stage.rollback;
      st.changes_database = stage.changes_database;
      break;
    case K::Failed:
      st.stage = "failed";
      st.version = stage.version;
      st.reason = stage.reason;
      break;
    }
    return st;
  }
  // A fetch in progress comes before a kept offer, so an update that is already ready is not shown
  // while another downloads.
  auto fetch = app.shared().services().updates.fetch();
  if (auto progress = fetch ? fetch->progress() : std::nullopt) {
    st.stage = "downloading";
    st.version = progress->version;
    st.done = progress->done;
    st.total = progress->total;
    st.from_main_computer = true;
    return st;
  }
  if (auto dir = app.data_dir()) {
    if (auto kept = app::read_kept_offer(*dir)) {
      auto cmp = core::compare_versions(kept->offer.version, core::product_version());
      // An ordinary offer must be newer than the running version and a rollback older. Running
      // 2.1.0, a kept 2.2.0 is ready, a kept 2.0.0 only as a rollback, and a kept 2.1.0 never, so
      // an update stops showing once it is installed.
      if (cmp && (kept->offer.rollback ? *cmp < 0 : *cmp > 0)) {
        st.stage = "ready";
        st.version = kept->offer.version;
        st.notes = kept->offer.notes;
        st.changes_database = kept->offer.changes_database;
        st.rollback = kept->offer.rollback;
        st.from_main_computer = true;
        return st;
      }
    }
  }
  // Reached only when no usable offer is kept, so a failed fetch doesn't hide an update that can
  // be installed.
  if (auto failure = fetch ? fetch->failure() : std::nullopt) {
    st.stage = "failed";
    st.version = failure->version;
    st.reason = failure->reason;
    st.from_main_computer = true;
  }
  return st;
}

core::Result<std::string> install_update(app::App& app, bool sale_open) {
  auto session = VANTOLO_TRY(app::authorize(app, app::Action::ViewClose, app.clock().now_unix()));
  if (sale_open) {
    return fail(
        AppError::invalid("finish the sale on this till first (or set it aside), then install"));
  }
  const auto& dir = app.data_dir();
  if (!dir) return fail(AppError::invalid("updates are installed on the computer"));
  const fs::path& data_dir = *dir;
  auto key = core::updater_public_key();
  if (!key) return fail(AppError::invalid("this Vantolo doesn't take updates"));

  // Lives until the function returns, so every later refusal, as well as success, resumes the
  // fetch.
  FetchPause no_fetch(app);
  // This one copy decides both where the offer comes from and, further down, how the installer is
  // started, even if the supervisor changes the slot meanwhile.
  auto handle = agent_handle(app);
  core::Offer offer;
  fs::path checked;
  if (handle) {
    auto worker = handle->agent.update_worker();
    if (!worker) return fail(AppError::invalid("this app doesn't take updates through the hub"));
    auto ready = agent::ready_offer(*worker);
    if (!ready) {
      if (ready.error().kind == agent::NoReadyUpdate::Kind::NoneWaiting)
        return fail(AppError::invalid("there is no update waiting"));
      return fail(AppError::invalid(fmt::format("{} is still downloading", ready.error().version)));
    }
    offer = std::move(*ready);
    auto copy = private_copy(worker->setup_path(offer.version));
    // A failed copy is carried as a failed check, so both take the branch below and the user
    // reads, for example, "failed its check (the update file has gone missing)".
    auto ok = copy ? core::verify_update_file(*copy, worker->key, offer)
                   : std::expected<void, std::string>(std::unexpected(copy.error()));
    if (!ok) {
      agent::fail_update(*worker, offer.version, ok.error());
      return fail(AppError::invalid(fmt::format(
          "the update file failed its check ({}); it will be downloaded again if the hub offers "
          "it again",
          ok.error())));
    }
    checked = *copy;
    {
      // Waits for a tick that is keeping the update, where the tick itself would skip, because the
      // program is about to close. Failing to keep it doesn't stop the install.
      std::lock_guard keeping(agent_slot(app).keeping);
      keep_ready_installer_for_tills(data_dir, handle->agent.update_status());
    }
  } else {
    const std::string none = "there is no update ready on this till";
    auto kept = app::read_kept_offer(data_dir);
    if (!kept) return fail(AppError::invalid(none));
    auto cmp = core::compare_versions(kept->offer.version, core::product_version());
    // The same test as in update_status, made again here because the caller's view may be old: an
    // offer equal to the running version is refused.
    if (!cmp || !(kept->offer.rollback ? *cmp < 0 : *cmp > 0)) {
      return fail(AppError::invalid(none));
    }
    offer = kept->offer;
    auto copy = private_copy(kept->installer);
    auto ok = copy ? core::verify_update_file(*copy, *key, offer)
                   : std::expected<void, std::string>(std::unexpected(copy.error()));
    if (!ok) {
      return fail(AppError::invalid(
          fmt::format("the update failed its check, so it wasn't installed: {}", ok.error())));
    }
    checked = *copy;
  }

  fs::path copy_path;
  {
    // The database lock covers the backup and ends with this block, before the audit entry is
    // written.
    auto g = app.shared().lock();
    auto copied =
        db::backup_before_upgrade(g.conn().db(), data_dir / db::DB_FILE, app.clock().now_unix());
    if (!copied) {
      // Nothing changed, so the user may free room or try again: a refusal with its reason,
      // and the fault in the log for whoever looks after the computer.
      core::log_for(UPDATES_LOG_TARGET)
          .warn("the copy of the records before the update failed: {}", copied.error().message());
      return fail(AppError::invalid(fmt::format(
          "the copy of the records before the update failed, so nothing was installed: {}",
          copied.error().message())));
    }
    copy_path = *copied;
  }
  std::string copy_text = copy_path.string();
  // The JSON library throws when it writes out invalid UTF-8, so such a path is recorded as empty
  // and the install goes on.
  if (!core::is_valid_utf8(copy_text)) copy_text.clear();
  nlohmann::json detail = {
      {"copy", copy_text}, {"from", core::product_version()}, {"to", offer.version}};
  // Written before the start, so an install that can't be recorded doesn't begin. The entry
  // therefore shows an attempt, and remains if the installer then fails to start.
  VANTOLO_TRY(app.shared().write([&](app::WriteCtx& ctx) -> core::Status {
    return app::write_audit(ctx, session.shop_id, session.user_id,
                            offer.rollback ? "update.rollback" : "update.install", "shop",
                            session.shop_id, detail);
  }));

  // The program closes only after a successful start; a declined elevation returns here and leaves
  // it running.
  if (handle) {
    if (auto r = handle->agent.install_update(offer.version, checked); !r)
      return fail(installer_not_started(offer.version, agent::describe(r.error())));
  } else if (auto started = platform::launch_installer(checked); !started) {
    return fail(installer_not_started(offer.version, started.error()));
  }
  core::log_for(UPDATES_LOG_TARGET)
      .info("installing Vantolo {}; closing for the setup", offer.version);
  quit_for_installer(app);
  return offer.version;
}

}  // namespace vantolo::orrinde
