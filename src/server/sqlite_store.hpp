// The SQLite kind of the service's store: the encrypted "hub.db", one connection behind a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "db/db.hpp"
#include "db/keystore.hpp"
#include "server/store.hpp"

namespace vantolo::server {

// The number of schema steps this program knows; hub.db records in its user_version how many ran.
inline constexpr int64_t HUB_SCHEMA_VERSION = 2;

// Runs the schema steps the file has not had on an open, unlocked connection (an existing file
// keeps its rows and gains what it lacks) and wraps it into a store. A file whose recorded version
// is newer than this program's is refused, untouched.
StoreResult<std::shared_ptr<Store>> make_sqlite_store(db::Db conn, StatementHook hook = {});

// Opens (creating when missing) the hub file at `path` under `key` with the settings of the
// till's own database, then makes the store.
StoreResult<std::shared_ptr<Store>>
open_sqlite_store(const std::filesystem::path& path, const db::DbKey& key, StatementHook hook = {});

}  // namespace vantolo::server
