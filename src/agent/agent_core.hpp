// The running agent's shared core: its state, the lock that guards it, and the few steps the
// check-in loop, the instructions and the report layer share. Internal to the agent module.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/agent.hpp"
#include "net/http_client.hpp"

namespace vantolo::agent {

class UpdateWorker;

namespace detail {

struct AgentState {
  Identity identity;
  ConnectionState connection;
  std::deque<int64_t> error_times;
  std::deque<std::string> recent_errors;
  ErrorThrottle throttle;
  std::optional<std::string> last_error;
  SteadyTime next_check_in{};
  uint32_t failures = 0;
  bool unsaved = false;  // the identity in memory is ahead of its file
  bool wake = false;
  bool stop = false;
};

// The agent module's lock order: the crash file gate's lock (held while a taken file lives)
// before the outbox's locks and the database lock; save_lock before lock; the check-in
// thread_lock before the update worker's thread_lock. The database lock (taken by the host and
// the outbox) comes before lock, so the host and the outbox are called with lock not held. The
// update worker's lock and the report layer's two locks are leaves, taken with none of ours
// held. lock is held only to read or change the state: no file is written, no request sent and
// no thread joined under it.
struct AgentCore {
  AgentCore(AgentConfig c, std::shared_ptr<AgentHost> h, std::shared_ptr<AgentOutbox> o)
      : config(std::move(c)), host(std::move(h)), outbox(std::move(o)),
        client(net::ClientOptions{config.request_limit}) {}
  AgentConfig config;
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<AgentOutbox> outbox;
  net::HttpClient client;
  // Held across writing the identity file, so the writes land in the order their copies were
  // taken and the last one holds the newest identity.
  std::mutex save_lock;
  mutable std::mutex lock;
  std::condition_variable wake_signal;
  AgentState state;
  std::mutex thread_lock;
  std::thread thread;
  std::shared_ptr<UpdateWorker> updates;  // set only with an update key

  int64_t unix_now() const { return config.clock.unix_seconds(); }
  SteadyTime steady_now() const { return config.clock.steady(); }
};

// Writes the identity as it stands to its file; the caller holds neither lock. Answers false,
// having logged why, when the write failed.
bool save_identity_now(AgentCore& a);

// Follows the instructions of a check-in's reply and saves their ids as done.
void apply_instructions(AgentCore& a, const std::vector<Instruction>& list);

}  // namespace detail
}  // namespace vantolo::agent
