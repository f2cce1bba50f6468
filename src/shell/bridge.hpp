// The command bridge's native end: how a call from the page reaches the dispatcher and how its
// answer goes back, the same for the window's scheme and the loopback server of `--serve`.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace vantolo::shell {

struct BridgeCall {
  std::string name;  // the command's name exactly as the page sent it
  std::string body;  // the JSON argument object's text, or the raw bytes of an upload
  std::map<std::string, std::string> headers;  // names lower-case; the launch token is removed
};

struct BridgeReply {
  int status = 200;  // 200 with the command's value, 400 with its error or a refusal
  std::string content_type = "application/json";
  std::string body;
  // When set, the body is these bytes instead: a text kept between calls, sent without a copy.
  std::shared_ptr<const std::string> shared_body = nullptr;
};

using ReplyFn = std::function<void(BridgeReply)>;
// `reply` may be called from any thread, once. A dispatcher that drops it unanswered has not
// handled the call: the shell then answers "Command <name> not found".
using Dispatch = std::function<void(BridgeCall, ReplyFn reply)>;

BridgeReply json_reply(const nlohmann::json& value);        // 200, the value as JSON
BridgeReply error_reply(const nlohmann::json& error_body);  // 400, an error object
BridgeReply refusal_reply(std::string_view text);           // 400, a JSON string
BridgeReply command_not_found(std::string_view name);       // 400, "Command {} not found"

// Wraps `sink` so that it fires exactly once: a second call is ignored, and dropping every copy
// unanswered sends command_not_found(name).
ReplyFn reply_once(std::string name, ReplyFn sink);

// Delivers calls to the dispatcher in arrival order on one thread ("vantolo-command"), so no
// command runs on the window's thread or on a server's network thread.
class CommandThread {
 public:
  explicit CommandThread(Dispatch dispatch);
  // Stops: calls not yet delivered are dropped (their answer is "not found"), and the thread is
  // joined once the call it is in has ended; after leave_running_at_stop() it is left to end
  // with the process instead.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  void submit(BridgeCall call, ReplyFn reply);

  // Said by a stop that waits no longer for the calls under way (the program ends without them):
  // a command thread still in a call when it goes is never joined, so a call held by a disk that
  // never answers does not hold the program.
  static void leave_running_at_stop();

 private:
  struct State;  // shared with the thread, which may outlive this when left running
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vantolo::shell
