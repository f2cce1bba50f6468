// Reading and writing the sync settings of this device.
#include "app/sync_state.hpp"

#include "app/app.hpp"

namespace vantolo::app {

using core::fail;
using core::Result;

Result<std::optional<std::string>> get_sync_state(db::Conn& conn, std::string_view key) {
  auto st = conn.prepare("SELECT value FROM sync_state WHERE key = ?1");
  if (!st) return fail(st.error());
  st->bind_all(key);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return st->get_opt_text(0);
}

core::Status set_sync_state(db::Conn& conn, std::string_view key, std::string_view value) {
  auto st = conn.prepare(
      "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!st) return fail(st.error());
  return st->bind_all(key, value).run();
}

bool is_hosting(AppShared& shared) {
  auto g = shared.lock();
  auto v = get_sync_state(g.conn(), "hosting");
  return v && *v && **v == "1";
}

}  // namespace vantolo::app
