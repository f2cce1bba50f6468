/*
 * Runs a sync service on loopback over a temporary encrypted store and links generated tills to it
 * over HTTP. Linking the first till starts in the store, where a new registration code is
 * inserted; the transport then trades that code for a token through the running service. The
 * address and token are saved in the till's own database, and the till's rows are queued in the
 * same write. The hub must therefore be up before a till is linked and stay up while tills sync.
 */
#include "sync_hub.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <stdexcept>

#include "app/sync_state.hpp"
#include "core/sync_tables.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"
#include "sync/transport.hpp"

namespace vantolo::bench {

namespace fs = std::filesystem;

namespace {

// Unwraps a result by moving its value out, or throws with the name of the step that failed, so a
// bench stops at the first error.
template <typename T> T must(core::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().debug()));
  return std::move(*r);
}
void must(core::Status r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().debug()));
}

}  // namespace

std::shared_ptr<app::SyncTransport> transport() {
  static auto t = std::make_shared<sync::HttpSyncTransport>();
  return t;
}

Hub::Hub() {
  char tmpl[] = "/tmp/vantolo-bench-hub-XXXXXX";
  dir = ::mkdtemp(tmpl);
  // The key is kept as a member because revoke opens the same database file again with it.
  key = must(db::load_or_create_db_key(dir, false, platform::fill_random), "hub key");
  auto opened = server::open_sqlite_store(dir / "hub.db", key);
  if (!opened) throw std::runtime_error(opened.error().text);
  store = *opened;
  server::ServiceOptions options;
  options.random = platform::fill_random;
  service = must(server::SyncService::start(store, options), "service");
}

Hub::~Hub() {
  // The service goes before the store it was started on, and both go before the folder that holds
  // the database.
  service.reset();
  store.reset();
  fs::remove_all(dir);
}

std::string Hub::base() const { return fmt::format("http://127.0.0.1:{}", service->port()); }

void Hub::revoke(const std::string& device) {
  // Works through a second connection to the file the service has open. An id that matches no
  // device changes no rows and raises no error.
  auto look = must(db::open_database(dir / "hub.db", key), "hub look");
  auto st = must(look.prepare("UPDATE hub_devices SET revoked = 1 WHERE id = ?1"), "revoke");
  must(st.bind(1, device).run(), "revoke");
}

void store_link(GeneratedShop& till, const std::string& base, const std::string& token) {
  must(till.shared().write([&](app::WriteCtx& ctx) -> core::Status {
    VANTOLO_TRY(app::set_sync_state(ctx.conn, "server_url", base));
    VANTOLO_TRY(app::set_sync_state(ctx.conn, "token", token));
    // Only rows last updated by this device are queued, so rows that came from another till are
    // not sent back. The table name fills both the quoted tbl value and the FROM clause.
    for (const auto& t : core::SYNC_TABLES)
      VANTOLO_TRY(db::execute(ctx.conn,
                              fmt::format("INSERT OR IGNORE INTO sync_outbox (tbl, id) SELECT "
                                          "'{0}', id FROM {0} WHERE updated_by = ?1",
                                          t.name),
                              till.device_id()));
    return core::Status{};
  }),
       "link");
}

void link_first(Hub& hub, GeneratedShop& a) {
  std::string code = server::make_code(platform::random_bytes(8));
  if (!hub.store->insert_registration_code(code)) throw std::runtime_error("code");
  auto token = must(
      transport()->register_device(
          hub.base(), core::RegisterRequest{code, a.shop_id(), "Kings", a.device_id(), "A", "A"}),
      "register");
  store_link(a, hub.base(), token.token);
}

}  // namespace vantolo::bench
