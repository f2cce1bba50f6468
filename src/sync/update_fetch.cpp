// The till's update fetch. No lock is held during file or network work; each record is
// replaced whole under its own lock.
#include "sync/update_fetch.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "app/link/offer.hpp"
#include "core/log.hpp"
#include "core/update.hpp"
#include "net/download.hpp"
#include "net/http_client.hpp"
#include "platform/threads.hpp"

namespace vantolo::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "vantolo_lib::orrinde::updates";
constexpr int PASSES = 3;
// The main computer passes on an offer as the maker's service sent it, and the agent reads
// those replies up to 10 MiB; the margin is for the offer written again.
constexpr std::size_t MAX_OFFER_REPLY = std::size_t{11} * 1024 * 1024;

void info(const std::string& text) {
  core::log_for(TARGET).info("update from the main computer: {}", text);
}

}  // namespace

void UpdateFetcher::set_progress(std::optional<TillUpdateProgress> p) {
  std::lock_guard lock(progress_lock_);
  progress_ = std::move(p);
}
void UpdateFetcher::set_failure(std::optional<TillUpdateFailure> f) {
  std::lock_guard lock(failure_lock_);
  failure_ = std::move(f);
}

void UpdateFetcher::fetch(const TillFetchSettings& s) {
  if (!s.key) return;
  std::string base = s.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::pair<std::string, std::string> auth{"Authorization", "Bearer " + s.token};

  net::HttpClient client(net::ClientOptions{std::chrono::milliseconds(30'000)});
  auto reply = client.send({"GET", base + "/orrinde/update", {auth}, {}, MAX_OFFER_REPLY});
  if (!reply) return info(reply.error().description);
  if (reply->head.status >= 400)
    return info(fmt::format("the main computer answered {}", reply->head.status));
  if (reply->head.status == 204) return;
  auto parsed = core::parse_json(reply->body);
  auto offer = parsed ? core::read_offer(*parsed)
                      : core::JsonRead<core::Offer>(std::unexpected(parsed.error()));
  if (!offer) return info("Failed to read JSON: " + offer.error());
  // The declared size bounds the download: one past the installer's limit is never started.
  if (offer->size > core::MAX_UPDATE_BYTES) return info("the offer's file is larger than 1 GiB");

  std::optional<core::Offer> pending;
  if (auto kept = app::read_kept_offer(s.data_dir);
      kept && kept->offer.version == offer->version && kept->offer.sha256 == offer->sha256) {
    pending = kept->offer;
  }
  const fs::path folder = s.data_dir / app::SHOP_UPDATE_FOLDER;
  auto verdict = core::judge_offer(*offer, s.running, pending);
  using K = core::OfferVerdict::Kind;
  if (verdict.kind == K::Ignore) return;
  std::error_code ec;
  if (verdict.kind == K::Withdraw) {
    // A rollback to exactly this version takes the kept update back.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code skip;
      fs::remove(it->path(), skip);
    }
    return;
  }
  // The version names a file: one that would reach outside the folder is no version of ours.
  if (!core::parse_version(offer->version)) return;
  fs::create_directories(folder, ec);
  if (ec) return info(ec.message());

  net::DownloadJob job;
  job.url = base + "/orrinde/update/file";
  job.headers = {auth};
  job.part = folder / (app::installer_name(offer->version) + ".part");
  job.size = offer->size;
  job.always_range = true;
  job.connect_limit = std::chrono::seconds(5);
  job.read_limit = std::chrono::seconds(30);
  job.max_redirects = 0;
  job.progress = [&](uint64_t have) {
    set_progress(TillUpdateProgress{offer->version, have, offer->size});
  };
  bool complete = false;
  for (int pass = 0; pass < PASSES && !complete; ++pass) {
    auto size = fs::file_size(job.part, ec);
    set_progress(
        TillUpdateProgress{offer->version, ec ? 0 : std::min(size, offer->size), offer->size});
    auto got = net::download_file(job);
    using R = net::DownloadResult::Kind;
    if (got.kind == R::Complete) {
      complete = true;
    } else if (got.kind == R::Transient && got.resume != net::DownloadResult::Resume::No) {
      continue;  // another pass, from what is on disk
    } else {
      return info(got.reason);
    }
  }
  if (!complete) return info("the download didn't finish; it goes on next time");

  if (auto ok = core::verify_update_file(job.part, *s.key, *offer); !ok) {
    fs::remove(job.part, ec);
    set_failure(TillUpdateFailure{offer->version, ok.error()});
    core::log_for(TARGET).error("the update {} from the main computer failed its check: {}",
                                offer->version, ok.error());
    return info(ok.error());
  }
  if (auto kept = app::stage_update_for_tills(s.data_dir, *offer, job.part, true); !kept) {
    return info(kept.error());
  }
  set_failure(std::nullopt);
  core::log_for(TARGET).info("update {} from the main computer is ready to install",
                             offer->version);
}

std::optional<TillUpdateProgress> UpdateFetcher::progress() const {
  std::lock_guard lock(progress_lock_);
  return progress_;
}
std::optional<TillUpdateFailure> UpdateFetcher::failure() const {
  std::lock_guard lock(failure_lock_);
  return failure_;
}

void UpdateFetcher::fetch_now(const TillFetchSettings& settings) {
  // No progress outlives its fetch, however the fetch ends.
  struct ClearProgress {
    UpdateFetcher& fetcher;
    ~ClearProgress() { fetcher.set_progress(std::nullopt); }
  } clear{*this};
  if (step_)
    step_(settings);
  else
    fetch(settings);
}

bool UpdateFetcher::start(TillFetchSettings settings) {
  if (paused_.load() > 0) return false;
  if (running_.exchange(true)) return false;
  // Under the thread lock, where pause counts itself: either this fetch's thread is there for
  // the pause to wait on, or the pause is seen here.
  std::lock_guard lock(thread_lock_);
  if (paused_.load() > 0) {
    running_.store(false);
    return false;
  }
  if (thread_.joinable()) thread_.join();  // the last fetch has ended: it cleared the flag
  try {
    thread_ = platform::spawn_named_thread("vantolo-update", [this, s = std::move(settings)] {
      // Cleared on every way out, a throw included: a flag left set would refuse every later
      // fetch until the program restarts.
      struct ClearRunning {
        std::atomic<bool>& running;
        ~ClearRunning() { running.store(false); }
      } clear{running_};
      fetch_now(s);
    });
  } catch (const std::system_error&) {
    running_.store(false);
    return false;
  }
  return true;
}

void UpdateFetcher::join() {
  std::thread t;
  {
    std::lock_guard lock(thread_lock_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

UpdateFetcher::~UpdateFetcher() { join(); }

void UpdateFetcher::pause() {
  std::thread t;
  {
    std::lock_guard lock(thread_lock_);
    ++paused_;
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void UpdateFetcher::resume() { --paused_; }

}  // namespace vantolo::sync
