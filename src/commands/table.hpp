// The command table, assembled from each area's rows.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace vantolo::commands {

void add_core_commands(std::vector<CommandRow>& rows);

}  // namespace vantolo::commands
