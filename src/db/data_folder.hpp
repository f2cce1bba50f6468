// The data folder as every start leaves it: private, without what an interrupted restore left
// behind, and the database's files readable by this user alone.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::db {

// Makes the folder (and missing parents) when it is new, and sets it to 0700 on every start,
// whatever an older version or the user left. Removes the partial file of a restore that was
// cut off, and narrows the database files, the key file and the kept copies in "backups" to
// 0600 ("backups" itself to 0700).
Status prepare_data_folder(const std::filesystem::path& dir);

// Opens the database at `path` as Db::open does, first making a missing file empty with mode
// 0600: the engine would make it 0644 less the umask, and its -wal and -shm take its mode.
Result<Db> open_private_database(const std::filesystem::path& path);

}  // namespace vantolo::db
