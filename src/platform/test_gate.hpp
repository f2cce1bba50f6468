// Gates at which a test holds a test program at a known moment, without any timing: the program
// opens a named pipe the test made, and waits there until the test opens its other end. Only
// the test programs open gates (their start calls open_test_gates); the release program never
// looks for one, and a moment without a pipe made for it passes at once.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantolo::platform {

// Gates are the named pipes directly in `folder`, each named after its moment. Called once, at
// the start of a test program, before any other thread runs; an empty folder opens none.
void open_test_gates(const std::filesystem::path& folder);

// Waits at the gate of `moment` when a test made one (a pipe named `moment` in the folder of
// open_test_gates), until the test opens its other end; nothing is written there. Anything but a
// pipe by that name is no gate.
void pass_test_gate(std::string_view moment);

}  // namespace vantolo::platform
