// Reading the newest audit entries of the shop with the current names of the people.
#include "app/activity.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/session.hpp"

namespace vantolo::app {

using core::fail;
using core::Result;

Result<std::vector<ActivityEntry>> recent_activity(App& app, uint32_t limit) {
  auto session = authorize(app, Action::ViewActivity, app.clock().now_unix());
  if (!session) return fail(session.error());
  int64_t n = std::min<uint32_t>(limit, kActivityCap);

  auto g = app.shared().lock();
  auto st = g.conn().prepare(
      "SELECT a.created_at, u.name, a.action, a.entity, a.detail FROM audit_log a "
      "LEFT JOIN users u ON u.id = a.user_id "
      "WHERE a.shop_id = ?1 AND a.deleted_at IS NULL "
      "ORDER BY a.created_at DESC, a.id DESC LIMIT ?2");
  if (!st) return fail(st.error());
  st->bind_all(session->shop_id, n);
  std::vector<ActivityEntry> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    ActivityEntry e;
    e.at = st->get_text(0);
    e.who = st->get_opt_text(1);
    e.action = st->get_text(2);
    e.entity = st->get_text(3);
    e.detail = nlohmann::json::parse(st->get_text(4), nullptr, false);
    if (e.detail.is_discarded()) e.detail = nullptr;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vantolo::app
