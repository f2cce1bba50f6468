// Reading the newest audit entries of the shop with the current names of the people.
#include "app/activity.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "app/rows.hpp"
#include "db/query.hpp"

namespace vantolo::app {

using core::fail;
using core::Result;

namespace {
// An audit_log row as stored, its detail still text.
struct StoredEntry {
  std::string at;
  // Empty when the entry has no user id or no matching user row.
  std::optional<std::string> who;
  std::string action;
  std::string entity;
  std::string detail;
};
}  // namespace
}  // namespace vantolo::app

// Ties each selected column to its field in one place. It stands outside vantolo::app because a
// specialisation can't be declared there, and ahead of the select list that depends on it.
template <> struct vantolo::db::RowColumns<vantolo::app::StoredEntry> {
  using T = vantolo::app::StoredEntry;
  static constexpr bool selected = true;
  static constexpr auto columns() {
    return std::tuple{column("a.created_at", &T::at), column("u.name", &T::who),
                      column("a.action", &T::action), column("a.entity", &T::entity),
                      column("a.detail", &T::detail)};
  }
};

namespace vantolo::app {

namespace {
// The shop's entries, newest first, with who made each.
constexpr std::string_view kEntryColumns = db::select_list<StoredEntry>;
// The left join keeps entries without a matching user. Ordering by id as well gives entries of the
// same moment a fixed order, so the limit cuts at a definite place.
constexpr std::string_view kFromAudit = " FROM audit_log a LEFT JOIN users u ON u.id = a.user_id "
                                        "WHERE a.shop_id = ?1 AND a.deleted_at IS NULL "
                                        "ORDER BY a.created_at DESC, a.id DESC LIMIT ?2";
constexpr std::string_view ACTIVITY_QUERY =
    detail::Join<detail::kSelect, kEntryColumns, kFromAudit>::value;
}  // namespace

// The shop id comes from the authorised session, not from the caller, so the query stays within
// that session's shop. `limit` is an upper bound and is itself capped.
Result<std::vector<ActivityEntry>> recent_activity(App& app, uint32_t limit) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewActivity, app.clock().now_unix()));
  int64_t n = std::min<uint32_t>(limit, kActivityCap);

  auto g = app.shared().lock();
  auto rows = VANTOLO_TRY(db::query_all<StoredEntry>(g.conn(), ACTIVITY_QUERY, session.shop_id, n));
  std::vector<ActivityEntry> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // Parsed without exceptions: text that isn't valid JSON becomes a null detail, and one damaged
    // row doesn't cost the whole list.
    nlohmann::json detail = nlohmann::json::parse(r.detail, nullptr, false);
    if (detail.is_discarded()) detail = nullptr;
    out.push_back(ActivityEntry{std::move(r.at), std::move(r.who), std::move(r.action),
                                std::move(r.entity), std::move(detail)});
  }
  return out;
}

}  // namespace vantolo::app
