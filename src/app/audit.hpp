// The audit log's writer: the context of one write transaction, the entry written inside it,
// and the field-by-field record of an edit.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class AppShared;

// One write transaction (made by AppShared::write): every row it writes and its audit entry carry
// `at` and `device_id`.
struct WriteCtx {
  std::string at;
  db::Conn& conn;
  std::string device_id;
  // The same moment in Unix milliseconds: the time part of the ids made in the transaction.
  int64_t at_ms = 0;
};

// Compact JSON with object members in ascending byte order of their names; invalid UTF-8 is
// replaced, never thrown.
std::string compact_json(const nlohmann::json& j);

// Appends one audit entry on the context's connection; neither begins nor commits.
core::Status write_audit(WriteCtx& ctx, std::string_view shop_id,
                         const std::optional<std::string>& user_id, std::string_view action,
                         std::string_view entity, const std::optional<std::string>& entity_id,
                         nlohmann::json detail);

// The members of `now` that differ from `before` (a missing member counts as null), each as
// [old, new]; the empty object when either is not an object.
nlohmann::json changed_fields(const nlohmann::json& before, const nlohmann::json& now);

// JSON equality as the audit log compares: an integer never equals a fraction.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vantolo::app
