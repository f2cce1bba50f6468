// Loggers named by their target ("vantolo_lib::db"), all writing to the process's one set of
// outputs, so every record carries the module it comes from.
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>
#include <vector>

namespace vantolo::core {

// The logger of a target; made on first use with the current outputs.
spdlog::logger& log_for(std::string_view target);

// Replaces the outputs of every target's logger (start-up's file and error-report outputs, or
// a test's capture) and sets the minimum level.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks,
                   spdlog::level::level_enum level = spdlog::level::info);

}  // namespace vantolo::core
