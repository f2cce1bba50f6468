// Starting and stopping the main computer's servers, and opening its store.
#include "hub/hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "db/keystore.hpp"
#include "exec/runtime.hpp"
#include "hub/discovery.hpp"
#include "hub/redirect.hpp"
#include "hub/relay_routes.hpp"
#include "net/listener.hpp"
#include "platform/random.hpp"
#include "platform/threads.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"

namespace vantolo::hub {

namespace {

// Work for the runtime's task pool. Asio's pool ends the process when a piece of work throws, so
// each piece carries its own boundary: the fault is logged and only that piece ends.
void post_task(exec::Runtime& runtime, std::function<void()> work) {
  boost::asio::post(runtime.executor(), [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      core::log_for(LOG_TARGET).error("a main computer's task failed: {}", e.what());
    } catch (...) {
      core::log_for(LOG_TARGET).error("a main computer's task failed");
    }
  });
}

// A store's failure at the main computer's edge, its kind kept: a code already there is refused
// as the caller's; a failure of the store itself (its file, its engine, a busy disk) is a
// database error, which the interface shows as "internal".
core::AppError store_refused(const server::StoreError& e) {
  if (e.kind == server::StoreErrorKind::Conflict) return core::AppError::invalid(e.text);
  return core::AppError::db(0, e.text);
}

// The devices of the shop as its store keeps them, read through the store's own interface.
class StoreDeviceCount final : public app::HubDeviceCount {
 public:
  StoreDeviceCount(std::shared_ptr<server::Store> store, std::string shop_id)
      : store_(std::move(store)), shop_id_(std::move(shop_id)) {}
  core::Result<uint64_t> seen_since(int64_t since, const std::string& other_than) override {
    auto devices = store_->list_shop_devices(shop_id_);
    if (!devices) return core::fail(store_refused(devices.error()));
    return static_cast<uint64_t>(
        std::count_if(devices->begin(), devices->end(), [&](const auto& d) {
          return !d.revoked && d.id != other_than && d.last_seen && *d.last_seen >= since;
        }));
  }

 private:
  std::shared_ptr<server::Store> store_;
  std::string shop_id_;
};

// The routes of the hub itself: the other tills' reports and the update they fetch from here.
void add_hub_routes(net::Router& table, const RouteContext& ctx) {
  auto relay = std::make_shared<RelayState>();
  relay->store = ctx.store;
  relay->data_dir = ctx.data_dir;
  relay->clock = server::service_now;
  relay->agent_reports = ctx.agent_reports;
  exec::Runtime* runtime = ctx.runtime;
  relay->tasks = [runtime](std::function<void()> work) { post_task(*runtime, std::move(work)); };
  exec::BlockingPool& files = runtime->blocking_pool("main-computer-files", FILE_READ_THREADS);
  relay->blocking = [&files](std::function<void()> work) { files.post(std::move(work)); };
  add_relay_routes(table, std::move(relay));
}

net::Router route_table(const RouteContext& ctx, net::Router phone_routes) {
  net::Router table;
  server::add_sync_routes(table, ctx.service);
  add_hub_routes(table, ctx);
  table.merge(std::move(phone_routes), {}, ROUTE_BODY_LIMIT);
  return table;
}

}  // namespace

struct Hosting::Finder {
  Responder responder;
};

core::Result<db::Db> open_hub_store(const std::filesystem::path& data_dir) {
  // The store shares the till database's key; the database exists, so a missing key file is an
  // error rather than the making of a new key that would open neither file.
  auto key = VANTOLO_TRY(db::load_or_create_db_key(data_dir, true, platform::fill_random));
  auto conn = db::open_database(data_dir / "hub.db", key);
  key.fill(0);
  return conn;
}

core::Result<std::unique_ptr<Hosting>> start_hub(HubStart start) {
  auto store = server::make_sqlite_store(std::move(start.store));
  if (!store) {
    return core::fail(
        store_refused(store.error()).with_context("could not open the main computer's records: "));
  }
  if (start.code) {
    if (auto s = (*store)->insert_registration_code(*start.code); !s)
      return core::fail(store_refused(s.error()));
  }
  auto listener = VANTOLO_TRY(net::bind_first_free_port(start.first_till_port));
  const uint16_t till_port = listener.port();

  std::unique_ptr<Hosting> h(new Hosting());
  h->store_ = *store;
  h->device_count_ = std::make_shared<StoreDeviceCount>(*store, start.shop_id);
  exec::ThreadSetup setup{THREAD_STACK, platform::name_this_thread};
  try {
    // Two threads carry the sockets; handlers, which wait on the store, run on eight workers.
    h->runtime_ = std::make_unique<exec::Runtime>(
        exec::RuntimeOptions{.task_threads = 8, .io_threads = 2},
        exec::RuntimeThreads{
            .io_name = "main-computer", .task_name = "main-computer-worker", .setup = setup});
  } catch (const std::system_error& e) {
    core::log_for(LOG_TARGET).error("main computer could not start: {}", e.what());
    return core::fail(core::AppError::io(e.what()));
  }
  server::ServiceOptions service;
  service.random = platform::fill_random;
  service.pin_threads = 4;
  if (!start.device_id.empty()) service.main_computer_device = start.device_id;
  h->service_ = VANTOLO_TRY(server::make_service_state(h->store_, service, *h->runtime_));
  RouteContext ctx{h->service_, start.data_dir, h->store_, h->runtime_.get(), start.agent_reports};
  net::Router phones = std::move(start.phone_routes);
  if (start.tls) add_certificate_route(phones, start.tls->ca_der);
  if (start.phones && start.phone_dispatch) {
    // Phone commands wait on the database: they run on the workers, never on the socket threads.
    exec::Runtime* runtime = h->runtime_.get();
    phones.merge(
        phone_routes(start.phones, start.phone_dispatch, [runtime](std::function<void()> work) {
          post_task(*runtime, std::move(work));
        }));
  }
  auto table = std::make_shared<const net::Router>(route_table(ctx, std::move(phones)));

  // The phone port: HTTPS on the first free port from 8443, only with the shop's certificates.
  std::optional<net::Listener> phone_listener;
  if (start.tls) {
    auto bound = net::bind_first_free_port(start.first_phone_port);
    if (bound) {
      phone_listener.emplace(std::move(*bound));
    } else {
      core::log_for(LOG_TARGET)
          .warn("main computer: no secure page for phones ({})", bound.error().message());
    }
  }
  if (phone_listener) {
    const uint16_t phone_port = phone_listener->port();
    net::Guard given = std::move(start.till_front);
    start.till_front = [given,
                        phone_port](const net::Request& head) -> std::optional<net::Response> {
      if (given) {
        if (auto r = given(head)) return r;
      }
      return redirect_plain_http(phone_port, head);
    };
  }

  net::ServerOptions options;
  options.stop_timeout = STOP_BOUND;
  options.idle_timeout = std::chrono::seconds(15);
  options.front = std::move(start.till_front);
  options.max_connections_per_address = CONNECTIONS_PER_ADDRESS;
  options.body_budget_per_address = BODY_BYTES_PER_ADDRESS;
  h->till_server_ =
      std::make_unique<net::HttpServer>(table, std::move(listener), options, *h->runtime_);
  if (auto s = h->till_server_->start(); !s) {
    core::log_for(LOG_TARGET).error("main computer could not listen: {}", s.error().message());
    return core::fail(s.error());
  }
  h->till_port_ = till_port;

  if (phone_listener) {
    const uint16_t phone_port = phone_listener->port();
    net::ServerOptions phone_options;
    phone_options.stop_timeout = STOP_BOUND;
    phone_options.tls = start.tls->config;
    phone_options.handshake_timeout = std::chrono::seconds(10);
    phone_options.max_connections_per_address = CONNECTIONS_PER_ADDRESS;
    phone_options.body_budget_per_address = BODY_BYTES_PER_ADDRESS;
    if (start.known_phones && start.phones) {
      phone_options.place_live = [phones = start.phones](std::string_view place) {
        return phones->place_live(place);
      };
    }
    h->phone_server_ = std::make_unique<net::HttpServer>(table, std::move(*phone_listener),
                                                         phone_options, *h->runtime_);
    if (auto s = h->phone_server_->start(); !s) {
      core::log_for(LOG_TARGET).error("secure page stopped: {}", s.error().message());
      h->phone_server_.reset();
    } else {
      h->https_port_ = phone_port;
    }
  }

  h->finder_ = std::make_unique<Hosting::Finder>();
  h->finder_->responder =
      spawn_discovery_responder(start.shop_id, start.shop_name, till_port, start.discovery_port);

  core::log_for(LOG_TARGET)
      .info("main computer: other tills can connect on port {}; phones on https port {}", till_port,
            h->https_port_ ? fmt::format("Some({})", *h->https_port_) : std::string("None"));
  return h;
}

core::Status Hosting::add_registration_code(const std::string& code) {
  if (auto s = store_->insert_registration_code(code); !s)
    return core::fail(store_refused(s.error()));
  return {};
}

void Hosting::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Discovery first, so no till is told of a port about to close; it sees the flag within one
  // read time-out and is joined last, while the servers wind down.
  if (finder_) finder_->responder.stop->store(true);
  if (phone_server_) phone_server_->stop();
  if (till_server_) till_server_->stop();
  if (runtime_) runtime_->shutdown();
  if (finder_ && finder_->responder.thread) finder_->responder.thread->join();
}

Hosting::~Hosting() { stop(); }

}  // namespace vantolo::hub
