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
// arrives before it returns. Answers the exit code (1 when GTK cannot start).
int run_window(Dispatch dispatch, std::function<void()> on_ready);

// Ends the running loop cleanly (window or serve mode), then re-executes the program with the
// same arguments. Any thread may call it. Without a running loop it re-executes at once.
void restart_app();

}  // namespace vantolo::shell
