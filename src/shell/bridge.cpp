// Answers of the command bridge and the thread that delivers calls to the dispatcher.
#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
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

CommandThread::CommandThread(Dispatch dispatch)
    : dispatch_(std::move(dispatch)), thread_([this] { run(); }) {}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CommandThread::submit(BridgeCall call, ReplyFn reply) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.emplace_back(std::move(call), std::move(reply));
  }
  cv_.notify_one();
}

void CommandThread::run() {
  pthread_setname_np(pthread_self(), "vantolo-command");
  for (;;) {
    std::pair<BridgeCall, ReplyFn> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        queue_.clear();
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string name = item.first.name;
    ReplyFn reply = reply_once(name, std::move(item.second));
    if (!dispatch_) continue;  // no dispatcher: the dropped reply answers "not found"
    try {
      dispatch_(std::move(item.first), reply);
    } catch (const std::exception& e) {
      // An exception must not cross into the shell; the call still gets its one answer.
      reply(refusal_reply(fmt::format("command {} failed: {}", name, e.what())));
    } catch (...) {
      reply(refusal_reply(fmt::format("command {} failed", name)));
    }
  }
}

}  // namespace vantolo::shell
