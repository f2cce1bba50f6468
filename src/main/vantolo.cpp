// The till program: logging, the dispatcher behind the shell's command bridge, the set-up hook,
// then the window (or, with --serve or without a display, the page on a loopback address).
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.hpp"
#include "app/backup/backup.hpp"
#include "app/sales/last_stop.hpp"
#include "commands/contract.hpp"
#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/post_office_override.hpp"
#include "core/product.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "exec/heap.hpp"
#include "exec/runtime.hpp"
#include "hub/hosting.hpp"
#include "orrinde/supervisor.hpp"
#include "platform/files.hpp"
#include "platform/folder_lock.hpp"
#include "platform/paths.hpp"
#include "platform/test_gate.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/restart.hpp"
#include "shell/serve.hpp"
#include "shell/stop_signals.hpp"
#include "shell/window.hpp"
#include "startup/startup.hpp"

namespace {

using namespace vantolo;

// In the data folder: the port the page was last served on.
constexpr std::string_view SERVE_PORT_FILE = "serve-port";

constexpr std::string_view ALREADY_OPEN = "Vantolo is already open on this computer";
// Noted in the data folder's lock by the program that holds it, for a second start to tell.
constexpr std::string_view WINDOW_NOTE = "window";
constexpr std::string_view CLOSING_NOTE = "closing";
constexpr std::string_view STARTING_NOTE = "starting";

// The answer is taken, not copied: a raw answer can be the shop's whole item list.
shell::BridgeReply answer_reply(commands::Answer a) {
  shell::BridgeReply r;
  r.status = a.ok ? 200 : 400;
  if (a.raw) {
    r.content_type = std::move(a.raw->content_type);
    r.body = std::move(a.raw->bytes);
    r.shared_body = std::move(a.raw->shared);
    return r;
  }
  r.content_type = "application/json";
  r.body = a.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

// The backups and restores under way, with their answers: at a stop that cannot wait for one
// (its write never returns), its page is still told, before the program ends, that it was not
// finished. The answer it would give later is then dropped (each answer goes once).
class CopiesUnderWay {
 public:
  static bool is_copy(std::string_view name) {
    return name == "make_backup" || name == "restore_backup";
  }
  uint64_t add(std::string name, shell::ReplyFn reply) {
    std::lock_guard lock(mu_);
    open_.emplace(++next_, std::pair{std::move(name), std::move(reply)});
    return next_;
  }
  void drop(uint64_t id) {
    std::lock_guard lock(mu_);
    open_.erase(id);
  }
  // Its own answer goes (on the thread it ran on), unless a stop answered it first.
  bool answering(uint64_t id) {
    std::lock_guard lock(mu_);
    app::copy_answered();
    return open_.erase(id) > 0;
  }
  // The stop gives them up, the files they named with them, and answers them so, in one step
  // that no copy's own answer can cross.
  void answer_not_finished() {
    std::map<uint64_t, std::pair<std::string, shell::ReplyFn>> left;
    {
      std::lock_guard lock(mu_);
      app::give_up_copies_under_way();
      left.swap(open_);
    }
    for (auto& [id, call] : left) {
      const core::AppError e = app::not_finished_at_stop(call.first == "restore_backup");
      call.second(answer_reply(commands::Answer{false, core::error_body(e), {}}));
    }
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::pair<std::string, shell::ReplyFn>> open_;
};

// The call the shell's command thread is in now (an immediate command runs there until it has
// answered): at a stop that waits no longer for it, its page is told before the program ends.
class OnCommandThread {
 public:
  void enter(shell::ReplyFn reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  void leave() {
    std::lock_guard lock(mu_);
    reply_ = nullptr;
  }
  shell::ReplyFn take() {
    std::lock_guard lock(mu_);
    return std::exchange(reply_, nullptr);
  }

 private:
  std::mutex mu_;
  shell::ReplyFn reply_;
};

// Hands a bridge call to the dispatcher: JSON text becomes the argument object, an upload
// (named by "x-file-name", or sent as octet-stream without a name) stays raw bytes.
void dispatch_bridge_call(commands::Dispatcher& dispatcher, CopiesUnderWay& copies,
                          OnCommandThread& on_thread, shell::BridgeCall call,
                          shell::ReplyFn reply) {
  commands::Call c;
  c.name = call.name;
  c.headers = std::move(call.headers);
  auto type = c.headers.find("content-type");
  bool octets = type != c.headers.end() &&
                core::ascii_lower(type->second).starts_with("application/octet-stream");
  if (octets || c.headers.contains("x-file-name")) {
    c.body = std::move(call.body);
  } else if (call.body.empty()) {
    c.body = nlohmann::json::object();
  } else {
    auto parsed = core::parse_json(call.body, core::RepeatedKeys::KeepLast);
    if (!parsed) {
      reply(shell::refusal_reply("the command's arguments are not JSON: " + parsed.error()));
      return;
    }
    c.body = std::move(*parsed);
  }
  const std::string name = c.name;
  if (CopiesUnderWay::is_copy(name)) {
    const uint64_t id = copies.add(name, reply);
    bool handled =
        dispatcher.dispatch_command(std::move(c), [reply, id, &copies](commands::Answer a) {
          if (copies.answering(id)) reply(answer_reply(std::move(a)));
        });
    if (!handled) {
      copies.drop(id);
      reply(shell::command_not_found(name));
    }
    return;
  }
  on_thread.enter(reply);
  bool handled = dispatcher.dispatch_command(
      std::move(c), [reply](commands::Answer a) { reply(answer_reply(std::move(a))); });
  on_thread.leave();
  if (!handled) reply(shell::command_not_found(name));
}

// How long a stop waits for the calls begun. A machine's shutdown gives a program seconds: a call
// that waits on what never answers (a stalled drive, a pipe no one reads) does not hold it.
constexpr std::chrono::seconds CALLS_BOUND{12};

// Waits for the calls begun, at most `bound`: answers whether they all ended.
bool drain_within(commands::Dispatcher& dispatcher, std::chrono::seconds bound) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  // Left running when the bound passes: the program then ends without it.
  std::thread([&dispatcher, ended] {
    dispatcher.drain();
    ended->set_value();
  }).detach();
  return done.wait_for(bound) == std::future_status::ready;
}

// What the program that holds the data folder noted of where it is: only the words this program
// writes are shown (the file is anyone's of this user to write), never a token.
std::string already_open_text(std::string_view note) {
  std::string text(ALREADY_OPEN);
  constexpr std::string_view served = "http://127.0.0.1:";
  if (note.starts_with(served) && note.ends_with("/") && note.size() > served.size() + 1 &&
      shell::parse_port(note.substr(served.size(), note.size() - served.size() - 1)))
    return text + ": its page is at " + std::string(note);
  if (note == WINDOW_NOTE) return text + ", in its window";
  if (note == CLOSING_NOTE) return text + ", and is closing: start it again once it has closed";
  if (note == STARTING_NOTE) return text + ", and is starting: wait for it to open";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  exec::bound_heap();
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  // Only a test program holds at the gates its test made; the release program reads no such
  // variable.
  if (core::takes_post_office_override())
    if (const char* gates = std::getenv("VANTOLO_TEST_GATES"); gates != nullptr)
      platform::open_test_gates(gates);

  bool serve = false;
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--list-commands") {
      // The contract of the command table, from which the interface's types are made.
      std::puts(core::dump(commands::contract_json(commands::command_table())).c_str());
      return 0;
    }
    if (arg == "--serve") {
      serve = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        auto p = shell::parse_port(argv[++i]);
        if (!p) {
          std::fprintf(stderr, "vantolo: %s is not a port number\n", argv[i]);
          return 2;
        }
        port = *p;
      }
    } else {
      std::fprintf(stderr, "usage: vantolo [--serve [PORT]] | --list-commands\n");
      return 2;
    }
  }

  // Made once: the logging fills them and the till's App reads them.
  const orrinde::ReportOutputs reports;
  if (auto logs = platform::log_dir(core::APP_IDENTIFIER)) {
    startup::configure_logging(*logs, reports);
  }

  // The linked SQLite must be SQLCipher 4.6: a plain SQLite would write the shop's records in
  // the clear.
  const std::string cipher = db::cipher_version();
  if (!db::cipher_version_ok(cipher)) {
    std::fprintf(stderr,
                 "Failed to setup app: the database engine is not SQLCipher 4.6 (found \"%s\")\n",
                 cipher.c_str());
    return 1;
  }

  // One program per data folder, held before anything in it is touched and let go by the kernel
  // however this program ends: a second start (a double click, a start while this one closes)
  // would otherwise share its records and its run files.
  std::shared_ptr<platform::FolderLock> folder_lock;
  if (auto dir = platform::data_dir(core::APP_IDENTIFIER)) {
    auto taken = platform::FolderLock::try_take(*dir);
    if (!taken) {
      core::log_for("vantolo_lib").error("Failed to setup app: {}", taken.error().message());
      std::fprintf(stderr, "Failed to setup app: %s\n", taken.error().message().c_str());
      return 1;
    }
    if (!*taken) {
      const std::string text = already_open_text(platform::folder_lock_note(*dir));
      core::log_for("vantolo_lib").warn("{}; this start ends", text);
      std::fprintf(stderr, "%s\n", text.c_str());
      return 1;
    }
    folder_lock = std::move(*taken);
    // Said at once: a start that loses a race of the same instant reads this, never the note the
    // last run left.
    folder_lock->note(STARTING_NOTE);
    platform::pass_test_gate(platform::FOLDER_HELD_GATE);
    platform::remove_run_file_leftovers(*dir);
  }
  const auto note_where = [&folder_lock](std::string_view where) {
    if (folder_lock) folder_lock->note(where);
  };

  // From here on a stop signal never ends the program outright: the window and the served page
  // take them while they run (each stopping as asked), and this holds them for the stop that
  // follows, so a second signal does not cut it short.
  const shell::StopSignals stop_signals;

  // The one executor: two I/O threads for the loopback server, four workers for task commands
  // and the background loop's ticks. Destroyed in reverse: the background loop stops, the
  // dispatcher waits for its running tasks (queued ones are cancelled), then the runtime joins
  // its threads.
  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 4, .io_threads = 2});
  commands::Dispatcher dispatcher(commands::command_table(), runtime);
  startup::BackgroundLoop background(runtime);
  dispatcher.set_restart([] { shell::restart_app(); });
  CopiesUnderWay copies;
  OnCommandThread on_thread;
  shell::Dispatch dispatch = [&dispatcher, &copies, &on_thread](shell::BridgeCall call,
                                                                shell::ReplyFn reply) {
    dispatch_bridge_call(dispatcher, copies, on_thread, std::move(call), std::move(reply));
  };

  // Runs inside the run loop with the dispatcher's workers alive: a failure ends the loop and
  // the program returns through main, never by exiting from here.
  auto setup = [&dispatcher, &background, &reports]() -> bool {
    auto dir = platform::data_dir(core::APP_IDENTIFIER);
    if (!dir) {
      std::fprintf(stderr, "Failed to setup app: %s\n", dir.error().message().c_str());
      return false;
    }
    startup::SetupOptions options;
    options.data_dir = *dir;
    options.background = &background;
    // An install ends the program through its loop, like a restart without the exec.
    options.installer_quit = [] { shell::quit_app(); };
    options.reports = reports;
    options.on_upgrade = [] { shell::note_records_updating(); };
    // Exact names only: the phones' screens choose their own answer for a miss.
    options.assets = [](std::string_view path) -> std::optional<app::Asset> {
      auto a = shell::find_embedded_file(path);
      if (!a) return std::nullopt;
      return app::Asset{a->bytes, a->mime};
    };
    auto s = startup::setup_app(options, dispatcher.state());
    if (!s) {
      core::log_for("vantolo_lib").error("Failed to setup app: {}", s.error().message());
      std::fprintf(stderr, "Failed to setup app: %s\n", s.error().message().c_str());
      return false;
    }
    return true;
  };

  // At a stop, a call not yet begun never begins: it is answered that the till is closing, or at
  // a restart left for the program that replaces this one (the page waits for that one).
  auto stop_calls = [&dispatcher] { dispatcher.stop(!shell::detail::restart_requested()); };
  // The stop of everything that answers a call: no call begins; the background loop stops (its
  // transfers cut short) with the link's agent; the calls begun finish. In serve mode it runs
  // while the page is still served, so the answer of a call begun (a backup under way, however
  // long it still takes) goes out over its connection before the connections close. Safe to
  // run twice.
  bool calls_cut_short = false;
  auto finish_calls = [&dispatcher, &background, &stop_calls, &note_where, &calls_cut_short,
                       &copies, &on_thread] {
    // A backup or restore still copying, and a long write (a price change of thousands of
    // items, an import), give up now, between the pages they write: a slow drive would
    // otherwise hold the stop for minutes. (Before the note: whoever sees the program closing
    // finds them giving up.)
    app::stop_copies_under_way();
    app::stop_long_writes();
    note_where(CLOSING_NOTE);
    stop_calls();
    background.stop();
    if (auto till = dispatcher.state().get()) orrinde::stop_orrinde_agent(*till);
    if (calls_cut_short) return;
    if (!drain_within(dispatcher, CALLS_BOUND)) {
      calls_cut_short = true;
      // A backup or restore still under way is given up, its files gone, and its page told so
      // while the page is still served: the loopback server's stop sends the answers given.
      copies.answer_not_finished();
      // No write commits from now on, the one under way included: the call the command thread
      // is still in (an immediate one, held by a disk that does not answer) is told that nothing
      // of it was kept, and the thread is left to end with the program. Where a commit is under
      // way no one can tell what it kept: that call goes unanswered.
      const auto till = dispatcher.state().get();
      const bool nothing_commits = !till || till->shared().give_up_writes();
      if (auto reply = on_thread.take()) {
        if (nothing_commits) {
          reply(answer_reply(commands::Answer{false, core::error_body(app::not_done_at_stop())}));
        } else {
          core::log_for("vantolo_lib")
              .warn("a call under way at the stop was committing its change; it is not answered");
        }
      }
      shell::CommandThread::leave_running_at_stop();
      core::log_for("vantolo_lib")
          .warn("a call under way did not end within {} s of the stop; the program ends without it",
                CALLS_BOUND.count());
    }
  };

  // The window when a display is named and it opens; otherwise (or with --serve) the page on
  // loopback, set up there.
  std::optional<int> shown;
  if (!serve && shell::display_named()) {
    note_where(WINDOW_NOTE);
    shown = shell::run_window(dispatch, setup, finish_calls);
  }
  int code = 0;
  if (shown) {
    code = *shown;
  } else {
    // Kept per data folder, so each till's page keeps its own address between starts.
    std::filesystem::path port_file;
    if (auto dir = platform::data_dir(core::APP_IDENTIFIER)) port_file = *dir / SERVE_PORT_FILE;
    auto moved = [&dispatcher](uint16_t taken, uint16_t served) {
      if (auto till = dispatcher.state().get()) app::note_port_moved(*till, taken, served);
    };
    const auto serving = [&note_where](uint16_t served) {
      note_where("http://127.0.0.1:" + std::to_string(served) + "/");
    };
    code = shell::run_serve(port, dispatch, setup, &runtime, std::move(port_file), finish_calls,
                            moved, serving);
  }
  // The stop order: no call waiting for its turn begins, the background loop stops and the
  // calls begun finish (in serve mode all this was done while the page was still served, so
  // their answers went out); the loop has stopped serving and joined its command thread; then
  // the runtime ends its threads (I/O, tasks, blocking pools) before the program is replaced or
  // ends.
  finish_calls();
  // The main computer's servers end once no command can reach them, before the restart's exec,
  // and outside every lock; they run on threads of their own, bounded by their stop.
  if (auto till = dispatcher.state().get()) hub::stop_hosting(till->shared());
  if (calls_cut_short) {
    // The threads of the call cut short are never joined: the run is marked as ended cleanly
    // (every answered write is committed, synced, in the records) and the process ends with them.
    if (auto dir = platform::data_dir(core::APP_IDENTIFIER)) app::note_clean_stop(*dir);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  runtime.shutdown();
  // The last step of a clean stop, a restart's included: the next start finds no mark of a run
  // cut off.
  if (auto dir = platform::data_dir(core::APP_IDENTIFIER)) app::note_clean_stop(*dir);
  if (code == 0 && shell::detail::restart_requested()) {
    shell::detail::exec_self();
    return 1;  // the exec failed; it said why
  }
  return code;
}
