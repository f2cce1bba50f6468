// Writing audit entries and describing an edit as {field: [old, new]}.
#include "app/audit.hpp"

#include "app/app.hpp"
#include "app/synced_write.hpp"
#include "core/dates.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::fail;
using core::Status;

// Builds audit entries and inserts them through the synced-write path, inside the transaction the
// caller's context stands for. An edit is described by changed_fields, which walks the new object
// and asks json_equal about each member; its result has the object shape write_audit expects as
// detail and stores as text made by compact_json. No state is kept between calls.
std::string compact_json(const nlohmann::json& j) {
  // nlohmann::json keeps object members in a std::map, so the dump is in byte order of names.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status write_audit(WriteCtx& ctx, std::string_view shop_id,
                   const std::optional<std::string>& user_id, std::string_view action,
                   std::string_view entity, const std::optional<std::string>& entity_id,
                   nlohmann::json detail) {
  std::string id = platform::new_uuid_v7(ctx.at_ms);
  if (!detail.is_object()) detail = nlohmann::json::object();
  return insert_synced<"audit_log",
                       "id, shop_id, user_id, device_id, action, entity, entity_id, detail">(
      ctx, id, shop_id, user_id, ctx.device_id, action, entity, entity_id, compact_json(detail));
}

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using V = nlohmann::json::value_t;
  // Numbers are settled before the type check below, since a signed 5 and an unsigned 5 have
  // different JSON types.
  if (a.is_number() && b.is_number()) {
    bool af = a.is_number_float(), bf = b.is_number_float();
    if (af != bf) return false;
    if (af) return a.get<double>() == b.get<double>();
    // Both integers, signed or unsigned.
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<uint64_t>() == b.get<uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const auto& u = a.is_number_unsigned() ? a : b;
      const auto& s = a.is_number_unsigned() ? b : a;
      int64_t sv = s.get<int64_t>();
      // The sign is tested before the cast: -1 would otherwise wrap to 18446744073709551615 and
      // equal that unsigned value.
      return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
  case V::array: {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  case V::object: {
    // With equal sizes, finding each name of a in b also rules out extra names in b.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(*it, *other)) return false;
    }
    return true;
  }
  default:
    return a == b;
  }
}

nlohmann::json changed_fields(const nlohmann::json& before, const nlohmann::json& now) {
  nlohmann::json out = nlohmann::json::object();
  if (!before.is_object() || !now.is_object()) return out;
  for (auto it = now.begin(); it != now.end(); ++it) {
    auto old_it = before.find(it.key());
    nlohmann::json old = old_it == before.end() ? nlohmann::json(nullptr) : *old_it;
    if (json_equal(old, *it)) continue;
    // The explicit array matters: a plain brace list of ["a",1] and ["b",2] would become the
    // object {"a":1,"b":2}.
    out[it.key()] = nlohmann::json::array({old, *it});
  }
  return out;
}

}  // namespace vantolo::app
