// Named threads: the full name kept for crash reports (Linux keeps only 15 bytes), a wrapper
// that ends only its own thread on a panic, and the panic itself.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace vantolo::platform {

// Names the calling thread: the whole name kept for crash reports, its first 15 bytes for the
// system. Also gives the thread an alternate signal stack, so a stack overflow is still reported.
void name_this_thread(std::string_view name);

// The calling thread's full name; empty when unnamed. Safe in a signal handler.
const char* this_thread_name();

// Starts a named thread. A panic inside `body` is reported, and any other exception that escapes
// it is logged; either ends this thread only.
std::thread spawn_named_thread(std::string name, std::function<void()> body);

// What a panic throws; only the thread wrapper catches it.
struct ThreadPanic {
  std::string message;
};

// Writes one crash record for this failure, then unwinds the calling thread to its wrapper.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace vantolo::platform
