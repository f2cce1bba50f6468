// Becoming the main computer, starting its servers, and what the interface is told of them.
#include "hub/hosting.hpp"

#include <fmt/format.h>

#include "app/audit.hpp"
#include "app/people/session.hpp"
#include "app/settings.hpp"
#include "app/sync_state.hpp"
#include "core/log.hpp"
#include "hub/hub.hpp"
#include "platform/random.hpp"
#include "server/service.hpp"
#include "sync/discovery.hpp"
#include "sync/link.hpp"
#include "sync/outbox.hpp"

namespace vantolo::hub {

using core::AppError;

namespace {

constexpr const char* HOSTING_TARGET = "vantolo_lib::app::hosting";

std::string loopback_address(uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::vector<std::string> lan_addresses(const HostingOptions& options) {
  return options.lan_addresses ? options.lan_addresses() : sync::lan_addresses();
}

}  // namespace

namespace {

// Everything starting the servers takes: the shop's certificates (made on the first start, which
// is slow), the hub's store and its ports. Runs outside the hosting lock.
core::Result<std::unique_ptr<Hosting>> start_hosting_servers(app::App& app,
                                                             const std::optional<std::string>& code,
                                                             const HostingOptions& options,
                                                             std::shared_ptr<PhoneState>& phones) {
  auto shop_id = VANTOLO_TRY(app::device_shop_id(app.shared()));
  if (!shop_id) return core::fail(AppError::invalid(std::string(SET_UP_FIRST)));
  std::string shop_name;
  {
    auto g = app.shared().lock();
    shop_name = VANTOLO_TRY(app::load_shop_settings(g.conn(), *shop_id)).name;
  }
  if (!app.data_dir()) return core::fail(AppError::invalid("this till has no data folder"));
  // Without certificates there is no phone port; the tills' sync goes on all the same.
  std::optional<ShopTls> tls;
  auto made = load_or_make_shop_certificates(
      *app.data_dir(), shop_name, lan_addresses(options), app.clock().now_unix(),
      [clock = app.shared().clock_ptr()] { return clock->now_unix(); });
  if (made) {
    tls = std::move(*made);
  } else {
    core::log_for(HOSTING_TARGET).warn("{}", made.error().message());
  }
  if (options.phone_dispatch) {
    phones = std::make_shared<PhoneState>(app.shared_ptr(), app.transport(),
                                          app.assets() ? *app.assets() : app::AssetLookup{});
  }
  HubStart start{
      .store = VANTOLO_TRY(open_hub_store(*app.data_dir())),
      .shop_id = *shop_id,
      .shop_name = std::move(shop_name),
      .code = code,
      .device_id = app.shared().device_id(),
      .phone_routes = {},
      .till_front = {},
      .tls = std::move(tls),
      .phones = phones,
      .phone_dispatch = options.phone_dispatch,
      .first_phone_port = options.first_phone_port,
      .known_phones = options.known_phones,
      .data_dir = *app.data_dir(),
      .first_till_port = options.first_till_port,
      .discovery_port = options.discovery_port,
      .agent_reports = app.shared().services().agent_reports,
  };
  return start_hub(std::move(start));
}

}  // namespace

core::Result<uint16_t> start_hosting(app::App& app, const std::optional<std::string>& code,
                                     const HostingOptions& options) {
  app::Services& services = app.shared().services();
  app::HostingHandle* running = nullptr;
  {
    std::unique_lock lock(services.hosting_mu);
    // A start already under way ends first; this call then finds its servers running.
    services.hosting_started.wait(lock, [&] { return !services.hosting_starting; });
    running = services.hosting.get();
    if (running && !code) return running->till_port();
    services.hosting_starting = true;
  }
  // Clears the mark however the start ends: on the way out below in the same hold of the lock
  // that publishes the servers, so no other caller sees neither a start nor its servers. While
  // it is set no stop or other start goes ahead, so running servers stay as they are.
  struct HostingStartMark {
    app::Services& services;
    bool open = true;
    void clear_locked() {
      services.hosting_starting = false;
      services.hosting_started.notify_all();
      open = false;
    }
    ~HostingStartMark() {
      if (!open) return;
      std::lock_guard lock(services.hosting_mu);
      clear_locked();
    }
  } mark{services};
  if (running) {
    // The code goes into the store outside the lock: the status, which takes the lock, is
    // answered while the store writes.
    VANTOLO_TRY(running->add_registration_code(*code));
    return running->till_port();
  }
  std::shared_ptr<PhoneState> phones;
  auto started = start_hosting_servers(app, code, options, phones);
  std::lock_guard lock(services.hosting_mu);
  mark.clear_locked();
  if (!started) return core::fail(started.error());
  const uint16_t port = (*started)->till_port();
  services.hosting = std::move(*started);
  if (phones) {
    std::lock_guard phones_lock(services.phones->mu);
    services.phones->server = phone_server_handle(phones);
  }
  return port;
}

core::Result<HostingStatus> hosting_status(app::App& app, const HostingOptions& options) {
  VANTOLO_TRY(app::current_session(app, app.clock().now_unix()));
  std::optional<uint16_t> till_port;
  std::optional<uint16_t> https_port;
  {
    app::Services& services = app.shared().services();
    std::lock_guard lock(services.hosting_mu);
    if (app::HostingHandle* running = services.hosting.get()) {
      till_port = running->till_port();
      https_port = running->https_port();
    }
  }
  HostingStatus status;
  const std::vector<std::string> lan = lan_addresses(options);
  status.hosting = app::is_hosting(app.shared());
  status.running = till_port.has_value();
  for (const std::string& a : lan) {
    if (till_port) status.addresses.push_back(fmt::format("{}:{}", a, *till_port));
    if (till_port && https_port)
      status.phone_links.push_back(fmt::format("https://{}:{}", a, *https_port));
  }
  return status;
}

core::Result<HostingStatus> become_main_computer(app::App& app, const HostingOptions& options) {
  app::AppShared& shared = app.shared();
  auto session =
      VANTOLO_TRY(app::authorize(app, app::Action::ManageSettings, app.clock().now_unix()));
  if (app::is_hosting(shared)) return hosting_status(app, options);
  if (sync::sync_configured(shared))
    return core::fail(AppError::invalid(std::string(ALREADY_LINKED)));

  uint8_t bytes[8];
  platform::fill_random(bytes);
  const std::string code = server::make_code(bytes);
  const uint16_t port = VANTOLO_TRY(start_hosting(app, code, options));

  if (auto linked = sync::connect_to_server(app, loopback_address(port), code); !linked) {
    // A link that was stored stays: from then on only marking the till lets it sync and restart
    // its servers, and a retry would be refused as already connected.
    if (!sync::sync_configured(shared)) return core::fail(linked.error());
    core::log_for(HOSTING_TARGET)
        .warn("the main computer's first sync round failed: {}", linked.error().message());
  }
  VANTOLO_TRY(shared.write([&](app::WriteCtx& ctx) -> core::Status {
    VANTOLO_TRY(app::set_sync_state(ctx.conn, sync::key::HOSTING, "1"));
    return app::write_audit(ctx, session.shop_id, session.user_id, "network.main_computer", "shop",
                            session.shop_id, nlohmann::json{{"port", port}});
  }));
  return hosting_status(app, options);
}

core::Status restart_hosting(app::App& app, const HostingOptions& options) {
  if (!app::is_hosting(app.shared())) return {};
  const uint16_t port = VANTOLO_TRY(start_hosting(app, std::nullopt, options));
  // The till's own link follows this run's port before its first round.
  return app.shared().write([&](app::WriteCtx& ctx) -> core::Status {
    return app::set_sync_state(ctx.conn, sync::key::SERVER_URL, loopback_address(port));
  });
}

void stop_hosting(app::AppShared& shared) {
  std::unique_ptr<app::HostingHandle> running;
  std::shared_ptr<app::PhoneServerHandle> phones;
  {
    app::Services& services = shared.services();
    std::unique_lock lock(services.hosting_mu);
    // Servers being started are stopped once they run, never left running unheld.
    services.hosting_started.wait(lock, [&] { return !services.hosting_starting; });
    running = std::move(services.hosting);
    // The phones' handle goes with its servers: its sessions hold the till's records, which
    // hold this slot, so a handle kept past the stop would keep them all alive.
    std::lock_guard phones_lock(services.phones->mu);
    phones = std::move(services.phones->server);
  }
  running.reset();  // stops the servers, outside the lock
  phones.reset();
}

}  // namespace vantolo::hub
