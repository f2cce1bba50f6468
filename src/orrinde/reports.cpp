// The report queue and the error logger.
#include "orrinde/reports.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "agent/agent.hpp"
#include "app/link/report_item.hpp"
#include "core/events.hpp"
#include "core/product.hpp"
#include "core/scoped_flag.hpp"
#include "core/text.hpp"

namespace vantolo::orrinde {

using json = nlohmann::json;

namespace {

// The orrinde module's locks are leaves: the report queue's and the throttle's here, the
// outbox's pending list, the supervisor's configuration hook and the installer's quitter are
// each taken with no other lock of this module held (an error logged, or an item appended,
// under the database lock reaches the first three under it), and none is taken under them. The
// supervisor holds the app's agent turn, then the database lock, around the outbox's.
std::mutex g_queue_lock;
std::deque<QueuedReport> g_queue;
uint64_t g_next_id = 1;

std::mutex g_throttle_lock;
agent::ErrorThrottle g_throttle;

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// No lock of the sink's own: the throttle and the queue keep theirs, and none is held while the
// event goes out.
class ErrorLogger final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    thread_local bool inside = false;
    if (inside || msg.level < spdlog::level::err) return;
    // Cleared however this call ends, so a failure here never silences the thread's later errors.
    core::ScopedFlag entered(inside);
    // A line may carry any bytes: it travels as valid text, a bad byte as U+FFFD.
    std::string target = core::to_valid_utf8({msg.logger_name.data(), msg.logger_name.size()});
    std::string message = core::to_valid_utf8({msg.payload.data(), msg.payload.size()});
    core::LogEvent event{spdlog::level::err, "vantolo", {{"message", target + ": " + message}}};
    // Fields given with the record (the screen of another till's error) travel with it.
    for (auto& field : core::record_fields()) event.fields.push_back(std::move(field));
    core::emit_event(event);
    const int64_t now = unix_now();
    json source = {{"at", agent::rfc3339_z(now)},
                   {"message", message},
                   {"target", target},
                   {"version", std::string(core::product_version())}};
    if (auto report = app::report_item("error", source)) {
      std::string key =
          (*report)["target"].is_string() ? (*report)["target"].get<std::string>() : std::string();
      key += '\x01';
      key += (*report)["message"].get<std::string>();
      bool allowed;
      {
        std::lock_guard lock(g_throttle_lock);
        allowed = g_throttle.allow(key, now);
      }
      if (allowed) queue_report(std::move(*report));
    }
  }
  void flush_() override {}
};

}  // namespace

void queue_report(json report) {
  std::lock_guard lock(g_queue_lock);
  if (g_queue.size() >= MAX_PENDING_REPORTS) g_queue.pop_front();
  g_queue.push_back({g_next_id++, std::move(report)});
}

std::vector<QueuedReport> copy_pending_reports(size_t n) {
  std::lock_guard lock(g_queue_lock);
  n = std::min(n, g_queue.size());
  return {g_queue.begin(), g_queue.begin() + static_cast<std::ptrdiff_t>(n)};
}

void remove_pending_reports(const std::vector<uint64_t>& ids) {
  std::lock_guard lock(g_queue_lock);
  std::erase_if(g_queue, [&](const QueuedReport& q) {
    return std::find(ids.begin(), ids.end(), q.id) != ids.end();
  });
}

void reset_pending_reports() {
  {
    std::lock_guard lock(g_queue_lock);
    g_queue.clear();
  }
  std::lock_guard lock(g_throttle_lock);
  g_throttle = agent::ErrorThrottle{};
}

spdlog::sink_ptr orrinde_error_logger() { return std::make_shared<ErrorLogger>(); }

}  // namespace vantolo::orrinde
