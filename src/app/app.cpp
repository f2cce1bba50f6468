// The App and its shared part: building them, the database lock, the device's id and identity.
#include "app/app.hpp"

#include "core/codes.hpp"


namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

Result<std::shared_ptr<AppShared>> AppShared::open(db::Db db, std::shared_ptr<Clock> clock) {
  if (!clock) clock = system_clock();
  auto id = ensure_device_id(db, *clock);
  if (!id) {
    db.close();
    return fail(id.error());
  }
  return std::shared_ptr<AppShared>(new AppShared(std::move(db), std::move(*id), std::move(clock)));
}

DbGuard AppShared::lock() { return DbGuard(std::unique_lock<std::mutex>(mu_), &db_); }

namespace {
AppError not_reachable() {
  return AppError::offline("the sync service can't be reached from this Vantolo yet");
}
}  // namespace

Result<nlohmann::json> UnavailableSyncTransport::register_device(const std::string&,
                                                                 const nlohmann::json&) {
  return fail(not_reachable());
}
Result<nlohmann::json> UnavailableSyncTransport::redeem(const std::string&, const nlohmann::json&) {
  return fail(not_reachable());
}
Result<nlohmann::json> UnavailableSyncTransport::pairing_code(const std::string&,
                                                              const std::string&,
                                                              const nlohmann::json&) {
  return fail(not_reachable());
}
Result<nlohmann::json> UnavailableSyncTransport::devices(const std::string&, const std::string&) {
  return fail(not_reachable());
}
Result<nlohmann::json> UnavailableSyncTransport::push(const std::string&, const std::string&,
                                                      const nlohmann::json&) {
  return fail(not_reachable());
}
Result<nlohmann::json> UnavailableSyncTransport::pull(const std::string&, const std::string&,
                                                      const nlohmann::json&) {
  return fail(not_reachable());
}

std::unique_ptr<App> App::create(std::shared_ptr<AppShared> shared,
                                 std::shared_ptr<SyncTransport> transport) {
  return std::unique_ptr<App>(new App(std::move(shared), std::move(transport)));
}

std::unique_ptr<App> App::for_till(std::shared_ptr<AppShared> shared) {
  // One transport per process; phone Apps get copies of this reference.
  static const std::shared_ptr<SyncTransport> transport =
      std::make_shared<UnavailableSyncTransport>();
  return create(std::move(shared), transport);
}

App& App::with_data_dir(std::filesystem::path dir) {
  data_dir_ = std::move(dir);
  return *this;
}

App& App::with_assets(AssetLookup lookup) {
  assets_ = std::move(lookup);
  return *this;
}

Result<std::string> ensure_device_id(db::Conn& conn, const Clock& clock) {
  auto existing = conn.query_text("SELECT device_id FROM device_local WHERE id = 1");
  if (!existing) return fail(existing.error());
  if (*existing) return **existing;
  std::string id = core::new_uuid_v7(clock.now_ms());
  auto st = conn.prepare("INSERT INTO device_local (id, device_id) VALUES (1, ?1)");
  if (!st) return fail(st.error());
  if (auto r = st->bind_all(id).run(); !r) return fail(r.error());
  return id;
}

Result<std::optional<std::string>> read_device_shop_id(db::Conn& conn) {
  return conn.query_text("SELECT shop_id FROM device_local WHERE id = 1");
}

Result<std::optional<std::string>> device_shop_id(AppShared& shared) {
  auto g = shared.lock();
  return read_device_shop_id(g.conn());
}

Result<std::optional<ThisDevice>> load_this_device(db::Conn& conn) {
  auto st = conn.prepare(
      "SELECT d.id, d.name, d.receipt_prefix, l.next_receipt_no\n"
      "         FROM device_local l JOIN devices d ON d.id = l.device_id WHERE l.id = 1");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ThisDevice>();
  return std::optional<ThisDevice>(
      ThisDevice{st->get_text(0), st->get_text(1), st->get_text(2), st->get_int(3)});
}

Result<std::optional<ThisDevice>> this_device(AppShared& shared) {
  auto g = shared.lock();
  return load_this_device(g.conn());
}

}  // namespace vantolo::app
