// This device's sync settings in sync_state, and whether this till is the shop's main computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class AppShared;

core::Result<std::optional<std::string>> get_sync_state(db::Conn& conn, std::string_view key);
// Inside the caller's write transaction.
core::Status set_sync_state(db::Conn& conn, std::string_view key, std::string_view value);

// True only when the sync setting "hosting" is exactly "1"; a read error counts as no.
// Takes the database lock for its one read.
bool is_hosting(AppShared& shared);

}  // namespace vantolo::app
