// The device and sync commands over the round, the transport and discovery; the removal of a
// device as a synced change with its audit entry.
#include "sync/devices.hpp"

#include <charconv>

#include "app/people/session.hpp"
#include "app/sync_state.hpp"
#include "app/synced_write.hpp"
#include "core/log.hpp"
#include "db/query.hpp"
#include "sync/apply.hpp"
#include "sync/outbox.hpp"
#include "sync/transport.hpp"

namespace vantolo::sync {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {

// A devices row as it stood before a removal, to put back when the service refuses it.
struct DeviceVersion {
  std::string updated_at;
  std::optional<std::string> updated_by;
};

}  // namespace
}  // namespace vantolo::sync

template <> struct vantolo::db::RowColumns<vantolo::sync::DeviceVersion> {
  using T = vantolo::sync::DeviceVersion;
  static constexpr auto columns() {
    return std::tuple{column("updated_at", &T::updated_at), column("updated_by", &T::updated_by)};
  }
};

namespace vantolo::sync {

std::optional<int64_t> read_last_sync_at(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string_view v = *stored;
  bool negative = false;
  if (v.starts_with('+') || v.starts_with('-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Read with the sign in place, so that the most negative value fits.
  std::string text = (negative ? "-" : "") + std::string(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::vector<DiscoveredShop> find_main_computers() { return discover_main_computers(std::nullopt); }

Result<SyncSummary> sync_now(app::App& app) {
  VANTOLO_TRY(app::current_session(app, app.clock().now_unix()));
  return run_sync_round(app);
}

Result<SyncStatus> sync_status(app::App& app) {
  VANTOLO_TRY(app::current_session(app, app.clock().now_unix()));
  auto g = app.shared().lock();
  db::Conn& conn = g.conn();
  SyncStatus status;
  status.connected = VANTOLO_TRY(app::get_sync_state(conn, key::TOKEN)).has_value();
  status.server_url = VANTOLO_TRY(app::get_sync_state(conn, key::SERVER_URL));
  status.last_sync_at =
      read_last_sync_at(VANTOLO_TRY(app::get_sync_state(conn, key::LAST_SYNC_AT)));
  status.last_error = VANTOLO_TRY(app::get_sync_state(conn, key::LAST_ERROR));
  status.pending = VANTOLO_TRY(sync_outbox_count(conn));
  return status;
}

Result<core::PairingCodeResponse> new_pairing_code(app::App& app, const std::string& pin) {
  auto session = VANTOLO_TRY(app::authorize(app, app::Action::ManageStaff, app.clock().now_unix()));
  auto link = VANTOLO_TRY(load_sync_link(app.shared()));
  if (!link) return fail(AppError::invalid(std::string(NO_LINK_FOR_CODE)));
  // The service checks the PIN against the owner's row as it last received it.
  VANTOLO_TRY(run_sync_round(app));
  return naming_the_service(
      app.transport()->pairing_code(link->server_url, link->token,
                                    core::PairingCodeRequest{session.user_id, pin}),
      link->kind);
}

Result<core::DeviceList> cloud_devices(app::App& app) {
  VANTOLO_TRY(app::authorize(app, app::Action::ManageStaff, app.clock().now_unix()));
  auto link = VANTOLO_TRY(load_sync_link(app.shared()));
  if (!link) return fail(AppError::invalid(std::string(NOT_CONNECTED)));
  return naming_the_service(app.transport()->devices(link->server_url, link->token), link->kind);
}

Status remove_device(app::App& app, const std::string& device_id) {
  app::AppShared& shared = app.shared();
  auto session = VANTOLO_TRY(app::authorize(app, app::Action::ManageStaff, app.clock().now_unix()));
  if (device_id == shared.device_id())
    return fail(AppError::invalid(std::string(REMOVING_THIS_DEVICE)));
  // The devices rows as the service has them; a failed round leaves the ones already here.
  if (auto first = run_sync_round(app); !first)
    core::log_for("vantolo_lib::app::sync").info("removing a device without a round first");

  std::optional<DeviceVersion> before;
  VANTOLO_TRY(shared.write([&](app::WriteCtx& ctx) -> Status {
    before = VANTOLO_TRY(db::query_one<DeviceVersion>(
        ctx.conn,
        "SELECT updated_at, updated_by FROM devices WHERE id = ?1 AND shop_id = ?2 AND "
        "deleted_at IS NULL",
        device_id, session.shop_id));
    VANTOLO_TRY(app::update_synced<"devices", "deleted_at = ?2",
                                   "id = ?1 AND shop_id = ?3 AND deleted_at IS NULL">(
        ctx, device_id, ctx.at, session.shop_id));
    if (ctx.conn.changes() == 0) return fail(AppError::not_found("device"));
    if (before)
      VANTOLO_TRY(app::set_sync_state(ctx.conn, removal_before_key(device_id),
                                      before->updated_at + " " +
                                          before->updated_by.value_or(std::string())));
    return app::write_audit(ctx, session.shop_id, session.user_id, "cloud.remove_device", "device",
                            device_id, nlohmann::json::object());
  }));

  // The round that sends the removal, or a later one when this one is busy or offline, puts the
  // row back as it was if the service refuses it.
  auto second = run_sync_round(app);
  if (!second) return Status{};
  for (const auto& refused : second->refused) {
    if (refused.table != "devices" || refused.id != device_id) continue;
    core::log_for("vantolo_lib::app::sync").warn("removing device {} refused", device_id);
    return fail(AppError::invalid(refused.reason));
  }
  return Status{};
}

}  // namespace vantolo::sync
