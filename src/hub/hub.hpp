// The main computer's servers: its store, one route table served on the till port, the discovery
// responder, and the running record whose stop ends them all within a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "hub/phones.hpp"
#include "hub/tls.hpp"
#include "net/http_server.hpp"

namespace vantolo::exec {
class Runtime;
}
namespace vantolo::server {
class Store;
struct ServiceState;
}  // namespace vantolo::server

namespace vantolo::hub {

inline constexpr uint16_t TILL_PORT = 8787;
inline constexpr uint16_t PHONE_PORT = 8443;
inline constexpr uint16_t DISCOVERY_PORT = 8786;
// Every route but the sync routes (which take up to 32 MiB) refuses a body above this.
inline constexpr std::size_t ROUTE_BODY_LIMIT = std::size_t{2} * 1024 * 1024;
// What one address on the shop's network may hold on either port: a till syncs over a
// connection or two and a phone's browser opens a handful, so anyone on the Wi-Fi is held to a
// share that leaves the rest for every other till and phone. The bytes leave room for one push
// at the sync routes' own limit.
inline constexpr std::size_t CONNECTIONS_PER_ADDRESS = 32;
inline constexpr std::size_t BODY_BYTES_PER_ADDRESS = std::size_t{40} * 1024 * 1024;
// How long a stop lets requests in flight finish before their connections are cut.
inline constexpr std::chrono::milliseconds STOP_BOUND{2'000};
// The stack of every thread the main computer starts.
inline constexpr std::size_t THREAD_STACK = std::size_t{2} * 1024 * 1024;
inline constexpr const char* LOG_TARGET = "vantolo_lib::hub";
// Installer reads for the other tills run on a pool of their own, so downloads never take the
// threads the sync and phone routes need.
inline constexpr unsigned FILE_READ_THREADS = 4;

// Opens (creating when missing) the main computer's store "hub.db" in the data folder under the
// till database's own key. The key file must be there: a missing one is an error, never a new key.
core::Result<db::Db> open_hub_store(const std::filesystem::path& data_dir);

// What the main computer's route table is built from; every route of it is served on the till
// port.
struct RouteContext {
  std::shared_ptr<server::ServiceState> service;
  std::filesystem::path data_dir;
  // The store the other tills' tokens are checked against, and the runtime whose workers run
  // the routes (and whose blocking pool reads the installer).
  std::shared_ptr<server::Store> store;
  exec::Runtime* runtime = nullptr;
  // The running agent's outbox, which the other tills' reports go to.
  std::shared_ptr<app::AgentReportSlot> agent_reports;
};

// What start_hub is given.
struct HubStart {
  db::Db store;  // the open, unlocked "hub.db"
  std::string shop_id;
  std::string shop_name;
  std::optional<std::string> code;  // a registration code to store, when becoming the hub
  // This till's device, which no other device may remove through the service.
  std::string device_id;
  // The phone routes, merged last; their fallback answers every path no other route serves.
  net::Router phone_routes;
  // Sees every request on the till port before the table does; the phone page's redirect comes
  // after it when the phone port serves.
  net::Guard till_front;
  // The shop's certificates: with them the phone port serves HTTPS and the certificate route
  // is in the table; without them neither.
  std::optional<ShopTls> tls;
  // The phones' sessions and the command router their commands run through; with both, the
  // phone routes join the table.
  std::shared_ptr<PhoneState> phones;
  PhoneDispatch phone_dispatch;
  uint16_t first_phone_port = PHONE_PORT;
  // Phones that signed in are known on the phone port from their TLS session (net/tls.cpp);
  // only a bench measuring the port without that turns it off.
  bool known_phones = true;
  std::filesystem::path data_dir;
  // Tests move the ports; the program uses the fixed ones.
  uint16_t first_till_port = TILL_PORT;
  uint16_t discovery_port = DISCOVERY_PORT;
  // Where the other tills' reports reach the agent running on this computer; none: they are let
  // go once read.
  std::shared_ptr<app::AgentReportSlot> agent_reports;
};

class Hosting;

// Creates the store's tables, stores the code, builds the route table, binds the till port and
// starts serving and discovery. On failure nothing runs and every socket is closed.
core::Result<std::unique_ptr<Hosting>> start_hub(HubStart start);

// The running main computer. Dropping it stops it: discovery is told to stop, the till port stops
// taking requests and gives those in flight up to STOP_BOUND, the serving threads end, then the
// discovery thread is joined.
class Hosting final : public app::HostingHandle {
 public:
  ~Hosting() override;
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;

  uint16_t till_port() const override { return till_port_; }
  std::optional<uint16_t> https_port() const override { return https_port_; }
  // Stores another registration code in the running store (a retry of becoming the main
  // computer makes a new one).
  core::Status add_registration_code(const std::string& code) override;
  std::shared_ptr<app::HubDeviceCount> device_count() const override { return device_count_; }
  // Safe to call twice; the destructor calls it.
  void stop();

 private:
  friend core::Result<std::unique_ptr<Hosting>> start_hub(HubStart start);
  Hosting() = default;
  struct Finder;

  std::unique_ptr<exec::Runtime> runtime_;  // first: outlives the server and the state
  std::shared_ptr<server::Store> store_;
  std::shared_ptr<app::HubDeviceCount> device_count_;
  // The routes hold the service's state weakly, so a request that outlives the service is
  // refused rather than run against it: the running record is what keeps it.
  std::shared_ptr<server::ServiceState> service_;
  std::unique_ptr<net::HttpServer> till_server_;
  std::unique_ptr<net::HttpServer> phone_server_;
  std::unique_ptr<Finder> finder_;
  uint16_t till_port_ = 0;
  std::optional<uint16_t> https_port_;
  bool stopped_ = false;
};

}  // namespace vantolo::hub
