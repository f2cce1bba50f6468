// Linking: the address rule, the registration of a set-up shop, the join in its two
// transactions with the pull between them, and the proven move to a new main-computer address.
#include "sync/link.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/settings.hpp"
#include "app/sync_state.hpp"
#include "app/synced_write.hpp"
#include "core/log.hpp"
#include "core/sync_tables.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "sync/apply.hpp"
#include "sync/discovery.hpp"
#include "sync/outbox.hpp"
#include "sync/transport.hpp"

namespace vantolo::sync {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {

AppError cloud_address_error() { return AppError::invalid(std::string(CLOUD_ADDRESS_MESSAGE)); }
AppError main_computer_address_error() {
  return AppError::invalid(std::string(MAIN_COMPUTER_ADDRESS_MESSAGE));
}

bool has_white_space(std::string_view text) { return core::remove_white_space(text) != text; }

// A decimal port of 0 to 65535 with one optional leading "+"; leading zeros are fine.
std::optional<uint32_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return n;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

Status set_link_keys(db::Conn& conn, std::string_view address, std::string_view token,
                     LinkKind kind) {
  VANTOLO_TRY(app::set_sync_state(conn, key::SERVER_URL, address));
  VANTOLO_TRY(app::set_sync_state(conn, key::TOKEN, token));
  VANTOLO_TRY(app::set_sync_state(conn, key::LINK_KIND,
                                  kind == LinkKind::Cloud ? CLOUD_LINK : MAIN_COMPUTER_LINK));
  // A cursor numbers one store's rows: under a new token it would skip rows of the new store
  // numbered at or below it.
  VANTOLO_TRY(delete_sync_state(conn, key::CURSOR));
  // So does a restored till's catch-up: what it sent after its backup is in the old store, and
  // the new one holds no receipt number of this till but those it is sent.
  return delete_sync_state(conn, app::CATCH_UP_SINCE);
}

}  // namespace

Result<std::string> normalize_server_address(std::string_view typed) {
  std::string text = core::trim(typed);
  if (text.size() >= 8 && text.starts_with("https://")) {
    std::string_view rest = std::string_view(text).substr(8);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.size() < 4 || has_white_space(rest)) return fail(cloud_address_error());
    return "https://" + std::string(rest);
  }
  std::string_view view = text;
  if (view.size() >= 7 && view.starts_with("http://")) view.remove_prefix(7);
  view = view.substr(0, std::min(view.size(), view.find_first_of("/?#")));
  std::string hostport = core::trim(view);
  if (hostport.empty() || has_white_space(hostport)) return fail(main_computer_address_error());
  std::string_view host = hostport;
  uint32_t port = MAIN_COMPUTER_PORT;
  if (size_t colon = hostport.rfind(':'); colon != std::string::npos) {
    host = std::string_view(hostport).substr(0, colon);
    auto p = read_port(std::string_view(hostport).substr(colon + 1));
    if (!p) return fail(main_computer_address_error());
    port = *p;
  }
  if (host.empty() || !std::ranges::all_of(host, host_char))
    return fail(main_computer_address_error());
  return fmt::format("http://{}:{}", host, port);
}

Result<std::optional<PendingJoin>> load_pending_join(app::AppShared& shared) {
  auto g = shared.lock();
  auto token = VANTOLO_TRY(app::get_sync_state(g.conn(), key::TOKEN));
  auto shop = VANTOLO_TRY(app::get_sync_state(g.conn(), key::JOIN_SHOP_ID));
  auto prefix = VANTOLO_TRY(app::get_sync_state(g.conn(), key::JOIN_RECEIPT_PREFIX));
  if (!token || !shop || !prefix) return std::optional<PendingJoin>();
  return std::optional<PendingJoin>(
      PendingJoin{std::move(*token), std::move(*shop), std::move(*prefix)});
}

Status store_server_link(app::AppShared& shared, std::string_view address, std::string_view token,
                         const app::Session& session, LinkKind kind) {
  return shared.write([&](app::WriteCtx& ctx) -> Status {
    VANTOLO_TRY(set_link_keys(ctx.conn, address, token, kind));
    // A registration makes the shop new at the service. A till linked before (to a store since
    // lost, or one it was removed from) brings the shop's devices as it knows them: its own row
    // live again, unless its letters went to another device meanwhile, and the live rows of the
    // other devices written as its own, so that they travel and the service never gives their
    // letters (and with them their receipt numbers) to a till that joins.
    VANTOLO_TRY(
        db::execute(ctx.conn,
                    "UPDATE devices SET deleted_at = NULL, updated_at = ?2, updated_by = ?1 "
                    "WHERE id = ?1 AND deleted_at IS NOT NULL AND NOT EXISTS (SELECT 1 "
                    "FROM devices o WHERE o.shop_id = devices.shop_id AND "
                    "o.receipt_prefix = devices.receipt_prefix AND o.deleted_at IS NULL)",
                    ctx.device_id, ctx.at));
    VANTOLO_TRY(
        db::execute(ctx.conn,
                    "UPDATE devices SET updated_at = ?2, updated_by = ?1 WHERE id <> ?1 AND "
                    "deleted_at IS NULL AND updated_by IS NOT ?1",
                    ctx.device_id, ctx.at));
    for (const auto& table : core::SYNC_TABLES)
      VANTOLO_TRY(
          db::execute(ctx.conn,
                      fmt::format("INSERT OR IGNORE INTO sync_outbox (tbl, id) SELECT '{0}', "
                                  "id FROM {0} WHERE updated_by = ?1 ORDER BY rowid",
                                  table.name),
                      ctx.device_id));
    return app::write_audit(ctx, session.shop_id, session.user_id, "cloud.connect", "shop",
                            session.shop_id, nlohmann::json{{"server", std::string(address)}});
  });
}

Status store_join_settings(app::AppShared& shared, std::string_view address,
                           const core::RedeemResponse& redeemed) {
  return shared.write([&](app::WriteCtx& ctx) -> Status {
    // A pairing code comes from the cloud at its "https://" address or from a main computer.
    VANTOLO_TRY(
        set_link_keys(ctx.conn, address, redeemed.token, link_kind_of(std::nullopt, address)));
    VANTOLO_TRY(app::set_sync_state(ctx.conn, key::JOIN_SHOP_ID, redeemed.shop_id));
    return app::set_sync_state(ctx.conn, key::JOIN_RECEIPT_PREFIX, redeemed.receipt_prefix);
  });
}

Result<bool> shop_exists(app::AppShared& shared, std::string_view shop_id) {
  auto g = shared.lock();
  auto found = VANTOLO_TRY(db::query_one<int64_t>(
      g.conn(), "SELECT EXISTS (SELECT 1 FROM shops WHERE id = ?1)", shop_id));
  return found.value_or(0) != 0;
}

Status attach_device_to_shop(app::AppShared& shared, std::string_view shop_id,
                             std::string_view receipt_prefix, std::string_view device_name) {
  return shared.write([&](app::WriteCtx& ctx) -> Status {
    VANTOLO_TRY(
        db::execute(ctx.conn, "UPDATE device_local SET shop_id = ?1 WHERE id = 1", shop_id));
    VANTOLO_TRY(app::insert_synced<"devices", "id, shop_id, name, receipt_prefix, paired_at">(
        ctx, ctx.device_id, shop_id, device_name, receipt_prefix, ctx.at));
    VANTOLO_TRY(delete_sync_state(ctx.conn, key::JOIN_SHOP_ID));
    return delete_sync_state(ctx.conn, key::JOIN_RECEIPT_PREFIX);
  });
}

Result<SyncSummary> connect_to_server(app::App& app, std::string_view address,
                                      std::string_view code, LinkKind kind) {
  app::AppShared& shared = app.shared();
  auto session =
      VANTOLO_TRY(app::authorize(app, app::Action::ManageSettings, app.clock().now_unix()));
  const std::string server = VANTOLO_TRY(normalize_server_address(address));
  if (VANTOLO_TRY(load_sync_link(shared)))
    return fail(AppError::invalid(std::string(ALREADY_CONNECTED)));
  core::RegisterRequest request;
  {
    auto g = shared.lock();
    auto settings = VANTOLO_TRY(app::load_shop_settings(g.conn(), session.shop_id));
    auto me = VANTOLO_TRY(app::load_this_device(g.conn()));
    if (!me) return fail(AppError::not_found("this device"));
    request = core::RegisterRequest{core::trim(code), session.shop_id, settings.name,
                                    me->id,           me->name,        me->receipt_prefix};
  }
  auto registered =
      VANTOLO_TRY(naming_the_service(app.transport()->register_device(server, request), kind));
  VANTOLO_TRY(store_server_link(shared, server, registered.token, session, kind));
  core::log_for("vantolo_lib::app::sync").info("linked to {}", server);
  return run_sync_round(app);
}

Result<SyncSummary> connect_shop(app::App& app, const std::string& url, const std::string& code) {
  // The owner links the shop to the cloud this way; a main computer links its own till itself.
  return connect_to_server(app, url, code, LinkKind::Cloud);
}

Result<SyncSummary> join_shop(app::App& app, const std::string& url, const std::string& code,
                              const std::string& device_name) {
  app::AppShared& shared = app.shared();
  if (VANTOLO_TRY(app::device_shop_id(shared)))
    return fail(AppError::invalid(std::string(ALREADY_IN_SHOP)));
  const std::string server = VANTOLO_TRY(normalize_server_address(url));
  const std::string name = core::trim(device_name);
  const size_t chars = core::char_count(name);
  if (chars < 1 || chars > 40) return fail(AppError::invalid(std::string(DEVICE_NAME_MESSAGE)));

  auto pending = VANTOLO_TRY(load_pending_join(shared));
  if (!pending) {
    auto redeemed = VANTOLO_TRY(app.transport()->redeem(
        server, core::RedeemRequest{core::trim(code), shared.device_id(), name}));
    VANTOLO_TRY(store_join_settings(shared, server, redeemed));
    pending = PendingJoin{redeemed.token, redeemed.shop_id, redeemed.receipt_prefix};
  }
  const uint64_t first_pull = VANTOLO_TRY(pull_and_apply(app));
  if (!VANTOLO_TRY(shop_exists(shared, pending->shop_id)))
    return fail(AppError::invalid(std::string(SHOP_NOT_ARRIVED)));
  VANTOLO_TRY(attach_device_to_shop(shared, pending->shop_id, pending->receipt_prefix, name));
  core::log_for("vantolo_lib::app::sync").info("joined shop {}", pending->shop_id);
  auto round = VANTOLO_TRY(run_sync_round(app));
  return SyncSummary{round.pushed, first_pull + round.pulled, 0, 0, false};
}

Result<SyncSummary> set_main_computer_address(app::App& app, const std::string& address) {
  app::AppShared& shared = app.shared();
  VANTOLO_TRY(app::authorize(app, app::Action::ManageSettings, app.clock().now_unix()));
  if (app::is_hosting(shared)) return fail(AppError::invalid(std::string(IS_MAIN_COMPUTER)));
  const std::string server = VANTOLO_TRY(normalize_server_address(address));
  auto link = VANTOLO_TRY(load_sync_link(shared));
  if (!link) return fail(AppError::invalid(std::string(NOT_JOINED)));
  // Sync is plain HTTP on the shop network, so the address is taken only once a service there
  // knows this till by its token: a typo or another shop's computer never receives its rows.
  auto devices = app.transport()->devices(server, link->token);
  if (!devices) {
    if (devices.error().kind() == AppError::Kind::Disconnected)
      return fail(AppError::invalid(std::string(NOT_THIS_SHOP)));
    return fail(devices.error());
  }
  const std::string& me = shared.device_id();
  if (std::none_of(devices->begin(), devices->end(),
                   [&](const core::DeviceInfo& d) { return d.id == me && !d.revoked; }))
    return fail(AppError::invalid(std::string(NOT_THIS_SHOP)));
  VANTOLO_TRY(save_sync_server(shared, server));
  core::log_for("vantolo_lib::app::hosting").info("main computer address set: {}", server);
  return run_sync_round(app);
}

}  // namespace vantolo::sync
