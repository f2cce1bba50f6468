// Reading the crash file's records: one JSON value per line.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace vantolo::agent {

// The values of the lines that parse as JSON, in order; a carriage return before a line feed is
// dropped and a broken line is skipped.
std::vector<nlohmann::json> read_crash_records(std::string_view text);

}  // namespace vantolo::agent
