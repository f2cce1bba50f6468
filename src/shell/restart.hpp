// Restarting the program: the running loop (window or serve mode) is asked to end cleanly, then
// the process re-executes itself with the same arguments, handing its serving address over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantolo::shell::detail {

// What a restarting serve mode hands to the program that replaces it, so that the page that
// asked for the restart keeps reaching it at the same address with the same token.
struct Handoff {
  uint16_t port = 0;
  std::string token;
};

// The running loop registers how to end itself; an empty function clears it.
void set_loop_quitter(std::function<void()> quit);
bool restart_requested();
// Remembered for exec_self(); cleared with nullopt.
void set_handoff(std::optional<Handoff> handoff);
// Reads what the previous program handed over (once; later calls answer nullopt). The token
// travels through an inherited pipe, never on a command line or in the environment: only the
// pipe's descriptor number is in the environment, and that variable is removed at once.
std::optional<Handoff> take_handoff();
// Replaces the process with a fresh copy of the program's own file, with the same arguments
// (argv[0] kept, so it keeps its name in the process list). Every descriptor but the standard
// ones and the handoff pipe is closed across the exec. Answers only when the exec fails.
void exec_self();

}  // namespace vantolo::shell::detail
