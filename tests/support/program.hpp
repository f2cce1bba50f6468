// A real program started as a process for a test: its standard output goes to a file, from which
// its address is read; it ends with SIGTERM. `Program` is a `vantolo --serve` over a home folder
// of its own, driven through its loopback command bridge.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/sale_body.hpp"

namespace vantolo::testing {

// The line a serving till prints: its loopback address and launch token.
inline constexpr const char* SERVED_ADDRESS = R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+))";

// A process whose standard output goes to "stdout.txt" in `dir` (made when missing); `port` and
// `token` come from the first line of its output that `address` matches (its first and second
// groups), waited for up to a minute.
class Process {
 public:
  // `args` starts with the program's path; `env` is the whole environment. With `open_files`
  // not 0 the process runs with that descriptor limit (RLIMIT_NOFILE).
  Process(const std::filesystem::path& dir, std::vector<std::string> args,
          std::vector<std::string> env, const std::regex& address, int open_files = 0);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Ends the process with SIGTERM; answers how long it took to exit.
  std::chrono::milliseconds stop();
  // The exit status once the process has ended by itself (128 + the signal when a signal ended
  // it), or -1 while it still runs after `limit`.
  int wait_exit(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }
  std::string output() const;

  std::string port, token;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

struct ProgramOptions {
  ProgramOptions(std::string program, std::vector<std::string> more_env = {}, int limit = 0)
      : binary(std::move(program)), env(std::move(more_env)), open_files(limit) {}
  std::string binary;  // the program's path
  std::vector<std::string> args = {"--serve"};
  // Added to the environment made of the home folder (XDG_DATA_HOME, XDG_STATE_HOME, HOME and an
  // empty DISPLAY).
  std::vector<std::string> env;
  int open_files = 0;  // not 0: the descriptor limit the program runs with
};

// A command bridge answer: the status (0 when none came), the body and the body as JSON (in the
// order sent; discarded when it is not JSON).
struct Reply {
  long status = 0;
  std::string body;
  nlohmann::ordered_json value;
};

// One `vantolo --serve` over a home folder that outlives it, so it can be started again.

class Program {
 public:
  Program(const std::filesystem::path& home, const ProgramOptions& options);
  bool ready() const { return !process_.port.empty(); }
  pid_t pid() const { return process_.pid(); }
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(process_.port)); }
  const std::string& token() const { return process_.token; }
  std::string output() const { return process_.output(); }
  const std::filesystem::path& home() const { return home_; }
  // The program's data folder and the text of its log file.
  std::filesystem::path data() const;
  std::string log() const;
  std::chrono::milliseconds stop() { return process_.stop(); }
  int wait_exit(std::chrono::milliseconds limit) { return process_.wait_exit(limit); }

  // A bridge call with this JSON body.
  Reply call(const std::string& command,
             const nlohmann::ordered_json& body = nlohmann::ordered_json::object()) const;
  // Sets up the shop "Kings" with its owner Ama, PIN 1234, who stays signed in; the reply of the
  // call (its value holds "user_id").
  Reply set_up_shop() const;
  // Saves a new plain item as the item screen does, with `opening_stock` on the shelf; the reply
  // of the call (its value is the item's id).
  Reply save_item(const std::string& name, int64_t cost_price, int64_t sell_price,
                  int64_t opening_stock) const;
  // A bridge call with this body text; without the launch token, or with another Host header.
  Reply post(const std::string& command, const std::string& body, bool with_token = true,
             const std::string& host = "") const;

 private:
  std::filesystem::path home_;
  Process process_;
};

}  // namespace vantolo::testing
