// The native end of the command bridge: finds a command by its exact name, reads its
// arguments by key, runs it at once or as a task, and answers with JSON.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "exec/runtime.hpp"

namespace vantolo::hub {
struct PhoneReply;
}

namespace vantolo::app {
class App;
}

namespace vantolo::commands {

using nlohmann::json;
// The program's one executor; the dispatcher runs its task commands on the task pool.
using Runtime = exec::Runtime;
// Replies keep their members in the order their records give.
using ojson = nlohmann::ordered_json;

// The header in which a page names the sign-in it acts in (the session_id its sign-in and the
// status answered). A call without it (tests, tools) is checked as the till's session, as ever.
inline constexpr std::string_view SIGN_IN_HEADER = "x-vantolo-sign-in";

// One call as the shell delivers it: a JSON body, or raw file bytes for the two imports.
struct Call {
  using Body = std::variant<json, std::string>;
  std::string name;
  Body body = json::object();
  std::map<std::string, std::string> headers;  // lower-case names
  // Its place in the order calls were sent, given by the dispatcher as it takes the call: a hold
  // on writes refuses only the calls sent after the one that took it.
  uint64_t sent_order = 0;
};

// A success answered as raw bytes of the given content type instead of a JSON value (the
// workbook, or JSON already written as text).
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";
struct RawReply {
  std::string content_type;
  std::string bytes;
  // When set, the answer is these bytes instead of `bytes`: a text the program keeps between
  // calls (the item list), handed on without a copy.
  std::shared_ptr<const std::string> shared = nullptr;
  // The item list for a phone: the kept list's text as the window gets it, its keys not yet in
  // order, and the state of the list it stands for (the phone route keeps what it makes of a
  // state for the next phone that asks for the same one).
  uint64_t list_version = 0;

  std::string_view view() const { return shared ? std::string_view(*shared) : bytes; }
};

// The answer of a call: a success value, or an error value (an AppError's body, or a JSON
// string for a refusal of the dispatcher); a raw success carries its bytes in `raw`.
struct Answer {
  bool ok = true;
  ojson value;
  std::optional<RawReply> raw = std::nullopt;
};
using Responder = std::function<void(Answer)>;

// A refusal of the dispatcher: its text is answered as a JSON string.
struct Refusal {
  std::string text;
};

// What a command's body answers.
using Outcome = std::variant<ojson, core::AppError, Refusal, RawReply>;

// The process's one registered App (the shell's managed state).
class AppState {
 public:
  void manage(std::shared_ptr<app::App> app);
  std::shared_ptr<app::App> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<app::App> app_;
};

// The shell's handle on the application, which a few commands take instead of the App.
struct Shell {
  const std::function<void()>& restart_fn;
  void restart() const {
    if (restart_fn) restart_fn();
  }
};

// What one command thread promised the interface, when every call ran there after the one sent
// before it, and what every kind below still keeps:
// - A call sees what every call sent before it did that it depends on: the session a sign-in or
//   a sign-out left (a call sent after a sign-in that can change who it runs as waits for it,
//   holding no worker), the writes of the calls of its lane, and a restore sent before it (every
//   write sent after a restore is refused until that restore has failed).
// - The idle lock: a session ends at the first call that finds it idle past the shop's limit;
//   only a sign-in starts one again, and a call counts as activity no later than when it was sent.
// - Every call is answered exactly once (a call the runtime drops at shutdown: never).
// - A call waits only on what it needs: a sale, a sign-in or a status call never waits for a
//   long read, a backup or a silent peer, and a call that can answer from the till's own state
//   or within a short bound of its own answers in that time.
//
// Immediate: answered on the caller's thread before dispatch returns. Task: answered from the
// runtime's task pool (finding the main computer among them: it waits on no one longer than its
// own short bound). Network: a task that waits on the shop's service or the main computer
// (a sync round, the shop's devices, a pairing code, an install that first waits for a download
// from it), answered from a few threads of its own, so a silent peer holds up only other
// network calls for its time-out, never a receipt, an import or a lane; the interface sees it as
// a task. Link: a network call that changes which service the till is linked to (connecting,
// joining, a new address of the main computer, becoming the main computer): one at a time on a
// thread of its own, in the order sent, so two never link the till at once (the second finds the
// first's link), those waiting behind a silent service hold no thread from the other network
// calls, and a link that can answer from the till's own state waits for no network call; the
// interface sees it as a task. The interface sees the lanes below as immediate, but each
// is answered from a thread of its own, beside the caller's thread and the task pool, so a sale, a
// sign-in or a status call sent meanwhile never waits for it, nor it for a task; each lane answers
// one call at a time, in the order they came, and a call reaches its lane only after every call
// sent before it has been answered or handed to a lane of its own. LongRead: a command that only
// reads, for long (a report over a year, the stock's lists), on the reader connection, never the
// write lock. ItemList: the item list, which reads every item when no list is kept (the first
// call), and otherwise brings its kept list up to date in a moment, and the category list, which
// counts every category's items: a lane and a reader connection of their own, so the lists never
// wait for a report. Backup: a command on backup files (making, finding, checking, restoring one),
// which reads or writes a whole database's worth of a drive: one at a time, so two backups never
// write the same file at once and a restore never stages a file while another is half-written.
// SignIn: a sign-in, whose PIN hash takes a good part of a second by design; its first argument
// names the person. It runs on a thread of its own, one at a time, and is counted on the App's
// session before it is handed on, so the order the interface relies on holds: a later call that
// reads the session waits for it, unless that person is signed in already (either outcome leaves
// them signed in), and a later call that ends the session always waits for it.
// Every call beside the command thread (a task or a lane's) is checked as the session current
// when it was sent, whoever signs in or out before it runs: when a sign-in under way can change
// that session, the call is handed to its lane only once the sign-in has ended, holding no
// worker meanwhile.
enum class Kind { Immediate, Task, Network, Link, LongRead, ItemList, Backup, SignIn };

// The kind the interface is told: "task" for a task of either pool, "immediate" otherwise.
constexpr std::string_view contract_kind(Kind kind) {
  return kind == Kind::Task || kind == Kind::Network || kind == Kind::Link ? "task" : "immediate";
}

// One argument of a row: its key in the argument object and its type as the table lists it.
struct ArgSpec {
  std::string_view key;
  std::string type;
};

class Context;
struct ContractTypes;
// Whose call a row reads: the till's window (arguments by key, refusals as the dispatcher's
// texts) or a phone through the main computer (an object by key or an array in the row's key
// order, refusals as "invalid" errors).
enum class Reading { Till, Phone };
// Reads the row's arguments, calls its operation and makes the outcome; nullopt for a
// command that never answers (restart). Made by the binder (commands/binder.hpp).
using Handler = std::optional<Outcome> (*)(const Context&);
// Describes the row's argument types in reading order and its result type, adding the records
// they reach to the types (commands/contract.hpp): {"args": [type], "result": type}.
using Describer = ojson (*)(ContractTypes&);

// What a row holds on the App from the moment its call is sent, on the command thread, until it
// has run (or been dropped): for a restore, every write of the calls sent after it refused while
// it waits for its turn and checks its file. Given the call's place in the order sent.
using SentHold = std::shared_ptr<void> (*)(app::App&, uint64_t sent_order);

// One command: data that the dispatcher, the listing and the phone route all read.
struct CommandRow {
  std::string_view name;
  Kind kind = Kind::Immediate;
  bool phones = false;        // also accepted from phones through the main computer
  std::vector<ArgSpec> args;  // in reading order
  Handler run = nullptr;
  Describer describe = nullptr;
  SentHold hold = nullptr;  // none for most rows
  // Answered whoever is signed in, whatever sign-in the page names: the status, which tells a
  // page who is signed in, the sign-in itself and the restart.
  bool any_sign_in = false;
};

// What a row's handler gets: the call, the row, the App (or the refusal of a missing one) and
// the shell's handle.
class Context {
 public:
  Context(const CommandRow& row, const Call& call, const AppState& state,
          const std::function<void()>& restart, Reading reading = Reading::Till)
      : row_(row), call_(call), state_(state), restart_(restart), reading_(reading) {}

  const CommandRow& row() const { return row_; }
  const Call& call() const { return call_; }
  // The registered App, or the missing-state refusal.
  std::variant<std::shared_ptr<app::App>, Refusal> app() const;
  Shell shell() const { return Shell{restart_}; }
  Reading reading() const { return reading_; }

  // The row's `index`-th argument read as T, or its refusal (the texts of core::read_argument).
  template <typename T> std::variant<T, Refusal> arg(size_t index) const {
    const json* body =
        std::holds_alternative<json>(call_.body) ? &std::get<json>(call_.body) : nullptr;
    auto r = reading_ == Reading::Phone
                 ? core::read_phone_argument<T>(row_.args.at(index).key, index, body)
                 : core::read_argument<T>(row_.name, row_.args.at(index).key, body);
    if (!r) return Refusal{std::move(r.error())};
    return std::move(*r);
  }
  // What a refusal of the row's reading answers: the dispatcher's text for the window, an
  // "invalid" error holding the reader's text for a phone.
  Outcome refused(Refusal refusal) const;

 private:
  const CommandRow& row_;
  const Call& call_;
  const AppState& state_;
  const std::function<void()>& restart_;
  Reading reading_;
};

// Every command's row; subsystems add theirs to this table.
std::span<const CommandRow> command_table();

// The table as JSON, in table order: [{"name","kind","phones","args":[{"key","type"}]}] —
// what `vantolo --list-commands` prints for the interface's test to compare with its api.
ojson command_table_json(std::span<const CommandRow> rows);

// Turns an outcome into the answer sent back over the bridge.
Answer to_answer(Outcome outcome);

// A sign-in under way on an App, counted on its session from the handing on of the sign-in
// until this is destroyed with its task, run or dropped at shutdown, so a call waiting for the
// session is never left waiting.
class SigningIn {
 public:
  SigningIn() = default;
  SigningIn(std::shared_ptr<app::App> app, std::string person);
  SigningIn(SigningIn&& other) noexcept = default;
  SigningIn& operator=(SigningIn&& other) noexcept;
  ~SigningIn() { end(); }

 private:
  void end();
  std::shared_ptr<app::App> app_;
  std::string person_;
};

class Dispatcher {
 public:
  // How many network calls run at once: each may wait a whole time-out on a silent peer.
  static constexpr unsigned NETWORK_THREADS = 4;

  // Task commands run on `runtime`'s task pool, the lanes and the network calls on blocking
  // pools it owns; the runtime must outlive the dispatcher. Immediate commands run on the
  // caller's thread.
  Dispatcher(std::span<const CommandRow> rows, Runtime& runtime);
  // The same on a runtime of its own with `task_threads` task workers (tests).
  explicit Dispatcher(std::span<const CommandRow> rows, unsigned task_threads = 4);
  // Waits for every task it has handed to the runtime, run or dropped at the runtime's
  // shutdown, so none outlives the members it reads.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  AppState& state() { return state_; }
  void set_restart(std::function<void()> restart) { restart_ = std::move(restart); }

  // False for a name that is not a command: the call is not answered, and the shell answers
  // "Command {} not found". True otherwise: `respond` is called exactly once, before this
  // returns for an immediate command, later from a task worker for a task or a lane's command
  // (one that the runtime drops at shutdown is never answered).
  bool dispatch_command(Call call, Responder respond);

  // Waits until every task has answered or been dropped, and every immediate call begun on
  // another thread (the shell's command thread) has answered (tests and shutdown).
  void drain();

  // The program's stop: no call begins from now on. Each call handed on but not yet begun (waiting
  // in a lane behind another, or for a sign-in) is answered that the till is closing, or with
  // `answer` false (a restart, whose page waits for the program that replaces this one) dropped
  // unanswered; a call sent from now on is answered so at once. The calls begun go on and answer
  // as usual, and drain() then waits for them only. Safe to call twice.
  void stop(bool answer = true);

  struct Tasks;  // the count of tasks handed to the runtime (dispatcher.cpp)

 private:
  // Runs on `runtime`, or on `own` when it is null.
  Dispatcher(std::span<const CommandRow> rows, std::unique_ptr<Runtime> own, Runtime* runtime);
  struct Sender;  // the session a call was sent by (dispatcher.cpp)
  class Queued;   // a call handed on, its answer kept until it begins (dispatcher.cpp)
  // Runs the row and answers; the row's hold, if any, is let go once the row has run, before
  // its answer goes.
  void run(const CommandRow& row, const Call& call, const Responder& respond,
           const Sender* sender = nullptr, std::shared_ptr<void> hold = nullptr) const;
  // Hands a task or a lane's command to the runtime, counted until it has run or been dropped,
  // to be checked as `sender` (a sign-in and a call with no App: as the App's slot says). A
  // sign-in's App is counted as signing in until its task has answered or been dropped.
  void post(const CommandRow& row, Call call, Queued queued, SigningIn signing_in,
            std::shared_ptr<const Sender> sender, std::shared_ptr<void> hold = nullptr);

  AppState state_;
  std::function<void()> restart_;
  std::map<std::string, const CommandRow*, std::less<>> by_name_;
  std::atomic<uint64_t> sent_{0};  // the calls taken so far, in the order sent
  std::unique_ptr<Runtime> own_runtime_;
  Runtime& runtime_;
  // Shared with the handlers on the runtime, which may outlive the dispatcher unrun.
  std::shared_ptr<Tasks> tasks_;
  // The lanes of long reads, of the item list and of backups: each one at a time on a thread
  // of its own, in the order they came, so that no task holding the task pool (a receipt to a
  // printer that never answers) keeps a report or a list waiting.
  boost::asio::io_context::executor_type long_reads_;
  boost::asio::io_context::executor_type item_list_;
  boost::asio::io_context::executor_type backups_;
  // The network calls, on NETWORK_THREADS threads of their own.
  boost::asio::io_context::executor_type network_;
  // The calls that change the link, one at a time on a thread of their own: a link waits only
  // for the link sent before it, never for a network call holding the pool, so one that can
  // answer from the till's own state ("already connected") answers at once.
  boost::asio::io_context::executor_type links_;
  // Sign-ins, one at a time in the order they came, on a thread of their own: the calls sent
  // after one wait for it without a worker, and nothing on the pool can keep it from running.
  boost::asio::io_context::executor_type sign_ins_;
};

// A phone's command through the main computer: the rows that phones may reach, read as a
// phone's arguments, run on the caller's thread against the phone session's own App. Any other
// name is refused with "invalid"; an object result keeps its keys sorted. Throws what the row's
// operation throws.
core::Result<json> dispatch_phone_command(const std::shared_ptr<app::App>& app,
                                          std::string_view name, json args);
// The same answer as the JSON text the phone is sent (keys sorted at every depth); a long list
// is written straight from its records, never parsed and written again, and the item list is put
// in key order from the one text the program keeps.
core::Result<std::shared_ptr<const std::string>>
dispatch_phone_command_text(const std::shared_ptr<app::App>& app, std::string_view name, json args);
// The answer as the phone route sends it: the same text, or, when the phone takes gzip and the
// answer is large, that text compressed; the item list's compressed text is made once for each
// state of the list and kept for the phones that ask for the same state.
core::Result<hub::PhoneReply> dispatch_phone_reply(const std::shared_ptr<app::App>& app,
                                                   std::string_view name, json args,
                                                   bool takes_gzip);

// The shell's text for a name that no command has.
std::string not_found_text(std::string_view name);

}  // namespace vantolo::commands
