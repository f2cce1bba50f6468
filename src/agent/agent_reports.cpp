// The report layer: error events become reports of the running agent, or wait for one to start;
// each report is counted, kept among the recent lines and queued at most once an hour.
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include "agent/agent.hpp"
#include "agent/agent_core.hpp"
#include "core/scoped_flag.hpp"
#include "core/text.hpp"

namespace vantolo::agent {

using json = nlohmann::json;
using detail::AgentCore;

namespace {

constexpr size_t MAX_PENDING_ERRORS = 50;
constexpr size_t MAX_RECENT_ERRORS = 20;
// Without check-ins to trim it, the error count keeps at most this many times.
constexpr size_t MAX_ERROR_TIMES = 100'000;

// "YYYY-MM-DD HH:MM" in UTC: the RFC 3339 stamp to the minute, its "T" a space.
std::string minute_stamp(int64_t unix_seconds) {
  std::string t = rfc3339_z(unix_seconds);
  t[10] = ' ';
  t.resize(16);
  return t;
}

}  // namespace

void ReportLayer::attach(const Agent& agent) {
  {
    std::lock_guard lock(current_lock_);
    current_ = agent.core();
  }
  std::vector<Pending> waiting;
  {
    std::lock_guard lock(pending_lock_);
    waiting.swap(pending_);
  }
  for (const auto& e : waiting) report_error(agent, e.target, e.message, e.screen);
}

void ReportLayer::detach(const Agent& agent) {
  std::lock_guard lock(current_lock_);
  if (current_ == agent.core()) current_.reset();
}

bool ErrorThrottle::allow(const std::string& key, int64_t now) {
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= 3600; });
  if (last_.contains(key)) return false;
  last_.emplace(key, now);
  return true;
}

void queue_item(AgentOutbox& outbox, bool crash, const json& object, int64_t unix_now) {
  std::string kind = crash ? "crash" : "error";
  if (auto r = outbox.append(kind, object.dump(-1, ' ', false, json::error_handler_t::replace),
                             rfc3339_z(unix_now));
      !r)
    agent_warning("orrinde agent: can't keep a " + kind + " item: " + describe(r.error()));
}

void report_error(const Agent& agent, const std::string& target, const std::string& message,
                  const std::optional<std::string>& screen) {
  AgentCore& a = *agent.core();
  const int64_t now = a.unix_now();
  bool allowed;
  {
    std::lock_guard lock(a.lock);
    auto& s = a.state;
    s.error_times.push_back(now);
    while (!s.error_times.empty() && now - s.error_times.front() > 86'400)
      s.error_times.pop_front();
    if (s.error_times.size() > MAX_ERROR_TIMES) s.error_times.pop_front();
    if (s.recent_errors.size() >= MAX_RECENT_ERRORS) s.recent_errors.pop_front();
    s.recent_errors.push_back(minute_stamp(now) + " " + target + ": " + message);
    allowed = s.throttle.allow(target + '\x01' + message, now);
  }
  if (!allowed) return;
  json obj = {{"message", message},
              {"screen", screen ? json(*screen) : json(nullptr)},
              {"target", target},
              {"version", a.config.version}};
  queue_item(*a.outbox, false, obj, now);
}

void ReportLayer::handle(const core::LogEvent& event) {
  thread_local bool inside = false;
  if (event.level != spdlog::level::err) return;
  if (inside) return;
  // Cleared however this call ends, so a failure here never silences the thread's later errors.
  core::ScopedFlag entered(inside);
  // Fields may carry any bytes: they travel as valid text, a bad byte as U+FFFD.
  std::string message;
  std::optional<std::string> screen;
  for (const auto& [name, value] : event.fields) {
    if (name == "message") message = core::to_valid_utf8(value);
    if (name == "screen") screen = core::clip_text(core::to_valid_utf8(value), 80);
  }
  std::string target = core::to_valid_utf8(event.target);
  message = core::clip_text(message, 300);
  std::shared_ptr<AgentCore> current;
  {
    std::lock_guard lock(current_lock_);
    current = current_;
  }
  if (current) {
    report_error(Agent::from_core(current), target, message, screen);
  } else {
    std::lock_guard lock(pending_lock_);
    if (pending_.size() < MAX_PENDING_ERRORS) pending_.push_back({target, message, screen});
  }
}

}  // namespace vantolo::agent
