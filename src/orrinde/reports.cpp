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

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// No lock around the whole record: the throttle and the queue each keep their own, and none is
// held while the event goes out.
class ErrorLogger final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit ErrorLogger(std::shared_ptr<PendingReports> reports) : reports_(std::move(reports)) {}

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
        std::lock_guard lock(throttle_lock_);
        allowed = throttle_.allow(key, now);
      }
      if (allowed) reports_->queue(std::move(*report));
    }
  }
  void flush_() override {}

 private:
  std::shared_ptr<PendingReports> reports_;
  std::mutex throttle_lock_;
  agent::ErrorThrottle throttle_;
};

}  // namespace

void PendingReports::queue(json report) {
  std::lock_guard lock(lock_);
  if (queue_.size() >= MAX_PENDING_REPORTS) queue_.pop_front();
  queue_.push_back({next_id_++, std::move(report)});
}

std::vector<QueuedReport> PendingReports::copy(size_t n) const {
  std::lock_guard lock(lock_);
  n = std::min(n, queue_.size());
  return {queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n)};
}

void PendingReports::remove(const std::vector<uint64_t>& ids) {
  std::lock_guard lock(lock_);
  std::erase_if(queue_, [&](const QueuedReport& q) {
    return std::find(ids.begin(), ids.end(), q.id) != ids.end();
  });
}

spdlog::sink_ptr orrinde_error_logger(std::shared_ptr<PendingReports> reports) {
  return std::make_shared<ErrorLogger>(std::move(reports));
}

}  // namespace vantolo::orrinde
