// The sync service: its routes over a Store, device authentication, the error replies, and the
// one call that serves them on an address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/random.hpp"
#include "exec/runtime.hpp"
#include "net/http_server.hpp"
#include "net/routes.hpp"
#include "server/store.hpp"

namespace vantolo::server {

// The body limit of a push: 500 rows with photos are about 30 MB.
inline constexpr std::size_t SYNC_BODY_LIMIT = 32 * 1024 * 1024;
// The other routes' records are a few hundred bytes; a body past these is refused (413) before
// more of it is read, so a flood of them holds no memory worth having.
inline constexpr std::size_t SMALL_BODY_LIMIT = 64 * 1024;
inline constexpr std::size_t NO_BODY_LIMIT = 4 * 1024;
inline constexpr std::size_t MAX_DEVICES = 3;
inline constexpr int64_t PAIRING_CODE_SECONDS = 600;
inline constexpr uint32_t PIN_TRIES = 5;
inline constexpr int64_t PIN_LOCK_SECONDS = 300;
// A device's last contact is stamped again once the stored stamp is this old.
inline constexpr int64_t LAST_SEEN_STEP_SECONDS = 60;

// A refusal or failure of a handler: its status, and the code and message of its body.
using ApiFailure = net::Failure;

ApiFailure api_error(int status, std::string_view code, std::string_view message);
// The status (500 when not a three-digit code) and the body {"code","message"} as JSON.
net::Response error_reply(const ApiFailure& e);
// Logs "store error: " and the text, then answers 500 "internal".
net::Response store_error_reply(const StoreError& e);

// SHA-256 of the token's bytes as 64 lower-case hexadecimal characters.
std::string hash_token(std::string_view token);
// One character of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" per byte, indexed by its low five bits.
std::string make_code(std::span<const uint8_t> bytes);
// The ASCII letters and digits of a typed code, the letters upper-cased.
std::string normalize_pairing_code(std::string_view typed);
// 32 bytes of `random` as 64 lower-case hexadecimal characters.
std::string new_device_token(const core::RandomSource& random);
// The first receipt letters ("A", "B", …, "Z", "AA", …) that no text of `taken` equals.
std::string next_receipt_prefix(std::span<const std::string> taken);
// The join page for a "host" header value and a raw query string; 400 for a query that does not
// read (a repeated "code").
net::Response join_page(std::string_view host, std::string_view query);

// Whole Unix seconds; 0 before 1970.
int64_t service_now();

struct ServiceOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  // The program's executor: the service's I/O runs on its I/O threads and its handlers on its
  // task pool. Without one the service runs a runtime of its own with `request_threads` task
  // workers and two I/O threads.
  exec::Runtime* runtime = nullptr;
  std::size_t request_threads = 8;
  // Owner-PIN checks run on a bounded pool of their own, so slow password hashes never hold up
  // the other routes, and a flood of them takes no more than these threads.
  std::size_t pin_threads = 4;
  std::chrono::milliseconds stop_timeout{10'000};
  std::function<int64_t()> clock = service_now;
  // Tokens and pairing codes come from here; the program hands in the system's source. The
  // service refuses to start without one.
  core::RandomSource random;
  // The device of the main computer that runs this service, which no other device may remove;
  // the cloud service has none.
  std::optional<std::string> main_computer_device;
};

struct ServiceState;

// The state the service's routes share, its requests and PIN checks run on `runtime`'s pools
// (which must outlive every route that holds it). Invalid without a random source.
core::Result<std::shared_ptr<ServiceState>> make_service_state(std::shared_ptr<Store> store,
                                                               const ServiceOptions& options,
                                                               exec::Runtime& runtime);

// The service's eight routes as a group of `table`: their body limits capped at
// SYNC_BODY_LIMIT, and the format header on every answer given on their paths, the server's own
// refusals there included; no other route of the table gets either.
void add_sync_routes(net::Router& table, const std::shared_ptr<ServiceState>& state);

// A running service. Dropping it stops it.
class SyncService {
 public:
  // Serves the routes on `options.address`; answers the running service or the bind failure.
  static core::Result<std::unique_ptr<SyncService>> start(std::shared_ptr<Store> store,
                                                          ServiceOptions options);
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  uint16_t port() const;
  // Stops taking requests and answers those in flight (up to the stop bound); a runtime of the
  // service's own then ends its threads.
  void stop();

  // What the service's per-shop maps hold now: shops with a push or a redeem under way or
  // waiting, and shops with a wrong-PIN tally or lock-out not yet forgotten.
  struct Held {
    std::size_t shop_locks = 0;
    std::size_t lockouts = 0;
  };
  Held held() const;

 private:
  SyncService() = default;
  std::unique_ptr<exec::Runtime> own_runtime_;  // first: it outlives the server and the state
  std::shared_ptr<ServiceState> state_;
  std::unique_ptr<net::HttpServer> server_;
};

// The gate of every authenticated route: the format number, the bearer token, the device (its
// last contact stamped when the stamp is a minute old). Also what other routes call to authenticate
// a till. The device answered carries this request's time as its last contact.
std::expected<Device, ApiFailure> device_from_request(Store& store, const net::Request& req,
                                                      int64_t now);
std::expected<Device, ApiFailure> authenticate_device(Store& store, std::string_view token,
                                                      int64_t now);

}  // namespace vantolo::server
