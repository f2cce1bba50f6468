// What the program hands to the window library when it opens a window. The window (GTK and
// WebKitGTK) is a shared object of its own, loaded only then, so a program that serves the page
// on loopback or answers --list-commands never maps those libraries. Both sides are built from
// this one header in the same build; `abi` guards against a library from another build.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace vantolo::shell {

// Raised whenever WindowHost changes shape.
inline constexpr int WINDOW_ABI = 3;
// The window library's one entry point, a C symbol: `int vantolo_window_run(WindowHost*)`.
inline constexpr const char* WINDOW_ENTRY = "vantolo_window_run";
// The window library's file name, looked for beside the program's own file.
inline constexpr std::string_view WINDOW_LIBRARY = "vantolo-window.so";
// Answered by the entry point when the display cannot be opened: nothing ran, and the program
// serves the page on loopback instead.
inline constexpr int WINDOW_NO_DISPLAY = -1;
// Answered when the library was built for another WindowHost.
inline constexpr int WINDOW_WRONG_ABI = -2;

struct WindowHost {
  int abi = WINDOW_ABI;
  // Runs once on the window's thread when its loop is running, before the page loads; false
  // ends the loop at once.
  std::function<bool()> on_ready;
  // Hands a call from the page to the program's command thread; `reply` may be called from any
  // thread, once.
  std::function<void(BridgeCall, ReplyFn)> submit;
  // The embedded file for a request path, as serve_embedded_asset answers it.
  std::function<std::optional<Asset>(std::string_view)> asset;
  // "%XX" decoding of a command's name.
  std::function<std::string(std::string_view)> percent_decode;
  // Registers how to end the window's loop from any thread (an empty function clears it).
  std::function<void(std::function<void()>)> set_quitter;
  // Registers how to show a few words (a title, a sentence) while on_ready runs, before the
  // page can: called on the window's thread, from within on_ready (an empty function clears it).
  std::function<void(std::function<void(std::string_view, std::string_view)>)> set_status;
  // Readable once a stop signal came (see StopSignals), -1 when none is watched: the window
  // closes then, as its close button closes it, once the start is done.
  int stop_fd = -1;
};

using WindowEntry = int (*)(WindowHost*);

}  // namespace vantolo::shell
