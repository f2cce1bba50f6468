// The desktop window: GTK 3 with a WebKitGTK view showing the embedded page, whose command
// bridge is the "vantolo" scheme.
#pragma once

#include <functional>

#include "shell/bridge.hpp"

namespace vantolo::shell {

// True when a display is named (DISPLAY or WAYLAND_DISPLAY) and GTK can open it.
bool has_display();

// Opens the window and runs the GTK main loop until it closes. `on_ready` runs once on the main
// thread when the loop is running, before the window is built and the page loads, so no command
// arrives before it returns; when it answers false the loop ends at once. Answers the exit code
// (1 when GTK cannot start or `on_ready` failed). After restart_app() the caller drains its work
// and calls detail::exec_self().
int run_window(Dispatch dispatch, std::function<bool()> on_ready);

// Ends the running loop cleanly (window or serve mode); the program's main then re-executes it
// with the same arguments. Any thread may call it. Without a running loop it re-executes at once.
void restart_app();

// Ends the running loop cleanly (window or serve mode) without a restart: main's shutdown order
// runs and the program exits. Any thread may call it; without a running loop it does nothing.
void quit_app();

}  // namespace vantolo::shell
