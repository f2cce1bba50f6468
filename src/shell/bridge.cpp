// Answers of the command bridge and the thread that delivers calls to the dispatcher.
#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "shell/restart.hpp"

namespace vantolo::shell {

namespace {

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class ReplyState {
 public:
  ReplyState(std::string name, ReplyFn sink) : name_(std::move(name)), sink_(std::move(sink)) {}
  ~ReplyState() {
    // A call dropped because the program is restarting (restart_app itself among them) is never
    // answered: the program that replaces this one answers the page's next calls.
    if (!fired_.exchange(true) && sink_ && !detail::restart_requested()) {
      sink_(command_not_found(name_));
    }
  }
  void fire(BridgeReply reply) {
    if (fired_.exchange(true)) return;
    if (sink_) sink_(std::move(reply));
  }

 private:
  std::string name_;
  ReplyFn sink_;
  std::atomic<bool> fired_{false};
};

}  // namespace

BridgeReply json_reply(const nlohmann::json& value) {
  return {200, "application/json", dump(value)};
}

BridgeReply error_reply(const nlohmann::json& error_body) {
  return {400, "application/json", dump(error_body)};
}

BridgeReply refusal_reply(std::string_view text) {
  return error_reply(nlohmann::json(std::string(text)));
}

BridgeReply command_not_found(std::string_view name) {
  return refusal_reply(core::command_not_found_text(name));
}

ReplyFn reply_once(std::string name, ReplyFn sink) {
  auto state = std::make_shared<ReplyState>(std::move(name), std::move(sink));
  return [state](BridgeReply reply) { state->fire(std::move(reply)); };
}

namespace {
std::atomic<bool> leave_running{false};
}  // namespace

struct CommandThread::State {
  explicit State(Dispatch d) : dispatch(std::move(d)) {}
  Dispatch dispatch;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<BridgeCall, ReplyFn>> queue;  // under mu
  bool stopping = false;                             // under mu
  bool ended = false;                                // under mu: the thread has left its loop

  void run();
};

void CommandThread::leave_running_at_stop() { leave_running = true; }

CommandThread::CommandThread(Dispatch dispatch)
    : state_(std::make_shared<State>(std::move(dispatch))), thread_([state = state_] {
        state->run();
        {
          std::lock_guard lock(state->mu);
          state->ended = true;
        }
        state->cv.notify_all();
      }) {}

CommandThread::~CommandThread() {
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
    // Waits for the call it is in, unless the stop has left that call behind: the stop then
    // says so before this, and the thread, holding its own state, ends with the process.
    // (Looked at now and then: the stop may say so from another thread while this waits.)
    while (!state_->ended && !leave_running.load())
      state_->cv.wait_for(lock, std::chrono::milliseconds(50));
    if (!state_->ended) {
      lock.unlock();
      thread_.detach();
      return;
    }
  }
  thread_.join();
}

void CommandThread::submit(BridgeCall call, ReplyFn reply) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->queue.emplace_back(std::move(call), std::move(reply));
  }
  state_->cv.notify_all();
}

void CommandThread::State::run() {
  pthread_setname_np(pthread_self(), "vantolo-command");
  for (;;) {
    std::pair<BridgeCall, ReplyFn> item;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) {
        queue.clear();
        return;
      }
      item = std::move(queue.front());
      queue.pop_front();
    }
    std::string name = item.first.name;
    ReplyFn reply = reply_once(name, std::move(item.second));
    if (!dispatch) continue;  // no dispatcher: the dropped reply answers "not found"
    try {
      dispatch(std::move(item.first), reply);
    } catch (const std::exception& e) {
      // An exception must not cross into the shell; the call still gets its one answer.
      reply(refusal_reply(fmt::format("command {} failed: {}", name, e.what())));
    } catch (...) {
      reply(refusal_reply(fmt::format("command {} failed", name)));
    }
  }
}

}  // namespace vantolo::shell
