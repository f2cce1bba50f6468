// Restarting the program: the running loop (window or serve mode) is asked to end cleanly, then
// the process re-executes itself with the same arguments.
#pragma once

#include <functional>

namespace vantolo::shell::detail {

// The running loop registers how to end itself; an empty function clears it.
void set_loop_quitter(std::function<void()> quit);
bool restart_requested();
// Replaces the process with a fresh copy of /proc/self/exe and the same arguments. Answers only
// when the exec fails.
void exec_self();

}  // namespace vantolo::shell::detail
