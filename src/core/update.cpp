// Update offers, the version rule and the installer check.
#include "core/update.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <fstream>
#include <system_error>

#include "core/hex.hpp"
#include "core/text.hpp"

namespace vantolo::core {

namespace {

// Reads one member into `out` and returns the refusal text, or nothing when all is well. An absent
// optional member is no refusal and leaves `out` as it was; a member that is present goes to the
// reader even when it is null.
template <typename T>
std::optional<std::string> take(const Json& v, std::string_view name, T& out,
                                JsonRead<T> (*reader)(const Json&), bool required) {
  auto it = v.find(name);
  if (it == v.end()) {
    if (required) return missing_field_text(name);
    return std::nullopt;
  }
  auto got = reader(*it);
  if (!got) return got.error();
  out = std::move(*got);
  return std::nullopt;
}

JsonRead<uint64_t> read_u64(const Json& v) { return read_int<uint64_t>(v); }

}  // namespace

JsonRead<Offer> read_offer(const Json& v) {
  if (!v.is_object()) return json_refuse(invalid_type_text(v, "struct Offer"));
  Offer o;
  std::optional<std::string> refused;
  if (!refused) refused = take(v, "version", o.version, read_text, true);
  if (!refused) refused = take(v, "url", o.url, read_text, true);
  if (!refused) refused = take(v, "signature", o.signature, read_text, true);
  if (!refused) refused = take(v, "sha256", o.sha256, read_text, true);
  if (!refused) refused = take(v, "size", o.size, read_u64, true);
  if (!refused) refused = take(v, "notes", o.notes, read_text, false);
  if (!refused) refused = take(v, "changes_database", o.changes_database, read_bool, false);
  if (!refused) refused = take(v, "rollback", o.rollback, read_bool, false);
  if (refused) return json_refuse(std::move(*refused));
  return o;
}

OrderedJson write_offer(const Offer& o) {
  OrderedJson j = OrderedJson::object();
  j["version"] = o.version;
  j["url"] = o.url;
  j["signature"] = o.signature;
  j["sha256"] = o.sha256;
  j["size"] = o.size;
  j["notes"] = o.notes;
  j["changes_database"] = o.changes_database;
  j["rollback"] = o.rollback;
  return j;
}

// Accepts one to four dot-separated numbers in at most 32 characters: "1.10.2" gives 1, 10 and 2.
// Signs, letters, spaces, empty pieces and a number too large for 64 bits refuse the whole text.
std::optional<std::vector<uint64_t>> parse_version(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  std::vector<uint64_t> parts;
  size_t at = 0;
  while (true) {
    size_t dot = text.find('.', at);
    std::string_view piece = text.substr(at, dot == std::string_view::npos ? dot : dot - at);
    // A trailing dot leaves `at` at the end of the text, so one more, empty piece is cut and
    // refused here. The count is tested before the push, which makes a fifth piece the first one
    // too many.
    if (piece.empty() || parts.size() == 4) return std::nullopt;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  size_t n = std::max(x->size(), y->size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter version is filled up with zeros, so "1.2" equals "1.2.0". Parts compare as
    // numbers, which puts "1.10" above "1.9".
    uint64_t l = i < x->size() ? (*x)[i] : 0;
    uint64_t r = i < y->size() ? (*y)[i] : 0;
    if (l != r) return l <=> r;
  }
  return std::strong_ordering::equal;
}

OfferVerdict judge_offer(const Offer& offer, std::string_view running,
                         const std::optional<Offer>& pending) {
  using K = OfferVerdict::Kind;
  auto cmp = compare_versions(offer.version, running);
  if (!cmp) return {K::Ignore, fmt::format("can't compare {} with {}", offer.version, running)};
  // Comes before the rollback rules so that a repeated offer of either kind is ignored. The hash
  // is part of the test: the same version with another file isn't a repeat.
  if (pending && pending->version == offer.version && pending->sha256 == offer.sha256 &&
      pending->rollback == offer.rollback) {
    return {K::Ignore, fmt::format("{} is already on its way", offer.version)};
  }
  // With 1.4 running, a rollback to 1.3 is taken, one to 1.4 gives Withdraw since that version is
  // already running, and one to 1.5 is ignored.
  if (offer.rollback) {
    if (*cmp < 0) return {K::Take, {}};
    if (*cmp == 0) return {K::Withdraw, {}};
    return {K::Ignore,
            fmt::format("a rollback to {}, which is newer than {}", offer.version, running)};
  }
  if (*cmp <= 0) {
    return {K::Ignore, fmt::format("{} isn't newer than {}", offer.version, running)};
  }
  // A newer pending update outranks this offer: with 1.4 running and 1.6 pending, 1.5 is ignored.
  // A pending rollback doesn't hold a newer version back, and neither does a pending version that
  // can't be parsed.
  if (pending && !pending->rollback) {
    auto p = compare_versions(pending->version, offer.version);
    if (p && *p > 0) return {K::Ignore, fmt::format("{} is already on its way", pending->version)};
  }
  return {K::Take, {}};
}

bool acceptable_download_url(std::string_view url) {
  if (url.empty() || remove_white_space(url) != url) return false;
  constexpr std::string_view https = "https://";
  constexpr std::string_view http = "http://";
  if (url.starts_with(https)) {
    std::string_view authority = url.substr(https.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    return !authority.empty();
  }
  if (!url.starts_with(http)) return false;
  std::string_view rest = url.substr(http.size());
  std::string_view host;
  // Plain http is accepted for this machine alone. The prefix match is only half the test; the
  // last line of the function makes sure that the host name really ended.
  for (std::string_view h : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (rest.starts_with(h)) host = h;
  }
  if (host.empty()) return false;
  rest.remove_prefix(host.size());
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 5) return false;
    rest.remove_prefix(digits);
  }
  // After the host and an optional port only a path may follow: ":8080/a" leaves "/a" and passes,
  // while "localhosts" leaves "s" and is refused.
  return rest.empty() || rest.front() == '/';
}

std::expected<Offer, std::string> offer_from_instruction(const Json& data, bool rollback) {
  auto text_of = [&](std::string_view name) -> std::string {
    if (!data.is_object()) return {};
    auto it = data.find(name);
    if (it == data.end() || !it->is_string()) return {};
    return trim(it->get_ref<const std::string&>());
  };
  if (!data.is_object()) return std::unexpected("the offer has no proper version");
  Offer o;
  o.version = text_of("version");
  if (!parse_version(o.version)) return std::unexpected("the offer has no proper version");
  o.url = text_of("url");
  if (!acceptable_download_url(o.url)) {
    return std::unexpected("the offer's download address isn't https");
  }
  // Lowered because judge_offer and verify_update_file compare the hash as plain text.
  o.sha256 = ascii_lower(text_of("sha256"));
  bool hex = o.sha256.size() == 64;
  for (char c : o.sha256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return std::unexpected("the offer has no proper sha256");
  o.signature = text_of("signature");
  if (o.signature.empty()) {
    return std::unexpected("the offer has no signature, so it can't be checked");
  }
  auto size = data.find("size");
  // Integers only (the parser keeps "5.0" and "5e0" as floating point), 1 and up.
  bool whole = size != data.end() && size->is_number_integer() &&
               (size->is_number_unsigned() || size->get<int64_t>() >= 1);
  // `whole` is tested first, as `size` may be the end iterator. An unsigned 0 passes `whole`
  // without a range check and is caught by the second half.
  if (!whole || size->get<uint64_t>() == 0) return std::unexpected("the offer has no size");
  o.size = size->get<uint64_t>();
  if (o.size > MAX_UPDATE_BYTES) return std::unexpected("the offer's file is larger than 1 GiB");
  o.notes = first_chars(text_of("notes"), 2000);
  auto changes = data.find("changes_database");
  o.changes_database = changes != data.end() && changes->is_boolean() && changes->get<bool>();
  o.rollback = rollback;
  return o;
}

namespace {

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  // Decoded data is shorter than its base64, so text.size() is room enough. With no ignored
  // characters and no end pointer, libsodium refuses the text unless all of it is base64, so
  // callers trim first.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // The `<=` keeps the empty line after a final line break: "a\r\nb\n" gives "a", "b" and an empty
  // one. Empty text gives one empty line.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

bool ed_algorithm(std::string_view bytes) {
  return bytes.size() >= 2 && bytes[0] == 'E' && (bytes[1] == 'd' || bytes[1] == 'D');
}

constexpr std::string_view TRUSTED = "trusted comment: ";

}  // namespace

// The order is length, key and signature layout, one pass over the file for both hashes, then the
// comparisons, so a file of the wrong length is refused without being read. The key and the
// signature are each a whole text file in base64, whose lines hold base64 again, so both are
// decoded twice.
std::expected<void, std::string> verify_update_file(const std::filesystem::path& file,
                                                    std::string_view key, const Offer& offer) {
  if (sodium_init() < 0) return std::unexpected("the app's update key is damaged");
  std::error_code ec;
  auto length = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(fmt::format("can't read the download: {}", ec.message()));
  if (length != offer.size) {
    return std::unexpected(fmt::format("the file is {} bytes, not {}", length, offer.size));
  }

  // The key file: a comment line, then base64 of "Ed", the 8-byte key id and the 32-byte key.
  std::string key_id, public_key;
  {
    auto text = from_base64(trim(key));
    auto lines = text ? lines_of(*text) : std::vector<std::string>{};
    auto raw = lines.size() >= 2 ? from_base64(trim(lines[1])) : std::nullopt;
    if (!raw || raw->size() != 42 || !ed_algorithm(*raw)) {
      return std::unexpected("the app's update key is damaged");
    }
    key_id = raw->substr(2, 8);
    public_key = raw->substr(10, 32);
  }

  // The signature file: comment, base64 of algorithm + key id + signature, the trusted comment,
  // base64 of the global signature over the signature and the trusted comment.
  std::string sig_block, trusted, global;
  {
    auto text = from_base64(trim(offer.signature));
    auto lines = text ? lines_of(*text) : std::vector<std::string>{};
    std::optional<std::string> block, glob;
    if (lines.size() >= 4) {
      block = from_base64(trim(lines[1]));
      glob = from_base64(trim(lines[3]));
    }
    // 74 bytes are 2 + 8 + 64, and 17 is the length of TRUSTED. `block` is set only when there are
    // at least four lines, so testing it first keeps lines[2] in range.
    if (!block || block->size() != 74 || !ed_algorithm(*block) || lines[2].size() < 17 ||
        !lines[2].starts_with(TRUSTED) || !glob || glob->size() != 64) {
      return std::unexpected("the signature is damaged");
    }
    sig_block = std::move(*block);
    trusted = lines[2].substr(TRUSTED.size());
    global = std::move(*glob);
  }
  // Only the prehashed form, by this key: the legacy form signs the whole file in memory.
  if (sig_block.substr(2, 8) != key_id || sig_block.substr(0, 2) != "ED") {
    return std::unexpected("the signature is in a form this app doesn't accept");
  }

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected(fmt::format("can't read the download: {}",
                                       std::error_code(errno, std::generic_category()).message()));
  }
  // The signature covers the 64-byte BLAKE2b hash of the file, not its bytes, so the file can be
  // read in pieces; SHA-256 takes the same pieces and no second read is needed.
  crypto_generichash_state blake;
  crypto_generichash_init(&blake, nullptr, 0, crypto_generichash_BYTES_MAX);
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::vector<char> buf(65'536);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the stream's fail state, so its bytes are
    // hashed before the loop tests the stream again. 100,000 bytes arrive as 65,536 and then
    // 34,464.
    auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    crypto_generichash_update(&blake, reinterpret_cast<const unsigned char*>(buf.data()), got);
    EVP_DigestUpdate(sha, buf.data(), got);
  }
  if (in.bad()) {
    EVP_MD_CTX_free(sha);
    return std::unexpected("can't read the download: a read failed");
  }
  std::array<uint8_t, 32> sha_out{};
  unsigned sha_len = 0;
  EVP_DigestFinal_ex(sha, sha_out.data(), &sha_len);
  EVP_MD_CTX_free(sha);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&blake, hash.data(), hash.size());

  if (hex_encode(sha_out) != offer.sha256) {
    return std::unexpected("the file's sha256 doesn't match");
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(public_key.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(sig_block.data() + 10);
  // The second signature is made over the 64 signature bytes followed by the trusted comment,
  // which ties that comment to this file's signature. Both have to match under the same key.
  std::string signed_comment = sig_block.substr(10, 64) + trusted;
  if (crypto_sign_verify_detached(sig, hash.data(), hash.size(), pk) != 0 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0) {
    return std::unexpected("the signature does not match");
  }
  return {};
}

}  // namespace vantolo::core

namespace vantolo::core {

std::optional<uint64_t> byte_range_start(std::optional<std::string_view> value,
                                         std::string_view unit) {
  if (!value) return std::nullopt;
  std::string v = trim(*value);
  if (!std::string_view(v).starts_with(unit)) return std::nullopt;
  std::string_view rest = std::string_view(v).substr(unit.size());
  std::string start = trim(rest.substr(0, rest.find('-')));
  std::string_view digits = start;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> content_range_start(std::optional<std::string_view> value) {
  return byte_range_start(value, "bytes ");
}

DownloadVerdict download_status_verdict(long status, uint64_t have,
                                        std::optional<uint64_t> range_start) {
  using K = DownloadVerdict::Kind;
  // 200 carries the whole file whatever range was asked for, and 416 says that the asked range
  // can't be served, so neither answer can continue the bytes already held.
  if (status == 200 || status == 416) return {K::StartAgain, {}};
  if (status == 206) {
    // With 500 bytes held, a part from 500 resumes and a part from 0 is the file from its
    // beginning. With nothing held, a part from 0 matches the first test and counts as Resume.
    if (range_start && *range_start == have) return {K::Resume, {}};
    if (range_start && *range_start == 0) return {K::StartAgain, {}};
    // Written from byte 0, another part would corrupt the file; appended at the wrong place,
    // too. Nothing of it is kept: the next attempt asks for the whole file.
    return {K::TryLater, "the update server sent the wrong part of the file"};
  }
  if (status == 404 || status == 410) {
    return {K::GiveUp, fmt::format("the update file isn't on the server ({})", status)};
  }
  // These may pass with time: timeouts, too many requests, server errors and what is left under
  // 400, such as a redirect. The other 4xx codes, 403 for one, fall through to GiveUp.
  if (status == 408 || status == 429 || status < 400 || status >= 500) {
    return {K::TryLater, fmt::format("the update server answered {}", status)};
  }
  return {K::GiveUp, fmt::format("the update server refused the download ({})", status)};
}

}  // namespace vantolo::core
