// Swapping a restored database, left waiting by a restore, into the live database's place at
// start-up; the replaced database is kept in "backups".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.hpp"

namespace vantolo::db {

inline constexpr std::string_view RESTORED_FILE = "vantolo.restored.db";
// The waiting database while a restore writes it.
inline constexpr std::string_view RESTORED_PART_FILE = "vantolo.restored.part";
// Written before a swap's first rename: the time text of the kept names, so that a swap cut
// off between its renames finishes at the next start under the same names.
inline constexpr std::string_view SWAP_STAMP_FILE = "vantolo.restore-swap";

// Does nothing when no "vantolo.restored.db" waits. `now_unix` names the kept copy, unless
// an interrupted swap already chose its name.
core::Status swap_in_restore(const std::filesystem::path& data_dir, int64_t now_unix);

// The same swap, asking `before_rename` (with the number of renames done) before each of
// its renames; a test ends the process there to see what the next start finds.
core::Status swap_in_restore(const std::filesystem::path& data_dir, int64_t now_unix,
                             const std::function<void(int renames_done)>& before_rename);

}  // namespace vantolo::db
