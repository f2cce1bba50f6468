// The PostgreSQL kind of the service's store: a small pool of libpq connections, each made on
// first use and made again after it ended, lent to one operation at a time in the order they
// asked; every statement with parameters is prepared once per connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/store.hpp"

namespace vantolo::server {

// The schema the store applies at its first connection (server/pg_schema.sql, every statement IF
// NOT EXISTS), and the version that schema records in schema_version.
std::string_view postgres_schema();
inline constexpr int PG_SCHEMA_VERSION = 1;

struct PgStoreOptions {
  StatementHook hook;
  // Operations of different shops run side by side on up to this many connections.
  std::size_t connections = 4;
  // Stored at the first connection, with the schema; a code already there is kept as it is.
  std::vector<std::string> registration_codes;
};

// Makes the store without connecting: `conninfo` (libpq's key-value or URL form, handed to libpq
// unchanged, so its sslmode and certificate settings apply) is only checked for its form. The
// first operation connects, applies the schema and stores the codes; while the server cannot be
// reached every operation fails and the next one tries again. A database whose recorded schema
// is newer than this program's is refused by every operation.
StoreResult<std::shared_ptr<Store>> open_postgres_store(std::string conninfo,
                                                        PgStoreOptions options);
StoreResult<std::shared_ptr<Store>> open_postgres_store(std::string conninfo,
                                                        StatementHook hook = {});

}  // namespace vantolo::server
