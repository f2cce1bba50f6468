// The crash hook: an uncaught failure or a fatal signal appends one line to the crash file of
// the data folder, then passes on to the handler that was there before.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantolo::platform {

inline constexpr std::string_view CRASH_FILE = "hub-agent-crash.json";

void install_crash_handler(const std::filesystem::path& data_dir, std::string_view version);

// Appends one crash line now (also used by the hook itself).
void write_crash_report(std::string_view message);

}  // namespace vantolo::platform
