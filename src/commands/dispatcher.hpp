// The native end of the command bridge: finds a command by its exact name, reads its
// arguments by key, runs it at once or as a task, and answers with JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vantolo::app {
class App;
}

namespace vantolo::commands {

using nlohmann::json;
// Replies keep their members in the order their records give.
using ojson = nlohmann::ordered_json;

// One call as the shell delivers it: a JSON body, or raw file bytes for the two imports.
struct Call {
  using Body = std::variant<json, std::string>;
  std::string name;
  Body body = json::object();
  std::map<std::string, std::string> headers;  // lower-case names
};

// The answer of a call: a success value, or an error value (an AppError's body, or a JSON
// string for a refusal of the dispatcher).
struct Answer {
  bool ok = true;
  ojson value;
};
using Responder = std::function<void(Answer)>;

// A refusal of the dispatcher: its text is answered as a JSON string.
struct Refusal {
  std::string text;
};

// What a command's body answers.
using Outcome = std::variant<ojson, core::AppError, Refusal>;

// The process's one registered App (the shell's managed state).
class AppState {
 public:
  void manage(std::shared_ptr<app::App> app);
  std::shared_ptr<app::App> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<app::App> app_;
};

// Reads one command's arguments by key, with the dispatcher's refusal texts.
class Args {
 public:
  Args(std::string_view command, const Call& call) : command_(command), call_(call) {}

  // The argument of `key` read as T (text, bool, integers, optionals, lists, records).
  template <typename T>
  std::variant<T, Refusal> get(std::string_view key) const {
    const json* body = std::holds_alternative<json>(call_.body) ? &std::get<json>(call_.body) : nullptr;
    auto r = core::read_argument<T>(command_, key, body);
    if (!r) return Refusal{std::move(r.error())};
    return std::move(*r);
  }
  const Call& call() const { return call_; }
  std::string_view command() const { return command_; }

 private:
  std::string_view command_;
  const Call& call_;
};

// What a command's body gets: its arguments and the App (or the refusal of a missing one).
class Context {
 public:
  Context(std::string_view command, const Call& call, const AppState& state,
          const std::function<void()>& restart)
      : args_(command, call), state_(state), restart_(restart) {}
  const Args& args() const { return args_; }
  // The registered App, or the missing-state refusal.
  std::variant<std::shared_ptr<app::App>, Refusal> app() const;
  void restart() const {
    if (restart_) restart_();
  }

 private:
  Args args_;
  const AppState& state_;
  const std::function<void()>& restart_;
};

enum class Kind { Immediate, Task };

struct CommandRow {
  std::string_view name;
  Kind kind;
  bool phones;  // also accepted from phones through the main computer
  // Answers the call's Outcome; a command that never answers (restart) returns nullopt.
  std::function<std::optional<Outcome>(const Context&)> run;
};

// Every command's row; subsystems add theirs to this table.
std::span<const CommandRow> command_table();

// Turns an outcome into the answer sent back over the bridge.
Answer to_answer(Outcome outcome);

class Dispatcher {
 public:
  // `task_threads` workers run the task commands; immediate commands run on the caller's
  // thread.
  explicit Dispatcher(std::span<const CommandRow> rows, unsigned task_threads = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  AppState& state() { return state_; }
  void set_restart(std::function<void()> restart) { restart_ = std::move(restart); }

  // False for a name that is not a command: the call is not answered, and the shell answers
  // "Command {} not found". True otherwise: `respond` is called exactly once, before this
  // returns for an immediate command, later from a task worker for a task.
  bool dispatch_command(Call call, Responder respond);

  // Waits until every task has answered (tests and shutdown).
  void drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  AppState state_;
  std::function<void()> restart_;
  std::map<std::string, const CommandRow*, std::less<>> by_name_;
};

// The shell's text for a name that no command has.
std::string not_found_text(std::string_view name);

// Helpers for command bodies: unwrap an argument or return its refusal.
#define VANTOLO_ARG(var, expr)                                                     \
  auto var##_read = (expr);                                                        \
  if (auto* var##_refusal = std::get_if<::vantolo::commands::Refusal>(&var##_read)) \
    return ::vantolo::commands::Outcome(*var##_refusal);                           \
  auto var = std::move(std::get<0>(var##_read))

}  // namespace vantolo::commands
