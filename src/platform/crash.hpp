// The crash hook: a panic, an uncaught failure or a fatal signal appends one line to the crash
// file of the data folder, then passes on to the handler that was there before.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vantolo::platform {

// The alternate stack each thread gives the crash handler: room for its backtrace and line.
inline constexpr size_t kCrashAltStackSize = 64 * 1024;

inline constexpr std::string_view CRASH_FILE = "hub-agent-crash.json";
// A file larger than this gets no further records.
inline constexpr long CRASH_FILE_LIMIT = 65'536;

// Sets the file's path and the version written into each record, chains std::terminate and the
// five fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, on an alternate stack). Once.
void install_crash_handler(const std::filesystem::path& data_dir, std::string_view version);

// Appends one record now: message (trimmed, at most 300 characters and "…"), "{file}:{line}",
// the thread's name, the version and the time. Async-signal-safe: no allocation, no lock, one
// write and an fsync. Does nothing before install.
void write_crash_report(const char* message, const char* file, unsigned line) noexcept;

}  // namespace vantolo::platform
