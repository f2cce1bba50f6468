// Files in the engine's passphrase format whose pages are encrypted on several threads while
// the connection that fills them goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::db {

// Whether the engine still makes new passphrase files (on `conn`'s library) the way the sealed
// file layer writes them. When it does not, the caller writes its file another way.
Result<bool> engine_seals_pages_alike(Db& conn);

// Lays the still empty database `schema` ("main", or an attached name) of `conn` out as a sealed
// file's: pages of 4096 bytes, the last 80 of each left for the IV and code. A file filled
// through the layer must be laid out so before its first page is written.
Status lay_out_for_sealing(Db& conn, std::string_view schema);

// Runs `fill`, which opens one new database file with the file layer named `vfs` (a "file:"
// name with "?vfs=…"), fills it without a key, and closes it. Each page written to that file is
// encrypted on worker threads the way the engine encrypts a page of a file keyed with
// `passphrase`, under a salt of its own, so the file opens with `open_with_passphrase`; the
// engine reads back the same pages in the clear. The file may hold no journal: any other file
// the connection opens through the layer is refused. Answers `fill`'s failure, else the first
// page that could not be written. Only when `engine_seals_pages_alike`.
Status with_sealed_file(std::string_view passphrase,
                        const std::function<Status(const char* vfs)>& fill);

}  // namespace vantolo::db
