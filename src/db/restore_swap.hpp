// Swapping a restored database, left waiting by a restore, into the live database's place at
// start-up; the replaced database is kept in "backups".
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace vantolo::db {

inline constexpr std::string_view RESTORED_FILE = "vantolo.restored.db";

// Does nothing when no "vantolo.restored.db" waits. `now_unix` names the kept copy.
core::Status swap_in_restore(const std::filesystem::path& data_dir, int64_t now_unix);

}  // namespace vantolo::db
