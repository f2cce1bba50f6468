// The PostgreSQL kind of the service's store: one libpq connection, made on first use and made
// again after it ended, lent to one operation at a time in the order they asked.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/store.hpp"

namespace vantolo::server {

// The schema the store applies at start (server/pg_schema.sql, every statement IF NOT EXISTS).
std::string_view postgres_schema();

// Connects with `conninfo` (libpq's key-value or URL form, handed to libpq unchanged, so its
// sslmode and certificate settings apply), applies the schema and makes the store. The connection
// is kept for the first operation.
StoreResult<std::shared_ptr<Store>> open_postgres_store(std::string conninfo,
                                                        StatementHook hook = {});

}  // namespace vantolo::server
