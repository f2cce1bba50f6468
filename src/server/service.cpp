// The sync service's routes: registration, pairing codes and their redemption, the device list,
// pushes and pulls, the join page and health, each answered through the store, with the format
// header on every reply. Handlers run on worker pools, never on the server's I/O threads.
#include "server/service.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "core/codes.hpp"
#include "core/hex.hpp"
#include "core/pin_hash.hpp"
#include "core/random.hpp"
#include "core/sync_records.hpp"
#include "core/text.hpp"
#include "server/rows.hpp"
#include "server/task_pool.hpp"

namespace vantolo::server {

namespace {

constexpr std::string_view FORMAT_HEADER = "x-vantolo-sync-format";
constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

const ApiFailure& unknown_device() {
  static const ApiFailure e{401, "unknown_device", "this device is not connected to the shop"};
  return e;
}

std::string format_text() { return std::to_string(core::SYNC_FORMAT); }

net::Response json_reply(int status, std::string body) {
  return net::Response::bytes(status, "application/json", std::move(body));
}

bool visible_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// The format gate: only a readable number below the service's format refuses.
bool older_format(std::optional<std::string_view> header) {
  if (!header || !visible_or_tab(*header)) return false;
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return false;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  return n < core::SYNC_FORMAT;
}

// ---- Request bodies ---------------------------------------------------------------------------

bool json_content_type(std::optional<std::string_view> header) {
  if (!header) return false;
  std::string_view v = header->substr(0, header->find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::string mime = core::ascii_lower(v);
  if (!mime.starts_with("application/")) return false;
  std::string_view sub = std::string_view(mime).substr(12);
  return sub == "json" || (sub.ends_with("+json") && sub.size() > 5);
}

// Decodes the route's record before anything else runs: 415, 400 or 422 in plain text.
template <typename R> std::expected<R, net::Response> read_body(const net::Request& req) {
  if (!json_content_type(req.first_header("content-type")))
    return std::unexpected(
        net::Response::text(415, "Expected request with `Content-Type: application/json`"));
  auto record = core::read_sync<R>(req.body);
  if (record) return std::move(*record);
  // The record reader does not tell bad JSON from JSON of the wrong shape; a plain parse does.
  if (!nlohmann::json::accept(req.body))
    return std::unexpected(
        net::Response::text(400, "Failed to parse the request body as JSON: " + record.error()));
  return std::unexpected(net::Response::text(
      422, "Failed to deserialize the JSON body into the target type: " + record.error()));
}

// ---- Owner PINs --------------------------------------------------------------------------------

// The seven tests of an owner row, in order; any failure is a wrong PIN.
bool owner_pin_matches(const std::optional<core::DataObject>& row, std::string_view shop_id,
                       std::string_view pin) {
  if (!row) return false;
  const core::DataObject& r = *row;
  auto role = core::json_text_field(r, "role");
  if (!role || *role != "owner") return false;
  auto active = r.find("active");
  if (active == r.end() || !active->second.is_number_integer() || active->second != 1) return false;
  auto shop = core::json_text_field(r, "shop_id");
  if (!shop || *shop != shop_id) return false;
  // The shared verifier refuses a hash that asks for more than its caps without hashing: the row
  // comes from a device, and a hash asking for gigabytes must not take the service down.
  auto hash = core::json_text_field(r, "pin_hash");
  return hash && core::verify_pin_hash(pin, *hash);
}

struct PinLockout {
  std::optional<int64_t> locked_until;
  uint32_t failures = 0;
};

}  // namespace

// ---- Shared state
// --------------------------------------------------------------------------------

struct ServiceState {
  ServiceState(std::shared_ptr<Store> s, const ServiceOptions& o)
      : store(std::move(s)), clock(o.clock), random(o.random), requests(o.request_threads),
        pins(o.pin_threads) {}

  std::shared_ptr<Store> store;
  std::function<int64_t()> clock;
  core::RandomSource random;
  TaskPool requests;
  TaskPool pins;

  std::mutex lockout_mu;
  std::map<std::string, PinLockout, std::less<>> lockouts;  // by shop id

  std::mutex shop_locks_mu;
  std::map<std::string, std::shared_ptr<AsyncLock>, std::less<>> shop_locks;

  // The shop's write lock, made free on first use and never dropped.
  std::shared_ptr<AsyncLock> shop_lock(std::string_view shop_id) {
    std::lock_guard lock(shop_locks_mu);
    auto it = shop_locks.find(shop_id);
    if (it == shop_locks.end())
      it = shop_locks.emplace(std::string(shop_id), std::make_shared<AsyncLock>()).first;
    return it->second;
  }
};

// ---- Helpers
// -------------------------------------------------------------------------------------

ApiFailure api_error(int status, std::string_view code, std::string_view message) {
  return ApiFailure{status, std::string(code), std::string(message)};
}

net::Response error_reply(const ApiFailure& e) {
  int status = e.status >= 100 && e.status <= 999 ? e.status : 500;
  return json_reply(status, core::write_sync(core::ApiError{e.code, e.message}));
}

net::Response store_error_reply(const StoreError& e) {
  std::string line = "store error: " + e.text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  net::Response r =
      error_reply(api_error(500, "internal", "the server could not save that; try again"));
  // The database could not be reached or was busy: the same request a little later may pass.
  if (e.kind == StoreErrorKind::Transient) r.with_header("retry-after", "5");
  return r;
}

std::string hash_token(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  return core::hex_encode(std::span<const uint8_t>(digest, len));
}

std::string make_code(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) out.push_back(CODE_ALPHABET[b & 31]);
  return out;
}

std::string normalize_pairing_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z')
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  }
  return out;
}

std::string new_device_token(const core::RandomSource& random) {
  std::array<uint8_t, 32> bytes{};
  random(bytes);
  return core::hex_encode(bytes);
}

std::string next_receipt_prefix(std::span<const std::string> taken) {
  return core::first_free_letters(taken);
}

int64_t service_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

namespace {

// "+" is a space, then "%XX" its byte (no hex digit is a "+" or a space, so the order is safe).
std::string form_decode(std::string_view s) {
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return core::decode_hex_escapes(spaced, "%");
}

}  // namespace

net::Response join_page(std::string_view host, std::string_view query) {
  std::optional<std::string> code;
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    if (key != "code") continue;
    if (code)
      return net::Response::text(400, "Failed to deserialize query string: duplicate field `code`");
    code = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }

  // The two filters are the page's only defence against markup: what they let through is inert.
  std::string address;
  if (visible_or_tab(host)) {
    for (char c : host) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
      if (keep) address.push_back(c);
    }
  }
  std::string shown_code = code ? normalize_pairing_code(*code) : std::string();

  const std::string gap(9, ' ');
  std::string page =
      "<!doctype html><meta charset=utf-8><meta name=viewport "
      "content=\"width=device-width,initial-scale=1\">" +
      gap +
      "<title>Join the shop</title><body style=\"font:18px "
      "system-ui;margin:24px;max-width:28em\">" +
      gap +
      "<h1>Join the shop</h1><p>Open Vantolo on this device, choose <b>Join your shop</b> and "
      "enter:</p>" +
      gap + "<p>Main computer<br><b>" + address + "</b></p>";
  if (!shown_code.empty()) page += "<p>Code<br><b>" + shown_code + "</b></p>";
  page += "<p>This device must stay on the shop's Wi-Fi to sync.</p>";
  return net::Response::bytes(200, "text/html; charset=utf-8", std::move(page));
}

std::expected<Device, ApiFailure> authenticate_device(Store& store, std::string_view token,
                                                      int64_t now) {
  auto found = store.device_by_token_hash(hash_token(token));
  if (!found) {
    (void)store_error_reply(found.error());
    return std::unexpected(api_error(500, "internal", "the server could not save that; try again"));
  }
  if (!*found) return std::unexpected(unknown_device());
  if ((*found)->revoked)
    return std::unexpected(
        api_error(401, "device_removed", "the owner removed this device from the shop"));
  // The last contact is shown to the minute: stamping it on every request would make every pull
  // a write. It moves once it is a minute old, or when the clock went back.
  const std::optional<int64_t> seen = (*found)->last_seen;
  const bool stale = !seen || now < *seen || now - *seen >= LAST_SEEN_STEP_SECONDS;
  if (!stale) return std::move(**found);
  if (auto t = store.touch_device((*found)->id, now); !t) {
    (void)store_error_reply(t.error());
    return std::unexpected(api_error(500, "internal", "the server could not save that; try again"));
  }
  return std::move(**found);
}

std::expected<Device, ApiFailure> device_from_request(Store& store, const net::Request& req,
                                                      int64_t now) {
  if (older_format(req.first_header(FORMAT_HEADER)))
    return std::unexpected(api_error(
        426, "update_needed",
        "This till has an older Vantolo than the main computer, and the way tills share records "
        "has changed: install the update on this till (it is offered after Close day), then it "
        "syncs again. Its sales are kept until then."));
  auto auth = req.first_header("authorization");
  if (!auth || auth->empty() || !visible_or_tab(*auth) || !auth->starts_with("Bearer "))
    return std::unexpected(unknown_device());
  return authenticate_device(store, auth->substr(7), now);
}

// ---- Handlers
// ------------------------------------------------------------------------------------

namespace {

using Respond = std::function<void(net::Response)>;
using StatePtr = std::shared_ptr<ServiceState>;

net::Response reply(const ApiFailure& e) { return error_reply(e); }

const ApiFailure& bad_pairing_code() {
  static const ApiFailure e{
      403, "bad_code", "that code is not valid, has been used, or is more than 10 minutes old"};
  return e;
}

void register_shop(const StatePtr& st, const net::Request& req, const Respond& respond) {
  auto body = read_body<core::RegisterRequest>(req);
  if (!body) return respond(std::move(body.error()));
  const core::RegisterRequest& r = *body;
  std::string code = normalize_pairing_code(r.registration_code);
  if (r.shop_id.empty() || r.device_id.empty())
    return respond(reply(api_error(400, "invalid", "missing shop or device")));
  std::string token = new_device_token(st->random);
  int64_t now = st->clock();
  Registration reg{code, r.shop_id, r.shop_name,
                   Device{r.device_id, r.shop_id, r.device_name, r.receipt_prefix,
                          hash_token(token), now, false},
                   now};
  auto done = st->store->register_shop(reg);
  if (!done) return respond(store_error_reply(done.error()));
  if (!*done)
    return respond(
        reply(api_error(403, "bad_code", "that registration code is not valid or has been used")));
  respond(json_reply(200, core::write_sync(core::RegisterResponse{token})));
}

// A repeated redeem after a lost reply: the device that spent the code gets a new token.
void redeem_again(const StatePtr& st, const core::RedeemRequest& r, const std::string& code,
                  int64_t now, const Respond& respond) {
  auto shop = st->store->repeated_redeem_shop(code, r.device_id, now);
  if (!shop) return respond(store_error_reply(shop.error()));
  if (!*shop) return respond(reply(bad_pairing_code()));
  st->shop_lock(**shop)->acquire(st->requests, [st, r, code, now, respond](AsyncLock::Held) {
    std::string token = new_device_token(st->random);
    auto device = st->store->renew_paired_device(code, r.device_id, hash_token(token), now);
    if (!device) return respond(store_error_reply(device.error()));
    if (!*device) return respond(reply(bad_pairing_code()));
    respond(json_reply(200, core::write_sync(core::RedeemResponse{token, (*device)->shop_id,
                                                                  (*device)->receipt_prefix})));
  });
}

void pairing_redeem(const StatePtr& st, const net::Request& req, const Respond& respond) {
  auto body = read_body<core::RedeemRequest>(req);
  if (!body) return respond(std::move(body.error()));
  core::RedeemRequest r = std::move(*body);
  std::string code = normalize_pairing_code(r.code);
  int64_t now = st->clock();
  auto shop = st->store->redeem_pairing_code(code, now);
  if (!shop) return respond(store_error_reply(shop.error()));
  if (!*shop) return redeem_again(st, r, code, now, respond);
  // From here the code is spent. The shop's lock keeps the cap, the id test, the letters and
  // the insert of two joining devices (and the shop's pushes) apart.
  std::string shop_id = **shop;
  st->shop_lock(shop_id)->acquire(st->requests, [st, r, code, shop_id, respond](AsyncLock::Held) {
    auto devices = st->store->list_shop_devices(shop_id);
    if (!devices) return respond(store_error_reply(devices.error()));
    size_t active = 0;
    std::vector<std::string> taken;
    for (const Device& d : *devices) {
      active += d.revoked ? 0 : 1;
      taken.push_back(d.receipt_prefix);
    }
    if (active >= MAX_DEVICES)
      return respond(reply(api_error(403, "too_many_devices",
                                     "a shop can have " + std::to_string(MAX_DEVICES) +
                                         " devices: remove one first")));
    for (const Device& d : *devices)
      if (d.id == r.device_id)
        return respond(reply(api_error(409, "invalid", "this device is already connected")));
    std::string token = new_device_token(st->random);
    int64_t joined = st->clock();
    Device device{r.device_id,       shop_id, r.device_name, next_receipt_prefix(taken),
                  hash_token(token), joined,  false};
    if (auto s = st->store->insert_paired_device(device, code, joined); !s) {
      // The id is already a device of another shop.
      if (s.error().kind == StoreErrorKind::Conflict)
        return respond(reply(api_error(409, "invalid", "this device is already connected")));
      return respond(store_error_reply(s.error()));
    }
    respond(json_reply(
        200, core::write_sync(core::RedeemResponse{token, shop_id, device.receipt_prefix})));
  });
}

void list_devices(const StatePtr& st, const net::Request& req, const Respond& respond) {
  auto device = device_from_request(*st->store, req, st->clock());
  if (!device) return respond(reply(device.error()));
  auto devices = st->store->list_shop_devices(device->shop_id);
  if (!devices) return respond(store_error_reply(devices.error()));
  core::DeviceList list;
  for (Device& d : *devices)
    list.push_back(core::DeviceInfo{std::move(d.id), std::move(d.name), std::move(d.receipt_prefix),
                                    d.last_seen, d.revoked});
  respond(json_reply(200, core::write_sync(list)));
}

ApiFailure pin_locked(int64_t locked_until, int64_t now) {
  int64_t minutes = (locked_until - now + 59) / 60;
  return api_error(429, "pin_locked",
                   "too many wrong PINs: try again in " + std::to_string(minutes) + " minute(s)");
}

void create_pairing_code(const StatePtr& st, const net::Request& req, const Respond& respond) {
  auto body = read_body<core::PairingCodeRequest>(req);
  if (!body) return respond(std::move(body.error()));
  int64_t now = st->clock();
  auto device = device_from_request(*st->store, req, now);
  if (!device) return respond(reply(device.error()));
  const std::string shop_id = device->shop_id;

  auto locked = [&]() -> std::optional<int64_t> {
    std::lock_guard lock(st->lockout_mu);
    auto it = st->lockouts.find(shop_id);
    if (it != st->lockouts.end() && it->second.locked_until && *it->second.locked_until > now)
      return it->second.locked_until;
    return std::nullopt;
  };
  if (auto until = locked()) return respond(reply(pin_locked(*until, now)));

  auto owner = st->store->get_synced_row(shop_id, "users", body->owner_user_id);
  if (!owner) return respond(store_error_reply(owner.error()));

  // Every try is counted before its slow check, so a burst of wrong PINs that all arrive before
  // the first check ends still meets the lock after the fifth.
  {
    std::lock_guard lock(st->lockout_mu);
    PinLockout& e = st->lockouts[shop_id];
    if (e.locked_until && *e.locked_until > now)
      return respond(reply(pin_locked(*e.locked_until, now)));
    e.failures += 1;
    if (e.failures >= PIN_TRIES) {
      e.failures = 0;
      e.locked_until = now + PIN_LOCK_SECONDS;
    } else {
      e.locked_until.reset();
    }
  }

  st->pins.post(
      [st, shop_id, now, owner = std::move(*owner), pin = std::move(body->pin), respond]() {
        if (!owner_pin_matches(owner, shop_id, pin))
          return respond(reply(api_error(403, "wrong_pin",
                                         "that is not an owner's PIN (or the owner's record hasn't "
                                         "reached the cloud yet: sync first)")));
        {
          std::lock_guard lock(st->lockout_mu);
          st->lockouts.erase(shop_id);
        }
        uint8_t bytes[8];
        st->random(bytes);
        core::PairingCodeResponse out{make_code(bytes), now + PAIRING_CODE_SECONDS};
        if (auto s = st->store->insert_pairing_code(out.code, shop_id, out.expires_at); !s)
          return respond(store_error_reply(s.error()));
        respond(json_reply(200, core::write_sync(out)));
      });
}

void sync_push(const StatePtr& st, const net::Request& req, const Respond& respond) {
  auto body = read_body<core::PushRequest>(req);
  if (!body) return respond(std::move(body.error()));
  auto device = device_from_request(*st->store, req, st->clock());
  if (!device) return respond(reply(device.error()));
  if (body->rows.size() > MAX_PUSH_ROWS)
    return respond(
        reply(api_error(413, "too_many_rows",
                        "send at most " + std::to_string(MAX_PUSH_ROWS) + " rows at a time")));
  auto push = std::make_shared<core::PushRequest>(std::move(*body));
  st->shop_lock(device->shop_id)
      ->acquire(st->requests, [st, push, device = std::move(*device), respond](AsyncLock::Held) {
        // The answer goes out only once the push is on disk.
        auto out = push_rows(*st->store, device, *push);
        if (!out) return respond(store_error_reply(out.error()));
        respond(json_reply(200, core::write_sync(*out)));
      });
}

void sync_pull(const StatePtr& st, const net::Request& req, const Respond& respond) {
  auto body = read_body<core::PullRequest>(req);
  if (!body) return respond(std::move(body.error()));
  auto device = device_from_request(*st->store, req, st->clock());
  if (!device) return respond(reply(device.error()));
  auto out = pull_rows(*st->store, *device, *body);
  if (!out) return respond(store_error_reply(out.error()));
  respond(json_reply(200, core::write_sync(*out)));
}

using Route = void (*)(const StatePtr&, const net::Request&, const Respond&);

// Every reply of a route carries the format header, set here once; the server's own refusals
// get it from its default headers.
net::Handler on_pool(const StatePtr& st, Route route) {
  return [weak = std::weak_ptr<ServiceState>(st), route](net::Request req, net::Responder done) {
    auto st = weak.lock();
    if (!st) return done(net::Response::text(503, "the server is stopping"));
    st->requests.post([st, route, req = std::move(req), done = std::move(done)]() {
      Respond respond = [done](net::Response r) {
        r.with_header(std::string(FORMAT_HEADER), format_text());
        done(std::move(r));
      };
      route(st, req, respond);
    });
  };
}

net::Router sync_router(const StatePtr& st) {
  net::Router router;
  auto now_reply = [](net::Response r) {
    r.with_header(std::string(FORMAT_HEADER), format_text());
    return r;
  };
  router.add(
      "GET", "/health",
      [now_reply](net::Request, net::Responder done) {
        done(now_reply(net::Response::text(200, "ok")));
      },
      SYNC_BODY_LIMIT);
  router.add(
      "GET", "/join",
      [now_reply](net::Request req, net::Responder done) {
        done(now_reply(join_page(req.first_header("host").value_or(""), req.query)));
      },
      SYNC_BODY_LIMIT);
  router.add("POST", "/v1/register", on_pool(st, register_shop), SYNC_BODY_LIMIT);
  router.add("POST", "/v1/pairing/code", on_pool(st, create_pairing_code), SYNC_BODY_LIMIT);
  router.add("POST", "/v1/pairing/redeem", on_pool(st, pairing_redeem), SYNC_BODY_LIMIT);
  router.add("GET", "/v1/devices", on_pool(st, list_devices), SYNC_BODY_LIMIT);
  router.add("POST", "/sync/push", on_pool(st, sync_push), SYNC_BODY_LIMIT);
  router.add("POST", "/sync/pull", on_pool(st, sync_pull), SYNC_BODY_LIMIT);
  return router;
}

}  // namespace

// ---- The running service
// -------------------------------------------------------------------------

core::Result<std::unique_ptr<SyncService>> SyncService::start(std::shared_ptr<Store> store,
                                                              ServiceOptions options) {
  if (!options.random)
    return core::fail(core::AppError::invalid("the service needs a random source"));
  std::unique_ptr<SyncService> s(new SyncService());
  s->state_ = std::make_shared<ServiceState>(std::move(store), options);
  net::ServerOptions server;
  server.address = options.address;
  server.port = options.port;
  server.threads = 2;
  server.stop_timeout = options.stop_timeout;
  server.default_headers.emplace_back(std::string(FORMAT_HEADER), format_text());
  s->server_ = std::make_unique<net::HttpServer>(sync_router(s->state_), server);
  if (auto port = s->server_->start(); !port) return core::fail(port.error());
  return s;
}

SyncService::~SyncService() { stop(); }

uint16_t SyncService::port() const { return server_->port(); }

void SyncService::stop() {
  if (!server_) return;
  server_->stop();
  state_->requests.stop();
  state_->pins.stop();
}

}  // namespace vantolo::server
