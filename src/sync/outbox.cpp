// The sync settings' link and the outbox's statements.
#include "sync/outbox.hpp"

#include "db/query.hpp"

namespace vantolo::sync {

using core::fail;
using core::Result;
using core::Status;

}  // namespace vantolo::sync

template <> struct vantolo::db::RowColumns<vantolo::sync::OutboxEntry> {
  using T = vantolo::sync::OutboxEntry;
  // The query in oldest_outbox_entries selects these same three columns in this order, so change
  // both together.
  static constexpr auto columns() {
    return std::tuple{column("seq", &T::seq), column("tbl", &T::tbl), column("id", &T::id)};
  }
};

namespace vantolo::sync {

Status delete_sync_state(db::Conn& conn, std::string_view k) {
  return db::execute(conn, "DELETE FROM sync_state WHERE key = ?1", k);
}

std::string removal_before_key(std::string_view device_id) {
  // The id in the key lets removals of several devices wait for their answers side by side.
  return "removal_before:" + std::string(device_id);
}

LinkKind link_kind_of(const std::optional<std::string>& stored, std::string_view server_url) {
  if (stored == CLOUD_LINK) return LinkKind::Cloud;
  if (stored == MAIN_COMPUTER_LINK) return LinkKind::MainComputer;
  return server_url.starts_with("http://") ? LinkKind::MainComputer : LinkKind::Cloud;
}

Result<std::optional<SyncLink>> load_sync_link(app::AppShared& shared) {
  auto g = shared.lock();
  auto url = VANTOLO_TRY(app::get_sync_state(g.conn(), key::SERVER_URL));
  auto token = VANTOLO_TRY(app::get_sync_state(g.conn(), key::TOKEN));
  // A round that ends Disconnected deletes only the token, so an address left alone counts as no
  // link and connect_to_server can register again.
  if (!url || !token) return std::optional<SyncLink>();
  auto kind = link_kind_of(VANTOLO_TRY(app::get_sync_state(g.conn(), key::LINK_KIND)), *url);
  return std::optional<SyncLink>(SyncLink{std::move(*url), std::move(*token), kind});
}

bool sync_configured(app::AppShared& shared) {
  auto link = load_sync_link(shared);
  // The first test is for a failed read, the second for an absent link.
  return link && *link;
}

Result<int64_t> sync_outbox_count(db::Conn& conn) {
  auto n = VANTOLO_TRY(db::query_one<int64_t>(conn, "SELECT count(*) FROM sync_outbox"));
  return n.value_or(0);
}

Result<std::vector<OutboxEntry>> oldest_outbox_entries(db::Conn& conn, int64_t limit) {
  // The limit picks by age; read_batch sorts by table only within what it gets.
  return db::query_all<OutboxEntry>(
      conn, "SELECT seq, tbl, id FROM sync_outbox ORDER BY seq LIMIT ?1", limit);
}

Status execute_int_param(db::Conn& conn, std::string_view sql, int64_t value) {
  auto st = VANTOLO_TRY(conn.prepare(sql));
  // Checked before the bind, so a statement with another parameter count fails without running.
  if (st.param_count() != 1)
    return fail(core::AppError::db(25, "the statement takes " + std::to_string(st.param_count()) +
                                           " parameters, not 1"));
  return st.bind(1, value).run();
}

}  // namespace vantolo::sync
