// The sync service's routes: registration, pairing codes and their redemption, the device list,
// pushes and pulls, the join page and health, each answered through the store, with the format
// header on every reply. Handlers run on worker pools, never on the server's I/O threads.
#include "server/service.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <any>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "core/codes.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/pin_hash.hpp"
#include "core/random.hpp"
#include "core/sync_records.hpp"
#include "core/text.hpp"
#include "server/rows.hpp"

namespace vantolo::server {

namespace {

constexpr std::string_view FORMAT_HEADER = "x-vantolo-sync-format";
constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Every refusal and failure the service's handlers answer: one row per kind, its status, code
// and text ("{}" takes the number the caller gives).
enum class Refusal {
  UpdateNeeded,
  UnknownDevice,
  DeviceRemoved,
  Internal,
  WrongPin,
  PinLocked,
  TooManyRows,
  BadPairingCode,
  TooManyDevices,
  AlreadyConnected,
  MissingShopOrDevice,
  BadRegistrationCode,
  Stopping,
};

struct RefusalRow {
  Refusal kind;
  int status;
  std::string_view code;
  std::string_view text;
};

constexpr RefusalRow REFUSALS[] = {
    {Refusal::UpdateNeeded, 426, "update_needed",
     "This till has an older Vantolo than the main computer, and the way tills share records "
     "has changed: install the update on this till (it is offered after Close day), then it "
     "syncs again. Its sales are kept until then."},
    {Refusal::UnknownDevice, 401, "unknown_device", "this device is not connected to the shop"},
    {Refusal::DeviceRemoved, 401, "device_removed", "the owner removed this device from the shop"},
    {Refusal::Internal, 500, "internal", "the server could not save that; try again"},
    {Refusal::WrongPin, 403, "wrong_pin",
     "that is not an owner's PIN (or the owner's record hasn't reached the cloud yet: sync "
     "first)"},
    {Refusal::PinLocked, 429, "pin_locked", "too many wrong PINs: try again in {} minute(s)"},
    {Refusal::TooManyRows, 413, "too_many_rows", "send at most {} rows at a time"},
    {Refusal::BadPairingCode, 403, "bad_code",
     "that code is not valid, has been used, or is more than 10 minutes old"},
    {Refusal::TooManyDevices, 403, "too_many_devices",
     "a shop can have {} devices: remove one first"},
    {Refusal::AlreadyConnected, 409, "invalid", "this device is already connected"},
    {Refusal::MissingShopOrDevice, 400, "invalid", "missing shop or device"},
    {Refusal::BadRegistrationCode, 403, "bad_code",
     "that registration code is not valid or has been used"},
    {Refusal::Stopping, 503, "internal", "the server is stopping"},
};

ApiFailure refusal(Refusal kind, int64_t number = 0) {
  for (const RefusalRow& row : REFUSALS) {
    if (row.kind != kind) continue;
    std::string text(row.text);
    if (auto at = text.find("{}"); at != std::string::npos)
      text.replace(at, 2, std::to_string(number));
    return ApiFailure{row.status, std::string(row.code), std::move(text)};
  }
  return ApiFailure{500, "internal", "the server could not save that; try again"};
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

// A route's record, or the HTTP layer's plain-text refusal: 400 for a body that is not JSON,
// 422 for JSON that is not the record. (415 for a request that is not JSON at all comes from
// the route binder first.)
template <typename R>
std::expected<std::any, net::Response> decode_record(const net::Request& req) {
  auto record = core::read_sync<R>(req.body);
  if (record) return std::any(std::move(*record));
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
  int64_t last_try = 0;
};

// A tally is kept while a lock-out is in force, or for a lock-out's length after its shop's
// last try; then it is forgotten, so the map holds only the shops that tried lately.
bool lockout_idle(const PinLockout& e, int64_t now) {
  if (e.locked_until && *e.locked_until > now) return false;
  return e.last_try + PIN_LOCK_SECONDS <= now;
}

// How often, in the service's seconds, the idle tallies are swept out at the latest.
constexpr int64_t LOCKOUT_SWEEP_SECONDS = 60;

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A shop's lock: its pushes and redeems run one at a time on this strand, waiting in its queue
// rather than on a thread. `users` counts the work posted and not yet finished.
struct ShopLane {
  Strand strand;
  std::size_t users = 0;
};

}  // namespace

// ---- Shared state
// --------------------------------------------------------------------------------

struct ServiceState {
  ServiceState(std::shared_ptr<Store> s, const ServiceOptions& o, exec::Runtime& runtime)
      : store(std::move(s)), main_computer_device(o.main_computer_device), clock(o.clock),
        random(o.random), requests(runtime.executor()),
        pins(runtime.blocking_pool("pin-checks", static_cast<unsigned>(o.pin_threads))) {}

  std::shared_ptr<Store> store;
  std::optional<std::string> main_computer_device;
  std::function<int64_t()> clock;
  core::RandomSource random;
  boost::asio::io_context::executor_type requests;
  exec::BlockingPool& pins;  // the runtime's, which outlives every task holding this state

  // The server module's locks are leaves: lockout_mu and shop_locks_mu here, the stores' own
  // (the SQLite store's, the PostgreSQL pool's) are each taken with no other of them held, and
  // no store is called under lockout_mu or shop_locks_mu. The PostgreSQL store's readiness lock
  // is taken holding a connection from the pool, never the pool's lock.
  std::mutex lockout_mu;
  std::map<std::string, PinLockout, std::less<>> lockouts;  // by shop id
  int64_t next_lockout_sweep = 0;                           // guarded by lockout_mu
  std::size_t lockout_sweep_size = 64;                      // guarded by lockout_mu

  std::mutex shop_locks_mu;
  // Only shops with work under way or waiting: an entry goes with its shop's last work.
  std::map<std::string, ShopLane, std::less<>> shop_locks;

  // The shop's tally, made on first use; idle tallies of every shop are swept out now and then
  // (at least once a sweep interval, and whenever the map has doubled since the last sweep).
  PinLockout& lockout_locked(const std::string& shop_id, int64_t now) {
    if (now >= next_lockout_sweep || lockouts.size() >= lockout_sweep_size) {
      std::erase_if(lockouts, [now](const auto& entry) { return lockout_idle(entry.second, now); });
      next_lockout_sweep = now + LOCKOUT_SWEEP_SECONDS;
      lockout_sweep_size = std::max<std::size_t>(64, lockouts.size() * 2);
    }
    return lockouts[shop_id];
  }
};

namespace {

// Runs `work` on the request pool with the shop's lock held.
void with_shop_lock(const std::shared_ptr<ServiceState>& st, const std::string& shop_id,
                    std::function<void()> work) {
  Strand strand = [&] {
    std::lock_guard lock(st->shop_locks_mu);
    auto it = st->shop_locks.find(shop_id);
    if (it == st->shop_locks.end())
      it = st->shop_locks.emplace(shop_id, ShopLane{boost::asio::make_strand(st->requests)}).first;
    ++it->second.users;
    return it->second.strand;
  }();
  // Counted down when the work is done, or dropped unrun at shutdown; the last one out takes
  // the shop's entry with it. The next work of the shop then makes a fresh strand: nothing of
  // the old one is left to overlap it.
  auto done = std::shared_ptr<void>(nullptr, [st, shop_id](void*) {
    std::lock_guard lock(st->shop_locks_mu);
    auto it = st->shop_locks.find(shop_id);
    if (it != st->shop_locks.end() && --it->second.users == 0) st->shop_locks.erase(it);
  });
  boost::asio::post(strand, [work = std::move(work), done = std::move(done)] { work(); });
}

}  // namespace

// ---- Helpers
// -------------------------------------------------------------------------------------

ApiFailure api_error(int status, std::string_view code, std::string_view message) {
  return ApiFailure{status, std::string(code), std::string(message)};
}

net::Response error_reply(const ApiFailure& e) {
  int status = e.status >= 100 && e.status <= 999 ? e.status : 500;
  net::Response r = json_reply(status, core::write_sync(core::ApiError{e.code, e.text}));
  for (const auto& [name, value] : e.headers) r.with_header(name, value);
  return r;
}

namespace {
ApiFailure store_failure(const StoreError& e) {
  core::log_for("vantolo_server").error("store error: {}", e.text);
  ApiFailure f = refusal(Refusal::Internal);
  // The database could not be reached or was busy: the same request a little later may pass.
  if (e.kind == StoreErrorKind::Transient) f.headers.emplace_back("retry-after", "5");
  return f;
}
}  // namespace

net::Response store_error_reply(const StoreError& e) { return error_reply(store_failure(e)); }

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

net::Response join_page(std::string_view host, std::string_view query) {
  std::optional<std::string> code;
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = net::form_decode(pair.substr(0, eq));
    if (key != "code") continue;
    if (code)
      return net::Response::text(400, "Failed to deserialize query string: duplicate field `code`");
    code = eq == std::string_view::npos ? std::string() : net::form_decode(pair.substr(eq + 1));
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
    return std::unexpected(store_failure(found.error()));
  }
  if (!*found) return std::unexpected(refusal(Refusal::UnknownDevice));
  if ((*found)->revoked) return std::unexpected(refusal(Refusal::DeviceRemoved));
  // The last contact is shown to the minute: stamping it on every request would make every pull
  // a write. It moves once it is a minute old, or when the clock went back.
  // The device answered is the caller as of this request: seen now, whatever the store keeps.
  Device device = std::move(**found);
  const std::optional<int64_t> seen = device.last_seen;
  const bool stale = !seen || now < *seen || now - *seen >= LAST_SEEN_STEP_SECONDS;
  if (stale) {
    if (auto t = store.touch_device(device.id, now); !t) {
      return std::unexpected(store_failure(t.error()));
    }
  }
  device.last_seen = now;
  return device;
}

std::expected<Device, ApiFailure> device_from_request(Store& store, const net::Request& req,
                                                      int64_t now) {
  if (older_format(req.first_header(FORMAT_HEADER)))
    return std::unexpected(refusal(Refusal::UpdateNeeded));
  auto token = net::bearer_token(req);
  if (!token) return std::unexpected(refusal(Refusal::UnknownDevice));
  return authenticate_device(store, *token, now);
}

// ---- Handlers
// ------------------------------------------------------------------------------------

namespace {

using Respond = net::Reply;
using SyncCall = net::Call<Device>;
using StatePtr = std::shared_ptr<ServiceState>;

std::unexpected<ApiFailure> reply(ApiFailure e) { return std::unexpected(std::move(e)); }

void register_shop(const StatePtr& st, SyncCall& call, const Respond& respond) {
  auto body = &call.record<core::RegisterRequest>();
  const core::RegisterRequest& r = *body;
  std::string code = normalize_pairing_code(r.registration_code);
  if (r.shop_id.empty() || r.device_id.empty())
    return respond(reply(refusal(Refusal::MissingShopOrDevice)));
  std::string token = new_device_token(st->random);
  int64_t now = st->clock();
  Registration reg{code, r.shop_id, r.shop_name,
                   Device{r.device_id, r.shop_id, r.device_name, r.receipt_prefix,
                          hash_token(token), now, false},
                   now};
  auto done = st->store->register_shop(reg);
  if (!done) return respond(reply(store_failure(done.error())));
  if (!*done) return respond(reply(refusal(Refusal::BadRegistrationCode)));
  respond(json_reply(200, core::write_sync(core::RegisterResponse{token})));
}

// A repeated redeem after a lost reply: the device that spent the code gets a new token.
void redeem_again(const StatePtr& st, const core::RedeemRequest& r, const std::string& code,
                  int64_t now, const Respond& respond) {
  auto shop = st->store->repeated_redeem_shop(code, r.device_id, now);
  if (!shop) return respond(reply(store_failure(shop.error())));
  if (!*shop) return respond(reply(refusal(Refusal::BadPairingCode)));
  with_shop_lock(st, **shop, [st, r, code, now, respond] {
    std::string token = new_device_token(st->random);
    auto device = st->store->renew_paired_device(code, r.device_id, hash_token(token), now);
    if (!device) return respond(reply(store_failure(device.error())));
    if (!*device) return respond(reply(refusal(Refusal::BadPairingCode)));
    respond(json_reply(200, core::write_sync(core::RedeemResponse{token, (*device)->shop_id,
                                                                  (*device)->receipt_prefix})));
  });
}

void pairing_redeem(const StatePtr& st, SyncCall& call, const Respond& respond) {
  auto body = &call.record<core::RedeemRequest>();
  core::RedeemRequest r = std::move(*body);
  std::string code = normalize_pairing_code(r.code);
  int64_t now = st->clock();
  auto shop = st->store->redeem_pairing_code(code, now);
  if (!shop) return respond(reply(store_failure(shop.error())));
  if (!*shop) return redeem_again(st, r, code, now, respond);
  // From here the code is spent. The shop's lock keeps the cap, the id test, the letters and
  // the insert of two joining devices (and the shop's pushes) apart.
  std::string shop_id = **shop;
  with_shop_lock(st, shop_id, [st, r, code, shop_id, respond] {
    auto devices = st->store->list_shop_devices(shop_id);
    if (!devices) return respond(reply(store_failure(devices.error())));
    // Letters held by a live devices row that a till pushed are taken too: a till linked anew
    // may bring the row of a device this service never registered, and the same letters twice
    // would stop every till's sync on the shop's unique letters.
    auto held = st->store->live_device_row_letters(shop_id);
    if (!held) return respond(reply(store_failure(held.error())));
    size_t active = 0;
    std::vector<std::string> taken = std::move(*held);
    for (const Device& d : *devices) {
      active += d.revoked ? 0 : 1;
      taken.push_back(d.receipt_prefix);
    }
    if (active >= MAX_DEVICES) return respond(reply(refusal(Refusal::TooManyDevices, MAX_DEVICES)));
    for (const Device& d : *devices)
      if (d.id == r.device_id) return respond(reply(refusal(Refusal::AlreadyConnected)));
    std::string token = new_device_token(st->random);
    int64_t joined = st->clock();
    Device device{r.device_id,       shop_id, r.device_name, next_receipt_prefix(taken),
                  hash_token(token), joined,  false};
    if (auto s = st->store->insert_paired_device(device, code, joined); !s) {
      // The id is already a device of another shop.
      if (s.error().kind == StoreErrorKind::Conflict)
        return respond(reply(refusal(Refusal::AlreadyConnected)));
      return respond(reply(store_failure(s.error())));
    }
    respond(json_reply(
        200, core::write_sync(core::RedeemResponse{token, shop_id, device.receipt_prefix})));
  });
}

void list_devices(const StatePtr& st, SyncCall& call, const Respond& respond) {
  const Device* device = &*call.principal;
  auto devices = st->store->list_shop_devices(device->shop_id);
  if (!devices) return respond(reply(store_failure(devices.error())));
  core::DeviceList list;
  for (Device& d : *devices) {
    // The caller's own contact is this request, though the store keeps it only to the minute.
    const std::optional<int64_t> seen = d.id == device->id ? device->last_seen : d.last_seen;
    list.push_back(core::DeviceInfo{std::move(d.id), std::move(d.name), std::move(d.receipt_prefix),
                                    seen, d.revoked});
  }
  respond(json_reply(200, core::write_sync(list)));
}

ApiFailure pin_locked(int64_t locked_until, int64_t now) {
  int64_t minutes = (locked_until - now + 59) / 60;
  return refusal(Refusal::PinLocked, minutes);
}

void create_pairing_code(const StatePtr& st, SyncCall& call, const Respond& respond) {
  auto body = &call.record<core::PairingCodeRequest>();
  int64_t now = st->clock();
  const std::string shop_id = call.principal->shop_id;

  auto locked = [&]() -> std::optional<int64_t> {
    std::lock_guard lock(st->lockout_mu);
    auto it = st->lockouts.find(shop_id);
    if (it != st->lockouts.end() && it->second.locked_until && *it->second.locked_until > now)
      return it->second.locked_until;
    return std::nullopt;
  };
  if (auto until = locked()) return respond(reply(pin_locked(*until, now)));

  auto owner = st->store->get_synced_row(shop_id, "users", body->owner_user_id);
  if (!owner) return respond(reply(store_failure(owner.error())));

  // Every try is counted before its slow check, so a burst of wrong PINs that all arrive before
  // the first check ends still meets the lock after the fifth.
  {
    std::lock_guard lock(st->lockout_mu);
    PinLockout& e = st->lockout_locked(shop_id, now);
    if (e.locked_until && *e.locked_until > now)
      return respond(reply(pin_locked(*e.locked_until, now)));
    e.last_try = now;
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
          return respond(reply(refusal(Refusal::WrongPin)));
        {
          std::lock_guard lock(st->lockout_mu);
          st->lockouts.erase(shop_id);
        }
        uint8_t bytes[8];
        st->random(bytes);
        core::PairingCodeResponse out{make_code(bytes), now + PAIRING_CODE_SECONDS};
        if (auto s = st->store->insert_pairing_code(out.code, shop_id, out.expires_at); !s)
          return respond(reply(store_failure(s.error())));
        respond(json_reply(200, core::write_sync(out)));
      });
}

void sync_push(const StatePtr& st, SyncCall& call, const Respond& respond) {
  auto body = &call.record<core::PushRequest>();
  Device* device = &*call.principal;
  if (body->rows.size() > MAX_PUSH_ROWS)
    return respond(reply(refusal(Refusal::TooManyRows, static_cast<int64_t>(MAX_PUSH_ROWS))));
  auto push = std::make_shared<core::PushRequest>(std::move(*body));
  const std::string shop_id = device->shop_id;
  with_shop_lock(st, shop_id, [st, push, device = std::move(*device), respond] {
    // The answer goes out only once the push is on disk.
    auto out = push_rows(*st->store, device, *push, st->main_computer_device.value_or(""));
    if (!out) return respond(reply(store_failure(out.error())));
    respond(json_reply(200, core::write_sync(*out)));
  });
}

void sync_pull(const StatePtr& st, SyncCall& call, const Respond& respond) {
  auto body = &call.record<core::PullRequest>();
  const Device* device = &*call.principal;
  auto out = pull_rows(*st->store, *device, *body);
  if (!out) return respond(reply(store_failure(out.error())));
  respond(json_reply(200, core::write_sync(*out)));
}

using Handler = void (*)(const StatePtr&, SyncCall&, const Respond&);

// A handler of the service's state; a request that arrives as the service goes is refused.
std::function<void(SyncCall, net::Reply)> on_state(const StatePtr& st, Handler handler) {
  return [weak = std::weak_ptr<ServiceState>(st), handler](SyncCall call, net::Reply reply) {
    auto st = weak.lock();
    if (!st) return reply(net::Response::text(503, "the server is stopping"));
    handler(st, call, reply);
  };
}

template <typename R>
net::Route<Device> json_route(std::string path, net::Auth auth, std::size_t limit,
                              const StatePtr& st, Handler handler) {
  return {
      "POST",           std::move(path),      auth, net::BodyType::Json, limit, net::RunOn::Pool,
      decode_record<R>, on_state(st, handler)};
}

net::Router sync_router(const StatePtr& st) {
  using net::Auth;
  using net::BodyType;
  using net::RunOn;
  std::weak_ptr<ServiceState> weak = st;
  net::RouteSet<Device> set;
  set.authenticate = [weak](const net::Request& req) -> std::expected<Device, ApiFailure> {
    auto st = weak.lock();
    if (!st) return std::unexpected(refusal(Refusal::Stopping));
    return device_from_request(*st->store, req, st->clock());
  };
  set.write_failure = error_reply;
  // Every reply of these routes carries the format header: the group's headers (see
  // add_sync_routes) stamp the handlers' answers and the server's own refusals alike.
  set.pool = [weak](std::function<void()> work) {
    if (auto st = weak.lock()) boost::asio::post(st->requests, std::move(work));
  };
  set.internal = refusal(Refusal::Internal);

  std::vector<net::Route<Device>> routes;
  routes.push_back({"GET",
                    "/health",
                    Auth::None,
                    BodyType::None,
                    NO_BODY_LIMIT,
                    RunOn::Io,
                    {},
                    [](SyncCall, net::Reply reply) { reply(net::Response::text(200, "ok")); }});
  routes.push_back(
      {"GET",
       "/join",
       Auth::None,
       BodyType::None,
       NO_BODY_LIMIT,
       RunOn::Io,
       {},
       [](SyncCall call, net::Reply reply) {
         reply(join_page(call.request.first_header("host").value_or(""), call.request.query));
       }});
  routes.push_back(json_route<core::RegisterRequest>("/v1/register", Auth::None, SMALL_BODY_LIMIT,
                                                     st, register_shop));
  routes.push_back(json_route<core::PairingCodeRequest>("/v1/pairing/code", Auth::Bearer,
                                                        SMALL_BODY_LIMIT, st, create_pairing_code));
  routes.push_back(json_route<core::RedeemRequest>("/v1/pairing/redeem", Auth::None,
                                                   SMALL_BODY_LIMIT, st, pairing_redeem));
  routes.push_back({"GET",
                    "/v1/devices",
                    Auth::Bearer,
                    BodyType::None,
                    NO_BODY_LIMIT,
                    RunOn::Pool,
                    {},
                    on_state(st, list_devices)});
  routes.push_back(
      json_route<core::PushRequest>("/sync/push", Auth::Bearer, SYNC_BODY_LIMIT, st, sync_push));
  routes.push_back(
      json_route<core::PullRequest>("/sync/pull", Auth::Bearer, SMALL_BODY_LIMIT, st, sync_pull));
  return net::bind_routes(std::move(set), std::move(routes));
}

}  // namespace

core::Result<std::shared_ptr<ServiceState>> make_service_state(std::shared_ptr<Store> store,
                                                               const ServiceOptions& options,
                                                               exec::Runtime& runtime) {
  if (!options.random)
    return core::fail(core::AppError::invalid("the service needs a random source"));
  return std::make_shared<ServiceState>(std::move(store), options, runtime);
}

void add_sync_routes(net::Router& table, const std::shared_ptr<ServiceState>& state) {
  table.merge(sync_router(state), {{std::string(FORMAT_HEADER), format_text()}}, SYNC_BODY_LIMIT);
}

// ---- The running service
// -------------------------------------------------------------------------

core::Result<std::unique_ptr<SyncService>> SyncService::start(std::shared_ptr<Store> store,
                                                              ServiceOptions options) {
  if (!options.random)
    return core::fail(core::AppError::invalid("the service needs a random source"));
  std::unique_ptr<SyncService> s(new SyncService());
  exec::Runtime* runtime = options.runtime;
  if (!runtime) {
    s->own_runtime_ = std::make_unique<exec::Runtime>(exec::RuntimeOptions{
        .task_threads = static_cast<unsigned>(std::max<std::size_t>(1, options.request_threads)),
        .io_threads = 2});
    runtime = s->own_runtime_.get();
  }
  s->state_ = VANTOLO_TRY(make_service_state(std::move(store), options, *runtime));
  net::ServerOptions server;
  server.address = options.address;
  server.port = options.port;
  server.stop_timeout = options.stop_timeout;
  // A head has 15 s to arrive whole (a connection waiting for its next request as long); a body
  // then has 10 s of grace and must keep up 8 KiB/s on average (the server's defaults), so a
  // till on a slow line still sends its largest push in about an hour.
  server.idle_timeout = std::chrono::seconds(15);
  net::Router table;
  add_sync_routes(table, s->state_);
  // Standing alone, the service answers every path, so a stray one is stamped with the format too.
  table.fallback([](net::Request, net::Responder reply) {
    reply(net::Response::text(404, "not found")
              .with_header(std::string(FORMAT_HEADER), format_text()));
  });
  s->server_ = std::make_unique<net::HttpServer>(std::move(table), server, *runtime);
  VANTOLO_TRY(s->server_->start());
  return s;
}

SyncService::~SyncService() { stop(); }

uint16_t SyncService::port() const { return server_->port(); }

void SyncService::stop() {
  if (!server_) return;
  server_->stop();
  if (own_runtime_) own_runtime_->shutdown();
}

SyncService::Held SyncService::held() const {
  Held h;
  {
    std::lock_guard lock(state_->shop_locks_mu);
    h.shop_locks = state_->shop_locks.size();
  }
  std::lock_guard lock(state_->lockout_mu);
  h.lockouts = state_->lockouts.size();
  return h;
}

}  // namespace vantolo::server
