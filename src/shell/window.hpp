// The desktop window: GTK 3 with a WebKitGTK view showing the embedded page, whose command
// bridge is the "vantolo" scheme. The window lives in a shared object of its own
// (vantolo-window.so beside the program's file), loaded only when a window is opened.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/bridge.hpp"

namespace vantolo::shell {

// True when a display is named (DISPLAY or WAYLAND_DISPLAY not empty). Whether it can be opened
// is learnt only by loading the window.
bool display_named();

// The window library the program loads: vantolo-window.so beside the program's own file.
std::filesystem::path window_library_path();

// Loads the window library, opens the window and runs its loop until it closes. `on_ready` runs
// once on the window's thread when the loop is running, before the page loads, so no command
// arrives before it returns; when it answers false the loop ends at once. Answers the exit code
// (1 when `on_ready` failed), or none when no window could be opened (the library is missing or
// unloadable, which is said on stderr and in the log, or the display cannot be opened): nothing
// has run then, and the caller serves the page on loopback instead. After restart_app() the
// caller drains its work and calls detail::exec_self(). SIGINT, SIGTERM and SIGHUP close the
// window as its close button does (see StopSignals). `on_stop` runs once the loop has ended,
// before the command thread is joined, as run_serve's does.
std::optional<int> run_window(Dispatch dispatch, std::function<bool()> on_ready,
                              std::function<void()> on_stop = {});

// The same with the library at `library`; `why` (when given) receives the sentence said when it
// cannot be loaded.
std::optional<int> run_window_from(const std::filesystem::path& library, Dispatch dispatch,
                                   std::function<bool()> on_ready, std::string* why = nullptr,
                                   std::function<void()> on_stop = {});

// Ends the running loop cleanly (window or serve mode); the program's main then re-executes it
// with the same arguments. Any thread may call it. Without a running loop it re-executes at once.
void restart_app();

// Ends the running loop cleanly (window or serve mode) without a restart: main's shutdown order
// runs and the program exits. Any thread may call it; without a running loop it does nothing.
void quit_app();

}  // namespace vantolo::shell
