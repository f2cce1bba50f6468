// The update worker. The state lock is never held across a request, a read of the body or a
// write of the state file; a new offer raises `generation`, which a running attempt sees before
// its next piece and at its end, so an old download never marks a new offer ready or failed.
#include "agent/updates.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/download.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/launch.hpp"

namespace vantolo::agent {

namespace fs = std::filesystem;
using core::Offer;
using json = nlohmann::json;

namespace {

// Two small notes live in the updates folder. The state note holds the pending offer and whether
// its installer is ready. The marker exists from just before an installer is started until the
// next start reads it. Each is written under its own temporary name and then put in place.
constexpr std::string_view STATE_FILE = "update.json";
constexpr std::string_view STATE_TMP = "update.tmp";
constexpr std::string_view MARKER_FILE = "installing.json";
constexpr std::string_view MARKER_TMP = "installing.tmp";
// Far longer than any note of an offer.
constexpr size_t NOTE_LIMIT = size_t{1} << 20;
// The download callback asks about the link switch and free disk space once per this many bytes,
// not for each piece. After a look at 1,048,576 bytes the next comes at 2,097,152 or later.
constexpr uint64_t LINK_LOOK_EVERY = 1'048'576;
constexpr std::string_view LOW_DISK = "not enough free disk space for the update";

// The info-level counterpart of agent_warning, with the same event target, so both kinds of
// message reach the same listeners.
void agent_info(std::string text) {
  core::LogEvent e;
  e.level = spdlog::level::info;
  e.target = "orrinde_agent::agent";
  e.fields.emplace_back("message", std::move(text));
  core::emit_event(e);
}

// Writes `text` through `tmp` over `path`, synced with its folder: the installer runs moments
// after the marker is written, and a power cut then must leave it whole.
std::expected<void, std::string> write_replacing(const fs::path& tmp, const fs::path& path,
                                                 const std::string& text) {
  if (auto w = platform::replace_file_durably(tmp, path, text); !w)
    return std::unexpected(w.error().message());
  return {};
}

// The text of one of the folder's small notes, read without waiting; a pipe, a device or a folder
// in its place is a damaged note, taken away.
std::optional<std::string> read_update_note(const fs::path& file) {
  platform::OwnFile got =
      platform::read_own_file_or_clear(file, NOTE_LIMIT, "orrinde_agent::agent");
  if (got.kind != platform::OwnFile::Kind::File) return std::nullopt;
  return std::move(got.text);
}

}  // namespace

// Everything taken from the configuration is const, so the thread and the command handlers read it
// without a lock. Only `state` and the thread handle change later, each under its own mutex.
UpdateWorker::UpdateWorker(std::string k, const AgentConfig& config, std::shared_ptr<AgentHost> h,
                           std::shared_ptr<AgentOutbox> o)
    : key(std::move(k)), retry(config.update_retry), wake_after(config.update_wake),
      min_free(config.update_min_free), product(config.product), running(config.version),
      folder(config.data_dir / "updates"), clock(config.clock), host(std::move(h)),
      outbox(std::move(o)) {
  // Due at once: an offer restored at start is attempted on the first pass instead of waiting out
  // a retry delay.
  state.next_try = clock.steady();
}

// The unfinished download is named by version, so a later attempt or a restarted program finds the
// same file and can carry on from its length. The name without ".part" is given after the check of
// the file has passed.
fs::path UpdateWorker::part_path(std::string_view version) const {
  return folder / fmt::format("{}-{}-setup.exe.part", product, version);
}
fs::path UpdateWorker::setup_path(std::string_view version) const {
  return folder / fmt::format("{}-{}-setup.exe", product, version);
}

// No offer is stored as no file at all. Trouble here is a warning and not an error for the caller:
// the state in memory stays in force for this run.
void save_update_state(const fs::path& folder, const std::optional<Offer>& offer, bool ready) {
  std::error_code ec;
  if (!offer) {
    // Removing a file that isn't there sets no error, so clearing an already empty state is
    // silent.
    fs::remove(folder / STATE_FILE, ec);
    if (ec) agent_warning("orrinde agent: can't save the update state: " + ec.message());
    return;
  }
  core::OrderedJson saved = core::OrderedJson::object();
  saved["offer"] = core::write_offer(*offer);
  saved["ready"] = ready;
  fs::create_directories(folder, ec);
  auto w = write_replacing(folder / STATE_TMP, folder / STATE_FILE, saved.dump(2));
  if (!w) agent_warning("orrinde agent: can't save the update state: " + w.error());
}

// Copies the offer and the ready flag together under `lock`, then writes with just `save_lock`
// held. Taking the copy before `save_lock` would let a slower, older copy overwrite a newer one.
void save_update_state(UpdateWorker& w) {
  std::lock_guard saving(w.save_lock);
  std::optional<Offer> offer;
  bool ready = false;
  {
    std::lock_guard lock(w.lock);
    offer = w.state.pending;
    ready = w.state.ready;
  }
  save_update_state(w.folder, offer, ready);
}

// Deletes installers and partial downloads in the folder except the two names of version `keep`;
// with none given, all of them go. A folder that can't be listed, for example because it was never
// made, leaves nothing to do.
void remove_other_installers(UpdateWorker& w, const std::optional<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(w.folder, ec);
  if (ec) return;
  std::string keep_setup, keep_part;
  if (keep) {
    keep_setup = w.setup_path(*keep).filename().string();
    keep_part = w.part_path(*keep).filename().string();
  }
  for (const auto& entry : it) {
    std::string name = core::to_valid_utf8(entry.path().filename().string());
    // The suffix test spares the state note and the install marker, which share this folder.
    if (!name.ends_with("-setup.exe") && !name.ends_with("-setup.exe.part")) continue;
    if (keep && (name == keep_setup || name == keep_part)) continue;
    fs::remove(entry.path(), ec);
  }
}

// Queues one item in the outbox, stamped with the worker's clock. Members of `extra` are laid over
// the stage and version; anything but an object adds nothing.
void push_update_result(UpdateWorker& w, std::string_view stage, std::string_view version,
                        const json& extra) {
  // nlohmann's object keeps its members sorted by name: the compact form is in name order.
  json item = {{"stage", stage}, {"version", version}};
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) item[k] = v;
  }
  auto r = w.outbox->append("update_result", item.dump(), rfc3339_z(w.clock.unix_seconds()));
  if (!r) agent_warning("orrinde agent: can't keep an update_result: " + describe(r.error()));
}

// Checks the instruction, judges the offer against the running version and the pending one, then
// takes it, withdraws the pending one or ignores it. An ignored offer still counts as done; a
// malformed one is refused.
InstructionOutcome receive_offer(UpdateWorker& w, const json& data, bool rollback) {
  auto offer = core::offer_from_instruction(data, rollback);
  if (!offer) {
    if (data.is_object()) {
      auto v = data.find("version");
      // A malformed offer is reported as failed only when it names a version that parses, since
      // the item needs one to refer to.
      if (v != data.end() && v->is_string() && core::parse_version(v->get<std::string>())) {
        push_update_result(w, "failed", v->get<std::string>(),
                           {{"reason", core::clip_text(offer.error(), 300)}});
      }
    }
    return InstructionOutcome::refused(offer.error());
  }
  std::unique_lock lock(w.lock);
  auto& s = w.state;
  // Judged under the same lock that stores the result, so the pending offer can't change between
  // the verdict and the change it leads to.
  auto verdict = core::judge_offer(*offer, w.running, s.pending);
  using K = core::OfferVerdict::Kind;
  if (verdict.kind == K::Take) {
    s.pending = *offer;
    // A download running for the earlier offer compares this number with the one it started with
    // and stops at its next piece.
    ++s.generation;
    s.ready = false;
    s.done = 0;
    s.failures = 0;
    s.failed.reset();
    s.last_error.reset();
    s.next_try = w.clock.steady();
    // Kept in the state because a notify reaches only a thread that is already waiting. If the
    // thread is busy with an attempt, the flag makes its next pass go ahead.
    s.try_now = true;
    // Released before saving: save_update_state takes `save_lock` and then `lock`, so calling it
    // with `lock` held would deadlock.
    lock.unlock();
    save_update_state(w);
    remove_other_installers(w, offer->version);
    push_update_result(w, "offered", offer->version, json::object());
    w.wake.notify_all();
  } else if (verdict.kind == K::Withdraw) {
    auto was = std::move(s.pending);
    s.pending.reset();
    if (was)
      agent_info(fmt::format("orrinde agent: dropped the pending {} (withdrawn)", was->version));
    // Raised for a withdrawal too, so a running download of the dropped offer ends without
    // changing the state.
    ++s.generation;
    s.ready = false;
    s.done = 0;
    s.failed.reset();
    lock.unlock();
    save_update_state(w);
    remove_other_installers(w, std::nullopt);
  } else {
    agent_info("orrinde agent: update offer ignored: " + verdict.reason);
  }
  return InstructionOutcome::done();
}

// For failures that a retry can't cure. The reason is clipped once, and the same text goes to the
// log, the status and the service. Takes the worker's locks itself, so the caller must hold
// neither.
void fail_update(UpdateWorker& w, const std::string& version, const std::string& reason) {
  std::string r = core::clip_text(reason, 300);
  agent_warning(fmt::format("orrinde agent: update {} failed: {}", version, r));
  {
    std::lock_guard lock(w.lock);
    auto& s = w.state;
    // A different pending version is left alone, along with its generation and progress.
    if (s.pending && s.pending->version == version) {
      s.pending.reset();
      ++s.generation;
      s.ready = false;
      s.done = 0;
    }
    s.failed = UpdateFailure{version, r};
  }
  save_update_state(w);
  std::error_code ec;
  fs::remove(w.part_path(version), ec);
  fs::remove(w.setup_path(version), ec);
  push_update_result(w, "failed", version, {{"reason", r}});
}

namespace {

// Books a failure worth retrying: the offer stays pending and the next try moves into the future.
// An attempt whose generation has passed changes nothing, so it can't delay a newer offer.
void transient(UpdateWorker& w, uint64_t generation, const std::string& reason) {
  std::lock_guard lock(w.lock);
  auto& s = w.state;
  if (s.generation != generation) return;
  ++s.failures;
  // The count is already raised, so the first failure waits retry[0], the second retry[1], and the
  // fourth and all later ones retry[3]. Taking a new offer sets the count back to zero.
  s.next_try = w.clock.steady() + w.retry[std::min<uint32_t>(s.failures - 1, 3)];
  s.last_error = core::clip_text(reason + ": trying again soon", 300);
}

// Whether the rest of the file fits on the disk with the set free space left over. A disk that
// can't say is taken as roomy: the writes then fail on their own if it is not.
bool room_for_rest(const UpdateWorker& w, uint64_t size, uint64_t have) {
  auto free = platform::free_bytes_available(w.folder);
  if (!free) return true;
  const uint64_t rest = size > have ? size - have : 0;
  // The first comparison keeps the unsigned subtraction from wrapping. With 100 MB to fetch, 40 MB
  // on disk and 50 MB to keep free, the rest is 60 MB and at least 110 MB must be free.
  return *free >= rest && *free - rest >= w.min_free;
}

// One download from start to finish, run without the state lock. It works on copies of the offer
// and generation, and takes the lock briefly whenever it reads or changes the shared state.
void attempt(UpdateWorker& w, const Offer& offer, uint64_t generation) {
  std::error_code ec;
  fs::create_directories(w.folder, ec);
  net::DownloadJob job;
  job.url = offer.url;
  job.part = w.part_path(offer.version);
  job.size = offer.size;
  const uint64_t on_disk = fs::file_size(job.part, ec);
  // A missing partial file sets the error code and counts as zero bytes. Otherwise the bytes
  // already fetched aren't asked for again in the space check.
  if (!room_for_rest(w, offer.size, ec ? 0 : on_disk)) {
    transient(w, generation, std::string(LOW_DISK));
    return;
  }
  uint64_t looked_at = 0;
  bool low_disk = false;
  // Returning false ends the download as an Abort. A stop or a newer offer is looked for at each
  // call, as that costs just a short lock; the link and the disk are looked at more rarely.
  job.go_on = [&](uint64_t have) {
    {
      std::lock_guard lock(w.lock);
      if (w.state.stop || w.state.generation != generation) return false;
    }
    // `looked_at` starts at zero, so a resumed download already past the step is looked at on the
    // first call.
    if (have >= looked_at + LINK_LOOK_EVERY) {
      looked_at = have;
      if (!w.host->enabled()) return false;
      // Other programs fill the disk too: looked at again as the file grows.
      if (!room_for_rest(w, offer.size, have)) {
        // Tells the code after the download why it was aborted, since Abort itself doesn't
        // distinguish a full disk from a stop.
        low_disk = true;
        return false;
      }
    }
    return true;
  };
  job.progress = [&](uint64_t have) {
    std::lock_guard lock(w.lock);
    if (w.state.generation != generation) return;
    w.state.done = have;
    // Bytes are arriving again, so the status no longer shows the trouble of an earlier try. The
    // failure count stays as it is.
    w.state.last_error.reset();
  };
  auto got = net::download_file(job);
  using K = net::DownloadResult::Kind;
  if (got.kind == K::Abort) {
    // Low disk space is the one abort that is booked as a failure and delays the next try. After a
    // stop, a new offer or a switched-off link, the retry time is left untouched.
    if (low_disk) transient(w, generation, std::string(LOW_DISK));
    return;
  }
  if (got.kind == K::Transient) {
    // The next try can't use the bytes fetched so far, so the status must not go on showing them
    // as progress.
    if (got.resume == net::DownloadResult::Resume::FromStart) {
      std::lock_guard lock(w.lock);
      if (w.state.generation == generation) w.state.done = 0;
    }
    transient(w, generation, got.reason);
    return;
  }
  if (got.kind == K::Permanent) {
    fail_update(w, offer.version, got.reason);
    return;
  }
  {
    std::lock_guard lock(w.lock);
    if (w.state.stop || w.state.generation != generation) return;
  }
  // The file is checked under its ".part" name and renamed only when it passes. A mismatch is
  // final for this version, because fail_update deletes the file and drops the offer.
  if (auto ok = core::verify_update_file(job.part, w.key, offer); !ok) {
    fail_update(w, offer.version, ok.error());
    return;
  }
  fs::rename(job.part, w.setup_path(offer.version), ec);
  if (ec) {
    fail_update(w, offer.version, "can't keep the download: " + ec.message());
    return;
  }
  {
    std::lock_guard lock(w.lock);
    auto& s = w.state;
    // Looked at again because the check and the rename ran without the lock, and an offer may have
    // come or gone meanwhile.
    if (s.generation != generation) return;
    s.ready = true;
    s.done = offer.size;
    s.last_error.reset();
  }
  save_update_state(w);
  agent_info(fmt::format("orrinde agent: update {} downloaded and checked", offer.version));
  push_update_result(w, "downloaded", offer.version, json::object());
}

}  // namespace

// Chooses between idling, noting that the link is off, attempting a download and sleeping until
// the retry is due. State is read afresh on each pass, so an early or spurious wake does no harm.
bool update_pass(UpdateWorker& w, bool wait) {
  std::unique_lock lock(w.lock);
  auto& s = w.state;
  if (s.stop) return false;
  bool on = w.host->enabled();
  auto now = w.clock.steady();
  bool go = now >= s.next_try || s.try_now;
  std::chrono::nanoseconds sleep = w.wake_after;
  // With nothing to fetch, the request for an immediate try is used up; left set, it would linger
  // until some later offer.
  if (!s.pending || s.ready) {
    s.try_now = false;
  } else if (!on) {
    s.last_error = std::string(LINK_OFF);
    s.try_now = false;
  } else if (go) {
    s.last_error.reset();
    s.try_now = false;
    Offer offer = *s.pending;
    uint64_t generation = s.generation;
    // The attempt takes `lock` itself and can last long, so it runs on copies with the lock
    // released.
    lock.unlock();
    attempt(w, offer, generation);
    // No sleep after an attempt: the next pass sees a stop, a new offer or the new retry time
    // straight away.
    return true;
  } else {
    // Sleeps until the retry is due but no longer than `wake_after`. With 300 seconds to go and a
    // wake time of 60, it looks again after 60.
    sleep = std::min<std::chrono::nanoseconds>(s.next_try - now, w.wake_after);
  }
  if (wait) {
    // The floor of 10 ms keeps a tiny remaining time from turning the loop into a busy spin. The
    // wait releases the lock, so offers can be taken meanwhile.
    w.wake.wait_for(lock, std::max<std::chrono::nanoseconds>(sleep, std::chrono::milliseconds(10)));
  }
  return !s.stop;
}

void update_loop(UpdateWorker& w) {
  while (update_pass(w, true)) {
  }
}

// Settles the last installation first, then brings back the saved offer, its ready flag and its
// progress, and finally writes the outcome back and clears other installers away.
void restore_update_state(UpdateWorker& w) {
  // The install marker first: one installation yields one "installed" or "failed" item.
  const fs::path marker = w.folder / MARKER_FILE;
  if (auto text = read_update_note(marker)) {
    auto parsed = core::parse_json(*text, core::RepeatedKeys::Refuse);
    if (parsed && parsed->is_object() && parsed->contains("from") && parsed->contains("to") &&
        (*parsed)["from"].is_string() && (*parsed)["to"].is_string()) {
      std::string from = (*parsed)["from"].get<std::string>();
      std::string to = (*parsed)["to"].get<std::string>();
      auto cmp = core::compare_versions(w.running, to);
      // The running version is the evidence: if the program now runs the version the marker names
      // as its target, the installation finished. Any other version, or one that can't be
      // compared, is reported as failed.
      if (cmp && *cmp == 0) {
        push_update_result(w, "installed", to, {{"from", from}});
      } else {
        push_update_result(
            w, "failed", to,
            {{"reason", fmt::format("the installer didn't finish: still on {} (was the installer "
                                    "stopped before it ended?)",
                                    w.running)}});
      }
      std::error_code ec;
      // Removed once its result is queued, so the following start doesn't report the same
      // installation again.
      fs::remove(marker, ec);
    }
  }
  std::optional<Offer> kept;
  bool ready = false;
  if (auto text = read_update_note(w.folder / STATE_FILE)) {
    auto parsed = core::parse_json(*text, core::RepeatedKeys::Refuse);
    if (parsed && parsed->is_object() && parsed->contains("offer") && parsed->contains("ready") &&
        (*parsed)["ready"].is_boolean()) {
      auto offer = core::read_offer((*parsed)["offer"]);
      if (offer) {
        auto cmp = core::compare_versions(offer->version, w.running);
        // An update must be newer than the running version and a rollback older. On 2.1.0, an
        // update to 2.2.0 or a rollback to 2.0.0 is kept, while an offer of 2.1.0 is dropped as
        // already in place.
        bool applies = cmp && (offer->rollback ? *cmp < 0 : *cmp > 0);
        if (applies) {
          kept = *offer;
          ready = (*parsed)["ready"].get<bool>();
        }
      }
    }
  }
  // A ready offer whose installer is gone downloads again.
  std::error_code ec;
  if (kept && ready && !fs::exists(w.setup_path(kept->version), ec)) ready = false;
  {
    std::lock_guard lock(w.lock);
    w.state.pending = kept;
    w.state.ready = ready;
    auto part = kept ? fs::file_size(w.part_path(kept->version), ec) : 0;
    // Ready means the whole size. Otherwise progress is the length of the partial file, or zero
    // when its size can't be read.
    w.state.done = ready ? kept->size : (ec ? 0 : part);
  }
  // Written back even when nothing was kept: an offer that no longer applies then loses its state
  // file, and the next line removes its installer.
  save_update_state(w);
  remove_other_installers(w, kept ? std::optional<std::string>(kept->version) : std::nullopt);
}

// A snapshot under the lock. A pending offer takes precedence over a recorded failure, so a failed
// version shows only while nothing is pending.
UpdateStage update_stage(UpdateWorker& w) {
  std::lock_guard lock(w.lock);
  const auto& s = w.state;
  UpdateStage st;
  if (s.pending) {
    st.version = s.pending->version;
    st.notes = s.pending->notes;
    st.rollback = s.pending->rollback;
    if (s.ready) {
      st.kind = UpdateStage::Kind::Ready;
      st.changes_database = s.pending->changes_database;
    } else {
      st.kind = UpdateStage::Kind::Downloading;
      st.done = s.done;
      st.total = s.pending->size;
      st.reason = s.last_error;
    }
  } else if (s.failed) {
    st.kind = UpdateStage::Kind::Failed;
    st.version = s.failed->version;
    st.reason = s.failed->reason;
  }
  return st;
}

// Hands out a copy of the offer, which stays valid after the lock is released even if the worker
// drops or replaces its own.
std::expected<core::Offer, NoReadyUpdate> ready_offer(UpdateWorker& w) {
  std::lock_guard lock(w.lock);
  const auto& s = w.state;
  if (!s.pending) return std::unexpected(NoReadyUpdate{NoReadyUpdate::Kind::NoneWaiting, {}});
  if (!s.ready) {
    return std::unexpected(
        NoReadyUpdate{NoReadyUpdate::Kind::StillDownloading, s.pending->version});
  }
  return *s.pending;
}

// The marker must be on disk before the installer starts, since the program may not be running
// afterwards to write it. If it can't be written, nothing is launched.
std::expected<void, InstallRefusal> install_with_marker(UpdateWorker& w, const std::string& version,
                                                        const fs::path& installer) {
  core::OrderedJson marker = core::OrderedJson::object();
  marker["from"] = w.running;
  marker["to"] = version;
  std::error_code ec;
  fs::create_directories(w.folder, ec);
  auto noted = write_replacing(w.folder / MARKER_TMP, w.folder / MARKER_FILE, marker.dump(2));
  if (!noted) return std::unexpected(InstallRefusal{InstallRefusal::Kind::NotNoted, noted.error()});
  auto launched = platform::launch_installer(installer);
  if (!launched) {
    // Nothing was started, so the marker must go; otherwise the next start would report an
    // installation that didn't finish.
    fs::remove(w.folder / MARKER_FILE, ec);
    return std::unexpected(InstallRefusal{InstallRefusal::Kind::NotStarted, launched.error()});
  }
  return {};
}

}  // namespace vantolo::agent
