// Identity file, address rule, base64url, Ed25519 signing and the JSON post.
#include "agent/identity.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "core/events.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace vantolo::agent {

namespace fs = std::filesystem;
using core::AppError;
using core::Result;
using core::Status;
using ojson = nlohmann::ordered_json;

namespace {

// Far longer than any identity file: one this long is damaged.
constexpr size_t IDENTITY_FILE_LIMIT = size_t{1} << 20;

// The static is set once, even with several threads arriving together. sodium_init answers 0 the
// first time and 1 when the library was already set up, so both count as ready.
void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();  // no cryptography at all: nothing here may go on
}

// An absent value is written as null, so its key still appears in the file; reading treats null
// and a missing key alike.
template <typename T> ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Sets ok to false for a value of the wrong type and never sets it back to true, so one flag can
// gather the result of several calls. An empty answer alone doesn't tell absent from wrong.
std::optional<std::string> opt_text(const ojson& obj, const char* key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// 16 random bytes as a version-4 UUID.
std::string new_install_id() {
  std::array<uint8_t, 16> b{};
  platform::fill_random(b);
  // The high half of byte 6 becomes the version, 4 (0xab turns into 0x4b), and the top two bits of
  // byte 8 become the variant, binary 10 (0xff turns into 0xbf).
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping, 36 characters in all, which fits the
    // length parse_identity accepts.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0f];
  }
  return out;
}

// Knows the URL alphabet only: '+', '/' and the padding '=' give -1, so padded text doesn't
// decode.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// Sent at warning level, which the report layer passes over, so the agent's own warnings don't
// come back as error reports.
void agent_warning(std::string text) {
  core::LogEvent e;
  e.level = spdlog::level::warn;
  e.target = "orrinde_agent::agent";
  e.fields.emplace_back("message", std::move(text));
  core::emit_event(e);
}

// Three bytes become four characters; one or two left over become two or three, with no padding.
// The single byte 0xff is shifted to 0xff0000, whose top two groups of six bits are 63 and 48:
// "_w".
std::string base64url_encode(std::span<const uint8_t> bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// Accepts one spelling for each byte string. "_w" gathers 12 bits, gives 0xff and leaves four zero
// bits; "_x" leaves 0001 and is refused. A length of 4n+1 is refused at once, as its last
// character holds six bits, too few for a byte. Empty text decodes to no bytes, which is not a
// failure.
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // Bits already given out are not cleared: they move up and fall off the top, and the cast
    // below keeps only the eight wanted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits of the last character must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

SigningKey::~SigningKey() { sodium_memzero(sk_.data(), sk_.size()); }
// Moving an array copies it, so the source is wiped by hand; otherwise the secret would stay
// behind in the moved-from key.
SigningKey::SigningKey(SigningKey&& other) noexcept : sk_(other.sk_) {
  sodium_memzero(other.sk_.data(), other.sk_.size());
}
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  sk_ = other.sk_;
  sodium_memzero(other.sk_.data(), other.sk_.size());
  return *this;
}
std::array<uint8_t, 32> SigningKey::public_key() const {
  std::array<uint8_t, 32> pk{};
  // libsodium's 64-byte secret key is the 32-byte seed followed by the 32-byte public key.
  std::memcpy(pk.data(), sk_.data() + 32, 32);
  return pk;
}

// The text is the 32-byte seed in base64url, 43 characters, not libsodium's 64-byte key, which is
// derived from it here. The decoded seed is wiped on the refusing path as well as on the good one.
std::optional<SigningKey> load_signing_key(std::string_view secret_key) {
  ensure_sodium();
  auto seed = base64url_decode(secret_key);
  if (!seed || seed->size() != crypto_sign_SEEDBYTES) {
    if (seed) sodium_memzero(seed->data(), seed->size());
    return std::nullopt;
  }
  SigningKey key;
  std::array<uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), key.sk_.data(), seed->data());
  sodium_memzero(seed->data(), seed->size());
  return key;
}

// The signature covers the exact bytes of body, so the same text must be sent: dumping the JSON
// again with other spacing or key order would break it. The 64 bytes come out as 86 characters.
std::string sign_body(const SigningKey& key, std::string_view body) {
  ensure_sodium();
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(body.data()),
                       body.size(), key.bytes().data());
  return base64url_encode(sig);
}

// The text contains the secret seed, so it belongs in the secret file and not in a log. A key
// added here needs its counterpart in parse_identity, or its value is lost at the next load.
std::string Identity::to_file_text() const {
  ojson j;
  j["install_id"] = install_id;
  j["public_key"] = public_key;
  j["secret_key"] = secret_key;
  j["seq"] = seq;
  j["registered_at_url"] = or_null(registered_at_url);
  j["pending_done"] = pending_done;
  j["disconnected"] = or_null(disconnected);
  j["interval_secs"] = or_null(interval_secs);
  j["last_checkin"] = or_null(last_checkin);
  j["last_version"] = or_null(last_version);
  if (pending_done.empty()) j["pending_done"] = ojson::array();
  return j.dump(2);
}

Status Identity::save(const fs::path& data_dir) const {
  return platform::write_secret_file(data_dir / IDENTITY_FILE, to_file_text());
}

// All or nothing: a missing required field, a wrong type, a repeated key or a key pair that
// doesn't match gives no identity, and load_or_create_identity then sets the file aside.
std::optional<Identity> parse_identity(std::string_view text) {
  bool duplicate = false;
  // One set of names for each object still open, so the same key in two different objects is not
  // taken for a repeat. The parser by itself would accept a repeated key without a word.
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int depth, ojson::parse_event_t ev, ojson& parsed) {
    if (ev == ojson::parse_event_t::object_start) seen.emplace_back();
    if (ev == ojson::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (ev == ojson::parse_event_t::key && !seen.empty()) {
      if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    (void)depth;
    return true;
  };
  // The last argument turns exceptions off; broken JSON comes back as a discarded value.
  ojson j = ojson::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
  Identity id;
  bool ok = true;
  auto need_text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
      ok = false;
    else
      out = it->get<std::string>();
  };
  need_text("install_id", id.install_id);
  need_text("public_key", id.public_key);
  need_text("secret_key", id.secret_key);
  auto seq = j.find("seq");
  // A negative or fractional number is not unsigned and is refused, so seq can't wrap round to a
  // huge value.
  if (seq == j.end() || !seq->is_number_unsigned()) return std::nullopt;
  id.seq = seq->get<uint64_t>();
  id.registered_at_url = opt_text(j, "registered_at_url", ok);
  id.disconnected = opt_text(j, "disconnected", ok);
  id.last_checkin = opt_text(j, "last_checkin", ok);
  id.last_version = opt_text(j, "last_version", ok);
  if (auto it = j.find("interval_secs"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    id.interval_secs = it->get<uint64_t>();
  }
  if (auto it = j.find("pending_done"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_string()) return std::nullopt;
      id.pending_done.push_back(v.get<std::string>());
    }
  }
  // Checked only after the text fields are all read, since need_text and opt_text note a failure
  // and go on.
  if (!ok) return std::nullopt;
  if (id.install_id.size() < 8 || id.install_id.size() > 64) return std::nullopt;
  auto key = load_signing_key(id.secret_key);
  if (!key) return std::nullopt;
  // The public key is worked out again from the seed and compared, so a file whose two halves
  // belong to different keys is refused instead of signing with a key its public_key doesn't
  // match.
  if (base64url_encode(key->public_key()) != id.public_key) return std::nullopt;
  return id;
}

// Answers the stored identity with false, or a new one with true. A new identity means a new
// install id and key, so one is made only when the file is missing or damaged. last_version goes
// into a new identity only; a stored one keeps its own.
Result<LoadedIdentity> load_or_create_identity(const fs::path& data_dir,
                                               std::optional<std::string> last_version) {
  ensure_sodium();
  const fs::path path = data_dir / IDENTITY_FILE;
  std::error_code ec;
  // Read without waiting: a pipe where the file belongs would hold the start for ever. A pipe, a
  // device or a folder there is a damaged file, as one longer than any identity is.
  const platform::OwnFile got = platform::read_own_file(path, IDENTITY_FILE_LIMIT);
  using Kind = platform::OwnFile::Kind;
  // A file that can't be read just now, for want of permission say, may still hold a good
  // identity, so this fails instead of replacing it. EFBIG means too long, which counts as damaged
  // and goes on below.
  if (got.kind == Kind::Unreadable && got.error != EFBIG)
    return core::fail(AppError::io("can't read " + path.string() + ": " +
                                   std::strerror(got.error ? got.error : EIO)));
  if (got.kind == Kind::NotAFile && fs::is_directory(path, ec)) {
    // What a folder holds is never taken away: the agent waits until it is gone.
    core::log_for("orrinde_agent::agent")
        .warn("{} in the data folder is not a file; it is kept, and no new one is made",
              IDENTITY_FILE);
    return core::fail(AppError::io("can't read " + path.string() + ": " + std::strerror(EISDIR)));
  }
  if (got.kind != Kind::Missing) {
    if (got.kind == Kind::File)
      if (auto id = parse_identity(got.text)) return LoadedIdentity{std::move(*id), false};
    if (got.kind == Kind::NotAFile)
      core::log_for("orrinde_agent::agent")
          .warn("{} in the data folder is not a file; it is set aside as {} and a new one made",
                IDENTITY_FILE, IDENTITY_BAD_FILE);
    // The rename replaces a file set aside earlier, so only the latest damaged one is kept.
    fs::rename(path, data_dir / IDENTITY_BAD_FILE, ec);  // a failure to set it aside is ignored
  }
  // Also resets ec, which may still hold the ignored failure of the rename. A folder that already
  // exists is no error.
  fs::create_directories(data_dir, ec);
  if (ec) return core::fail(AppError::io(ec.message()));
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  platform::fill_random(seed);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  Identity id;
  id.install_id = new_install_id();
  id.public_key = base64url_encode(pk);
  // Only the seed is stored; load_signing_key derives the full key from it again.
  id.secret_key = base64url_encode(seed);
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(sk.data(), sk.size());
  id.last_version = std::move(last_version);
  // Written before it is handed out: an identity in use but not on disk would be replaced by a
  // different one at the next start.
  VANTOLO_TRY(id.save(data_dir));
  return LoadedIdentity{std::move(id), true};
}

std::optional<std::string> check_post_office_url(std::string_view text) {
  std::string s = core::trim(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::nullopt;
  if (core::remove_white_space(s) != s) return std::nullopt;  // white space inside
  if (s.find("://") == std::string::npos) s = "https://" + s;
  constexpr std::string_view https = "https://";
  constexpr std::string_view http = "http://";
  if (s.starts_with(https)) {
    // A host is needed, and a port after a colon is digits: "https://" alone, once its slashes
    // are gone, would otherwise become "https://https:".
    std::string_view authority = std::string_view(s).substr(https.size());
    authority = authority.substr(0, authority.find('/'));
    size_t colon = authority.rfind(':');
    // An IPv6 host such as "[::1]" has colons of its own, so an address with a bracket skips the
    // port test.
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    return s;
  }
  if (!s.starts_with(http)) return std::nullopt;
  // Plain http only to this computer: the host must be exactly one of the two names, then an
  // optional port of digits, then a path or the end. A prefix test would let
  // "http://localhost.example.org" or "http://localhost@example.org" through.
  std::string_view rest = std::string_view(s).substr(http.size());
  std::string_view host;
  // Neither name begins with the other, so at most one can match.
  for (std::string_view h : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (rest.starts_with(h)) host = h;
  }
  if (host.empty()) return std::nullopt;
  rest.remove_prefix(host.size());
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 5) return std::nullopt;
    rest.remove_prefix(digits);
  }
  // This makes the host match exact: "localhost.example.org" leaves ".example.org" here and is
  // refused, while "localhost:8080/hub" leaves "/hub" and passes.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return s;
}

// Answers a PostReply for any status the server gave, a 500 as much as a 200, so the caller must
// look at the status. A text comes back only when the request failed with no status to give.
PostResult post_json(net::HttpClient& client, const std::string& url, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  for (const auto& h : headers) req.headers.push_back(h);
  req.body = std::string(body);
  req.reply_limit = MAX_REPLY_BYTES;
  // The status is taken as soon as the head arrives, so a body that breaks off or is too long
  // still answers with its status (and an empty text), never as "no reply".
  std::optional<uint16_t> status;
  auto check = [&](const net::ReplyHead& head) {
    status = static_cast<uint16_t>(head.status);
    if (auto len = head.first_header("Content-Length")) {
      try {
        // A length that isn't a number, or is too big for stoull, throws and is passed over;
        // reply_limit and the size check below still apply.
        if (std::stoull(std::string(*len)) > MAX_REPLY_BYTES) return false;
      } catch (...) {
      }
    }
    return true;
  };
  auto reply = client.send(req, check);
  if (!reply) {
    // Only a failure in the body keeps the status; one at an earlier stage becomes the text, cut
    // to 300 characters.
    if (reply.error().stage == net::ClientFailure::Stage::Body && status)
      return PostReply{*status, {}};
    return core::clip_text(std::string(UNREACHED) + reply.error().description, 300);
  }
  PostReply out{static_cast<uint16_t>(reply->head.status), {}};
  if (reply->body_read && reply->body.size() <= MAX_REPLY_BYTES)
    out.body = core::to_valid_utf8(reply->body);
  return out;
}

}  // namespace vantolo::agent
