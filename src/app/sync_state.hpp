// This device's sync settings in sync_state, and whether this till is the shop's main computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class AppShared;

// Present while this till, restored from a backup of a linked till, has not yet taken back
// what it sent to its shop after the backup: the cursor from which that catch-up pulls. Written
// into the restored records before they are swapped in; removed only by the transaction that
// completes the catch-up.
inline constexpr std::string_view CATCH_UP_SINCE = "catch_up_since";

core::Result<std::optional<std::string>> get_sync_state(db::Conn& conn, std::string_view key);
// Inside the caller's write transaction.
core::Status set_sync_state(db::Conn& conn, std::string_view key, std::string_view value);

// What this till may not hand out before its catch-up: a receipt number, or an item code.
enum class NumberKind { Receipt, ItemCode };

// Refuses, with a sentence that asks for a sync, while a catch-up is owed and the till is linked
// (a till whose link the shop removed can never catch up; its numbers no longer meet the shop's).
core::Status refuse_until_caught_up(db::Conn& conn, NumberKind kind);

// True only when the sync setting "hosting" is exactly "1"; a read error counts as no.
// Takes the database lock for its one read.
bool is_hosting(AppShared& shared);

}  // namespace vantolo::app
