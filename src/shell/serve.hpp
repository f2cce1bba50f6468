// `vantolo --serve [PORT]`: the page and the command bridge on a loopback address, for a local
// browser, guarded by a token made fresh for each launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/bridge.hpp"

namespace vantolo::exec {
class Runtime;
}

namespace vantolo::shell {

// A call must carry this header holding the launch token.
inline constexpr std::string_view LAUNCH_HEADER = "x-vantolo-launch";
// Uploads (item files, photos) travel as request bodies; this bounds them.
inline constexpr std::size_t IPC_BODY_LIMIT = std::size_t{64} * 1024 * 1024;

class ServeServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port) with a fresh token. Io error when it cannot bind.
  // A non-empty `token` is used instead of a fresh one (a restarted program keeps its page's).
  // On the I/O threads of `runtime` when given (it must outlive the server), else on threads of
  // its own.
  static core::Result<std::unique_ptr<ServeServer>>
  start(uint16_t port, Dispatch dispatch, std::string token = {}, exec::Runtime* runtime = nullptr);
  ~ServeServer();  // stops

  uint16_t port() const;
  std::string token() const;  // 64 lower-case hex digits
  std::string url() const;    // "http://127.0.0.1:PORT/?t=TOKEN"
  // The token the last launch on this port gave its page. Until the till is ready a call that
  // carries it is closed unanswered, as when nothing listened yet (this start may take it
  // again); once ready it is refused like any other.
  void set_last_token(std::string token);
  // This launch serves the last launch's token in place of its own, which no one was given yet
  // (the address is printed once the till is ready): the page of the last launch, reloading at
  // its address, gets back in. Does nothing when there is none.
  void take_last_token();
  // Stops accepting and waits (bounded) for answers in flight. Safe to call twice.
  void stop();

 private:
  struct Impl;
  explicit ServeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Beside the served port's file: the port and the launch token of the last start, readable by
// this user only.
inline constexpr std::string_view SERVE_TOKEN_FILE = "serve-token";

// Said by the start when it begins to bring the till's records up to date (the first start
// after an update, which can take a minute or more at a big shop): until the till is ready, the
// served address answers a page that says so, and a line on stdout says it too. Served on the
// port of the last start, this start takes that start's launch token again: a page left open
// there, or reloading the page that says so, reaches the till once it is ready, as that page
// promises.
void note_records_updating();

namespace detail {
// How the window shows the words of note_records_updating while the start runs (an empty
// function clears it).
void set_status_shower(std::function<void(std::string_view title, std::string_view text)> show);
}  // namespace detail

// Runs the serve mode: the server starts, answering a page that says the till is starting (or
// updating its records) and closing command calls unanswered, while `on_ready` (when given)
// runs on this thread; then the till's own page is served and one line holding its address is
// printed to stdout. Blocks until SIGINT, SIGTERM or
// restart_app(), then stops serving; answers the process exit code (1 when the port cannot be
// had). After restart_app() the caller drains its work and calls detail::exec_self(): the
// address and token are left for it, and a program started that way serves them again.
// With `port_file`, the port served is written there, and a start without a port serves that
// one again while it is free (else a free one): the page keeps its origin, and with it what
// the browser keeps for it. `on_stop` runs once the stop is asked for, while the page is still
// served, so the answers it gives (the calls that will not begin) and those of the calls it
// waits for (the calls begun) still reach the page.
// `on_moved` runs once the page is served on another port than the one kept in `port_file`,
// which another program took meanwhile: with the port taken and the one served. Beside
// `port_file` the launch token is kept too (SERVE_TOKEN_FILE), for a start that updates its
// records to serve again. `on_serving` runs with the port served just before its address is
// printed. SIGHUP stops it as SIGINT and SIGTERM do; a stop asked for before the till is ready
// prints no address.
int run_serve(uint16_t port, Dispatch dispatch, std::function<bool()> on_ready = {},
              exec::Runtime* runtime = nullptr, std::filesystem::path port_file = {},
              std::function<void()> on_stop = {},
              std::function<void(uint16_t taken, uint16_t served)> on_moved = {},
              std::function<void(uint16_t port)> on_serving = {});

// The port kept in `file` by an earlier serve; none when there is no such file or it holds no
// port (0 included).
std::optional<uint16_t> remembered_port(const std::filesystem::path& file);
// Keeps `port` in `file` for the next start.
core::Status remember_port(const std::filesystem::path& file, uint16_t port);

// The launch token kept in `file` by the last serve, when it was kept for `port`; none else.
std::optional<std::string> remembered_token(const std::filesystem::path& file, uint16_t port);
// Keeps `token`, served on `port`, in `file` (mode 0600) for the next start.
core::Status remember_token(const std::filesystem::path& file, uint16_t port,
                            std::string_view token);

// "8080" → 8080; empty, non-digits, or above 65535 → none.
std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace vantolo::shell
