// Opening the window: the window library is loaded on demand with dlopen, privately
// (RTLD_LOCAL), so GTK, WebKitGTK and what they pull in are mapped only in a program that shows
// a window. The database engine stays the program's own SQLCipher: the program and its own
// libraries are searched first for every symbol the loaded libraries ask for, so the system's
// plain SQLite that WebKit brings never answers a sqlite3_* call.
#include "shell/window.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "shell/assets.hpp"
#include "shell/restart.hpp"
#include "shell/serve.hpp"
#include "shell/stop_signals.hpp"
#include "shell/window_host.hpp"

namespace vantolo::shell {

namespace {

bool env_named(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

void say_window_unavailable(const std::string& why, std::string* out) {
  std::string sentence = "vantolo: the window could not be opened (" + why +
                         "); serving the page on a loopback address instead.";
  std::fprintf(stderr, "%s\n", sentence.c_str());
  core::log_for("vantolo_lib").warn("{}", sentence);
  if (out != nullptr) *out = sentence;
}

}  // namespace

bool display_named() { return env_named("DISPLAY") || env_named("WAYLAND_DISPLAY"); }

std::filesystem::path window_library_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path(WINDOW_LIBRARY);
  return self.parent_path() / WINDOW_LIBRARY;
}

std::optional<int> run_window(Dispatch dispatch, std::function<bool()> on_ready,
                              std::function<void()> on_stop) {
  return run_window_from(window_library_path(), std::move(dispatch), std::move(on_ready), nullptr,
                         std::move(on_stop));
}

std::optional<int> run_window_from(const std::filesystem::path& library, Dispatch dispatch,
                                   std::function<bool()> on_ready, std::string* why,
                                   std::function<void()> on_stop) {
  // Never closed: the window's code (the GTK types it registered, the replies it handed to the
  // command thread) stays in use until the process ends or re-executes itself.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    say_window_unavailable(err != nullptr ? err : library.string() + ": cannot be loaded", why);
    return std::nullopt;
  }
  auto entry = reinterpret_cast<WindowEntry>(dlsym(handle, WINDOW_ENTRY));
  if (entry == nullptr) {
    say_window_unavailable(library.string() + " has no " + WINDOW_ENTRY, why);
    return std::nullopt;
  }

  // A stop signal closes the window as its close button does, and the program stops as it does
  // in serve mode; without this the signal would end the process with its calls cut off and its
  // run marked as ended without a clean stop.
  const StopSignals signals;

  auto commands = std::make_unique<CommandThread>(std::move(dispatch));
  WindowHost host;
  host.on_ready = std::move(on_ready);
  host.submit = [&commands](BridgeCall call, ReplyFn reply) {
    commands->submit(std::move(call), std::move(reply));
  };
  host.asset = [](std::string_view path) { return serve_embedded_asset(path); };
  host.percent_decode = [](std::string_view text) { return percent_decode(text); };
  host.set_quitter = [](std::function<void()> quit) { detail::set_loop_quitter(std::move(quit)); };
  host.stop_fd = signals.fd();
  host.set_status = [](std::function<void(std::string_view, std::string_view)> show) {
    detail::set_status_shower(std::move(show));
  };
  int code = entry(&host);
  if (code == WINDOW_WRONG_ABI) {
    say_window_unavailable(library.string() + " was built for another program", why);
    return std::nullopt;
  }
  if (code == WINDOW_NO_DISPLAY) return std::nullopt;
  // As in serve mode: no call waiting begins, and the calls begun finish (within their bound)
  // before the command thread goes, so a call under way never holds its join.
  if (on_stop) on_stop();
  // Calls still queued are dropped; the command thread is joined before the host goes.
  commands.reset();
  return code;
}

}  // namespace vantolo::shell
