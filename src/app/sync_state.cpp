// Reading and writing the sync settings of this device.
#include "app/sync_state.hpp"

#include "app/app.hpp"
#include "db/query.hpp"

namespace vantolo::app {

using core::fail;
using core::Result;

// A missing row and a row whose value is NULL both answer nullopt, so callers can't tell them
// apart; a failed query stays an error.
Result<std::optional<std::string>> get_sync_state(db::Conn& conn, std::string_view key) {
  auto v = VANTOLO_TRY(db::query_one<std::optional<std::string>>(
      conn, "SELECT value FROM sync_state WHERE key = ?1", key));
  // The outer optional says whether a row was found, the inner one whether its value was non-NULL.
  return v.value_or(std::nullopt);
}

// The upsert keeps one row per key: a second write replaces the value.
core::Status set_sync_state(db::Conn& conn, std::string_view key, std::string_view value) {
  return db::execute(conn,
                     "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO "
                     "UPDATE SET value = excluded.value",
                     key, value);
}

// Refuses only while both the CATCH_UP_SINCE row and the 'token' row exist, whatever their values;
// with either absent, numbering goes ahead.
core::Status refuse_until_caught_up(db::Conn& conn, NumberKind kind) {
  auto owed = VANTOLO_TRY(db::query_one<int64_t>(
      conn,
      "SELECT count(*) FROM sync_state WHERE key = ?1 AND EXISTS (SELECT 1 FROM sync_state "
      "WHERE key = 'token')",
      CATCH_UP_SINCE));
  if (owed.value_or(0) == 0) return {};
  return fail(core::AppError::invalid(
      kind == NumberKind::Receipt
          ? "this till was restored from a backup and must first take back from the shop the "
            "sales it made since: sync it with the shop, then sell, so that no receipt number "
            "is used twice"
          : "this till was restored from a backup and must first take back from the shop the "
            "items it made since: sync it with the shop, then make the item code, so that no "
            "code is given twice"));
}

bool is_hosting(AppShared& shared) {
  auto g = shared.lock();
  auto v = get_sync_state(g.conn(), "hosting");
  // Unwraps the Result, then the optional, then compares: a failed read counts as not hosting, as
  // does any value but "1".
  return v && *v && **v == "1";
}

}  // namespace vantolo::app
