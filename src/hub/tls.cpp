// The shop's certificate authority and the server certificate, by OpenSSL's X.509 calls. The
// authority's key can mint certificates that every phone of the shop trusts: it is written 0600
// in a 0700 folder through a temporary name, and never logged.
#include "hub/tls.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace vantolo::hub {

namespace {

namespace fs = std::filesystem;

// Builds the TLS material the phones connect with. load_or_make_shop_certificates reads the stored
// authority or makes and stores one, has it sign a new server certificate, and hands that chain,
// the server key and the ticket keys to net::TlsServerConfig. Certificates and keys pass between
// steps as DER strings; PEM is used only for the two authority files. The OpenSSL calls share the
// thread's error queue, which cert_error reads and empties, so the queue has to be clear before a
// new run of calls. The ticket keys take a separate path: they are parsed from their own text
// file, and a bad file there costs new keys, not the start.
constexpr std::string_view HOSTING_LOG_TARGET = "vantolo_lib::app::hosting";
constexpr long CA_LIFETIME_S = 630'720'000;     // 7,300 days
// Counted from the issue time. The certificate is not stored and is issued again at the next
// start, so this bounds how long one run can go on serving it.
constexpr long SERVER_LIFETIME_S = 33'696'000;  // 390 days
constexpr std::string_view CERT_PREFIX = "could not make the secure page's certificate: ";

// The free function is a template argument, so the deleter is an empty type and the unique_ptr
// needs no room for a function pointer.
template <typename T, void (*Free)(T*)> struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

// Takes the oldest queued OpenSSL error as the reason and then empties the queue, so that a later
// failure does not report this one's leftovers. With nothing queued, the message is the prefix and
// `what` alone.
core::AppError cert_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string detail = what.empty() ? "" : std::string(what);
  if (code != 0) {
    // The reason is null for a code whose text OpenSSL does not know; the message then goes
    // without it.
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) detail += (detail.empty() ? "" : ": ") + std::string(reason);
  }
  ERR_clear_error();
  return core::AppError::invalid(std::string(CERT_PREFIX) + detail);
}

// ---- PEM, written as the files keep it: 64-character lines, every line ended by CR LF ----

std::string pem_encode(std::string_view label, std::string_view der) {
  // Base64 gives 4 characters for each 3 bytes begun, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra one. For 100 bytes that is 4 * 34 + 1 = 137; the call returns 136, and
  // the resize drops the NUL.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = fmt::format("-----BEGIN {}-----\r\n", label);
  // substr stops at the end of the text, so the last line may be short: 136 characters make lines
  // of 64, 64 and 8.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\r\n";
  out += fmt::format("-----END {}-----\r\n", label);
  return out;
}

struct PemBlock {
  std::string label;
  std::string der;
};

// The first PEM block of the text (or the first of `label` when one is given).
std::optional<PemBlock> pem_block(std::string_view text, std::string_view label = {}) {
  size_t at = 0;
  while (true) {
    size_t begin = text.find("-----BEGIN ", at);
    if (begin == std::string_view::npos) return std::nullopt;
    // 11 is the length of "-----BEGIN ", so the label runs from there to the next five dashes. The
    // end line must carry the same label, or the text is refused.
    size_t label_end = text.find("-----", begin + 11);
    if (label_end == std::string_view::npos) return std::nullopt;
    std::string found(text.substr(begin + 11, label_end - begin - 11));
    std::string end_line = "-----END " + found + "-----";
    size_t end = text.find(end_line, label_end + 5);
    if (end == std::string_view::npos) return std::nullopt;
    // Moved past this block before the label is compared, so that `continue` searches on from the
    // next block and the loop comes to an end.
    at = end + end_line.size();
    if (!label.empty() && found != label) continue;
    std::string b64;
    for (char c : text.substr(label_end + 5, end - label_end - 5)) {
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') b64 += c;
    }
    // Checked after line breaks and blanks are dropped: base64 comes in groups of 4, and the
    // buffer below is sized at 3 bytes a group.
    if (b64.size() % 4 != 0) return std::nullopt;
    std::string der(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the bytes that padding stands for as zeros in its result. "QQ=="
    // decodes to n = 3 with pad = 2, which leaves the one real byte.
    size_t pad = 0;
    if (b64.ends_with("==")) {
      pad = 2;
    } else if (b64.ends_with('=')) {
      pad = 1;
    }
    der.resize(static_cast<size_t>(n) - pad);
    return PemBlock{std::move(found), std::move(der)};
  }
}

// ---- Keys and certificates ----

template <typename F> std::string to_der(F&& encode) {
  // Must start as null: the i2d functions then allocate the buffer themselves and store its
  // address here, and it is ours to free. With a non-null pointer they would write into that
  // memory instead.
  unsigned char* buf = nullptr;
  int n = encode(&buf);
  // A failed encoding comes back as an empty string, with OpenSSL's reason still in the error
  // queue.
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Wraps the key in a PKCS#8 structure, which names the algorithm beside the key, so that
// reload_authority can read back any kind of key it accepts. Empty when either step fails.
std::string key_pkcs8_der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return {};
  std::string der = to_der([&](unsigned char** b) { return i2d_PKCS8_PRIV_KEY_INFO(info, b); });
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

std::string cert_der(X509* cert) {
  return to_der([&](unsigned char** b) { return i2d_X509(cert, b); });
}

core::Result<Key> new_p256_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return core::fail(cert_error("could not make a key"));
  return key;
}

// The raw public key: the uncompressed curve point for EC keys.
std::string public_key_bytes(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(key, &buf);
  if (n == 0 || buf == nullptr) {
    // Keys without an encoded point form (RSA): their SubjectPublicKeyInfo bit string.
    return to_der([&](unsigned char** b) { return i2d_PublicKey(key, b); });
  }
  std::string out(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return out;
}

// The first 20 bytes of the SHA-256 of the public key. The same key gives the same value, which
// serves both as the certificate's serial number and as the authority's subject key identifier.
std::string key_digest20(EVP_PKEY* key) {
  std::string pub = public_key_bytes(key);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(pub.data()), pub.size(), d);
  return std::string(reinterpret_cast<char*>(d), 20);
}

bool set_serial(X509* cert, EVP_PKEY* key) {
  std::string d = key_digest20(key);
  // An ASN.1 INTEGER is signed, so a first byte of 0x80 or more would need a zero byte before it,
  // making 21 bytes where X.509 allows a serial 20. Clearing the top bit turns 0x9C into 0x1C and
  // keeps the number positive within 20.
  d[0] = static_cast<char>(static_cast<unsigned char>(d[0]) & 0x7F);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(d.data()), 20, nullptr);
  if (bn == nullptr) return false;
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (serial == nullptr) return false;
  int ok = X509_set_serialNumber(cert, serial);
  ASN1_INTEGER_free(serial);
  return ok == 1;
}

// The -1 and 0 append the entry as a new part at the end of the name, so the order of the calls is
// the order in the certificate.
bool add_utf8_entry(X509_NAME* name, int nid, const std::string& value) {
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The start is set one day before `now`, so a phone whose clock runs up to a day behind still
// accepts a certificate just made. The end counts from `now` itself: 390 days of life issued on
// day 100 run from day 99 to day 490.
bool set_validity(X509* cert, int64_t now, long lifetime_s) {
  time_t t = static_cast<time_t>(now);
  return X509_time_adj_ex(X509_getm_notBefore(cert), -1, 0, &t) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(cert), 0, lifetime_s, &t) != nullptr;
}

// Builds an extension from OpenSSL's configuration syntax. No configuration database is attached,
// so `value` cannot refer to sections of one. `issuer` may be null for extensions that take
// nothing from the issuer, such as the key usages. X509_add_ext stores a copy, so `ext` is freed
// whether or not it succeeds.
bool add_conf_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// The digest a key signs with: none for Ed25519, SHA-384 for P-384, else SHA-256.
const EVP_MD* signing_digest(EVP_PKEY* key) {
  // Ed25519 hashes within the signature scheme itself, and X509_sign refuses it when a digest is
  // named, so it gets null.
  if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) return nullptr;
  if (EVP_PKEY_get_bits(key) == 384 && EVP_PKEY_get_id(key) == EVP_PKEY_EC) return EVP_sha384();
  return EVP_sha256();
}

// Keys the authority may sign with: P-256 (what this program makes), P-384, Ed25519 and RSA.
bool usable_authority_key(EVP_PKEY* key) {
  switch (EVP_PKEY_get_id(key)) {
  case EVP_PKEY_EC: {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1) return false;
    std::string_view g(group, len);
    // The same two curves under both of their usual names, since the group may be reported by
    // either one.
    return g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384";
  }
  case EVP_PKEY_ED25519:
  case EVP_PKEY_RSA:
    return true;
  default:
    return false;
  }
}

// What issuing needs: the key signs, and the subject becomes the issuer name of the server
// certificate. For a reloaded authority `pem` is the stored file's text unchanged.
struct Authority {
  Key key;
  Name subject;
  std::string pem;  // the certificate file's text
};

// Makes a self-signed certificate: subject and issuer are the same name, and the key that signs is
// the one certified. The subject is returned beside the key so that issue_server_certificate can
// copy it exactly; phones match issuer to subject when they build the chain.
core::Result<Authority> make_authority(const std::string& shop_name, int64_t now) {
  Key key = VANTOLO_TRY(new_p256_key());
  Cert cert(X509_new());
  Name subject(X509_NAME_new());
  bool ok = cert && subject && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            set_serial(cert.get(), key.get()) &&
            add_utf8_entry(subject.get(), NID_commonName, "Vantolo, " + shop_name) &&
            add_utf8_entry(subject.get(), NID_organizationName, "Vantolo shop certificate") &&
            X509_set_subject_name(cert.get(), subject.get()) == 1 &&
            X509_set_issuer_name(cert.get(), subject.get()) == 1 &&
            set_validity(cert.get(), now, CA_LIFETIME_S) &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            add_conf_ext(cert.get(), cert.get(), NID_key_usage,
                         "critical,digitalSignature,keyCertSign,cRLSign");
  if (!ok) return core::fail(cert_error("could not build the shop's authority"));
  // The digest as it stands, without the cleared top bit of set_serial, which changes only its own
  // copy. Identifier and serial can therefore differ in their first byte.
  std::string ski = key_digest20(key.get());
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  ok = id != nullptr &&
       ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(ski.data()), 20) == 1 &&
       X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, id, 0, X509V3_ADD_DEFAULT) == 1;
  // X509_add1_ext_i2d encodes the value into the certificate and does not keep `id`, so it is
  // freed here on success and failure alike; null is accepted.
  ASN1_OCTET_STRING_free(id);
  ok = ok &&
       add_conf_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  // Signing comes last because the signature covers all the fields and extensions; one added
  // afterwards would make it invalid. X509_sign returns the signature's length, so zero or less is
  // the failure.
  if (!ok || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return core::fail(cert_error("could not sign the shop's authority"));
  return Authority{std::move(key), std::move(subject),
                   pem_encode("CERTIFICATE", cert_der(cert.get()))};
}

// ---- Files ----

std::optional<std::string> read_utf8_file(const fs::path& p) {
  // Read without waiting: a pipe where the authority belongs would hold the start for ever.
  platform::OwnFile got = platform::read_own_file(p, 64 * 1024);
  // A folder, a pipe or a missing file all come back as none, as does text that is not UTF-8
  // below. The caller takes none as "no stored authority" and makes a new pair.
  if (got.kind != platform::OwnFile::Kind::File) return std::nullopt;
  std::string text = std::move(got.text);
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Writes the certificate and then the key. If the program ends between the two, the new
// certificate stands beside an old key or none, and the next start treats either case as a reason
// to make a new pair.
core::Status store_authority(const fs::path& dir, const Authority& ca) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(core::AppError::io(ec.message()));
  // 0700 whatever the umask, and also for a folder left from before.
  if (::chmod(dir.c_str(), 0700) != 0) return core::fail(core::AppError::io(std::strerror(errno)));
  std::string key_pem = pem_encode("PRIVATE KEY", key_pkcs8_der(ca.key.get()));
  VANTOLO_TRY(platform::write_secret_file(dir / "shop-ca.pem", ca.pem));
  VANTOLO_TRY(platform::write_secret_file(dir / "shop-ca.key", key_pem));
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return {};
}

// The stored pair, or the refusal of a file that cannot be parsed. `mismatch` is set when both
// parse but the key is not the certificate's.
core::Result<std::optional<Authority>> reload_authority(const std::string& cert_text,
                                                        const std::string& key_text) {
  // No label is asked for, so the first block is taken whatever it is called. An "EC PRIVATE KEY"
  // block passes here and is refused by the PKCS#8 parse below.
  auto key_block = pem_block(key_text);
  if (!key_block) return core::fail(cert_error("the stored key is not PEM"));
  // The d2i functions move the pointer they are given past what they read, so they get a local one
  // and not the string's own.
  const auto* kp = reinterpret_cast<const unsigned char*>(key_block->der.data());
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(key_block->der.size()));
  if (info == nullptr) return core::fail(cert_error("the stored key is not a PKCS#8 key"));
  Key key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key || !usable_authority_key(key.get()))
    return core::fail(cert_error("the stored key is of a kind that cannot sign"));

  auto cert_block = pem_block(cert_text);
  if (!cert_block) return core::fail(cert_error("the stored certificate is not PEM"));
  const auto* cp = reinterpret_cast<const unsigned char*>(cert_block->der.data());
  Cert cert(d2i_X509(nullptr, &cp, static_cast<long>(cert_block->der.size())));
  if (!cert) return core::fail(cert_error("the stored certificate cannot be read"));

  // A key and a certificate from two different backups would issue a chain no phone verifies.
  EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  if (cert_key == nullptr || EVP_PKEY_eq(cert_key, key.get()) != 1) {
    // The failed comparison may have queued OpenSSL errors; left there, they would turn up in the
    // message of a later, unrelated failure.
    ERR_clear_error();
    // An empty value, unlike a failure, tells the caller that both files were readable but do not
    // match, and that it should make a new pair.
    return std::optional<Authority>{};
  }
  // The name still belongs to `cert`, which is freed on return, so the authority takes a copy.
  Name subject(X509_NAME_dup(X509_get_subject_name(cert.get())));
  if (!subject) return core::fail(cert_error("the stored certificate has no name"));
  return std::optional<Authority>{Authority{std::move(key), std::move(subject), cert_text}};
}

// Gives the certificate in DER and its private key in PKCS#8 DER, under a key made anew at each
// call. The private key is returned in plain form, so the caller has to wipe it once the TLS
// configuration is built.
core::Result<std::pair<std::string, std::string>>
issue_server_certificate(const Authority& ca, const std::vector<std::string>& addresses,
                         int64_t now) {
  Key key = VANTOLO_TRY(new_p256_key());
  Cert cert(X509_new());
  Name subject(X509_NAME_new());
  bool ok = cert && subject && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            set_serial(cert.get(), key.get()) &&
            add_utf8_entry(subject.get(), NID_commonName, "Vantolo main computer") &&
            X509_set_subject_name(cert.get(), subject.get()) == 1 &&
            X509_set_issuer_name(cert.get(), ca.subject.get()) == 1 &&
            set_validity(cert.get(), now, SERVER_LIFETIME_S) &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  if (!ok) return core::fail(cert_error("could not build the server certificate"));

  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  // Takes over `value`: it is freed here when the entry cannot be made, and otherwise belongs to
  // the entry, then to `names` once pushed. Callers must not free it afterwards.
  auto add_name = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (g == nullptr || value == nullptr) {
      GENERAL_NAME_free(g);
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(g, type, value);
    return sk_GENERAL_NAME_push(names, g) > 0;
  };
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  ok = names != nullptr && dns != nullptr && ASN1_STRING_set(dns, "localhost", 9) == 1 &&
       add_name(GEN_DNS, dns);
  std::vector<std::string> ips = addresses;
  // Loopback is added to a copy of the list, so this computer can open its own page by address
  // even when `addresses` is empty.
  ips.emplace_back("127.0.0.1");
  for (const auto& ip : ips) {
    if (!ok) break;
    ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
    if (octets == nullptr) {
      ok = false;
      break;
    }
    ok = add_name(GEN_IPADD, octets);
  }
  ok = ok && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  // The extension holds its own encoding by now, so the list and the entries in it can go.
  GENERAL_NAMES_free(names);
  ok = ok &&
       add_conf_ext(cert.get(), nullptr, NID_key_usage,
                    "critical,digitalSignature,keyEncipherment") &&
       add_conf_ext(cert.get(), nullptr, NID_ext_key_usage, "serverAuth");
  if (!ok) return core::fail(cert_error("could not name this computer in the certificate"));
  // The digest follows the authority's key, not the new server key: a reloaded authority may be
  // P-384, Ed25519 or RSA while the server key is P-256.
  if (X509_sign(cert.get(), ca.key.get(), signing_digest(ca.key.get())) <= 0)
    return core::fail(cert_error("could not sign the server certificate"));
  return std::pair{cert_der(cert.get()), key_pkcs8_der(key.get())};
}

// ---- Ticket keys ----

// The file's text: its first line, then a line a key, newest first: when it was made (Unix
// seconds), its name, its AES key and its HMAC key, in hex.
constexpr std::string_view TICKET_KEYS_HEAD = "vantolo ticket keys 1";

template <std::size_t N> std::string hex_of(const std::array<unsigned char, N>& bytes) {
  return core::hex_encode(std::span<const uint8_t>(bytes.data(), N));
}

std::string ticket_keys_text(const std::vector<net::TicketKey>& keys) {
  std::string text = std::string(TICKET_KEYS_HEAD) + "\n";
  for (const auto& k : keys) {
    std::string name = hex_of(k.name), aes = hex_of(k.aes), hmac = hex_of(k.hmac);
    text += fmt::format("{} {} {} {}\n", k.made, name, aes, hmac);
    // The name is left as it is because TLS tickets carry it in the clear; the other two are
    // secrets. The returned text holds them as well, so the caller wipes it after writing.
    OPENSSL_cleanse(aes.data(), aes.size());
    OPENSSL_cleanse(hmac.data(), hmac.size());
  }
  return text;
}

// Accepts exactly 2 * N hex digits, so a 16-byte field needs 32. `out` is written only once the
// decoding has succeeded, and the decoded copy is wiped.
template <std::size_t N> bool unhex_into(std::string_view hex, std::array<unsigned char, N>& out) {
  if (hex.size() != 2 * N) return false;
  auto bytes = core::hex_decode(hex);
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return true;
}

// The keys of a file's text; none when any line is not a whole key, or no key is there.
std::optional<std::vector<net::TicketKey>> parse_ticket_keys(std::string_view text) {
  // The closing line break is required so that a file cut off within its last line is refused,
  // even where the fields left would still parse.
  if (!text.starts_with(TICKET_KEYS_HEAD) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(TICKET_KEYS_HEAD.size());
  // The heading must end right here; otherwise one that merely begins the same, such as a version
  // "12", would pass as version 1.
  if (text.empty() || text.front() != '\n') return std::nullopt;
  text.remove_prefix(1);
  std::vector<net::TicketKey> keys;
  while (!text.empty()) {
    // There is a match on each pass: the text ended with a line break when it was checked, and
    // removing whole lines keeps it so.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::string_view field[4];
    for (int i = 0; i < 4; ++i) {
      const std::size_t gap = line.find(' ');
      // The first three fields must be followed by a space and the fourth must not. A line of
      // three fields fails at i = 2, and one of five fails at i = 3.
      if ((gap == std::string_view::npos) != (i == 3)) return std::nullopt;
      field[i] = line.substr(0, gap);
      line = i == 3 ? std::string_view() : line.substr(gap + 1);
    }
    net::TicketKey k;
    // The number must fill its whole field: "12x" stops at the x and is refused, as is a negative
    // time.
    auto [at, ec] = std::from_chars(field[0].data(), field[0].data() + field[0].size(), k.made);
    if (ec != std::errc() || at != field[0].data() + field[0].size() || k.made < 0 ||
        !unhex_into(field[1], k.name) || !unhex_into(field[2], k.aes) ||
        !unhex_into(field[3], k.hmac))
      return std::nullopt;
    keys.push_back(k);
    OPENSSL_cleanse(&k, sizeof k);
    if (keys.size() > net::TicketKeys::MOST) return std::nullopt;
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

// What stands at `path`, read without following a link or waiting on a pipe.
platform::OwnFile read_key_file(const fs::path& path) {
  // lstat describes the link itself, where stat would describe its target. If lstat fails, the
  // read below decides what is reported.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return {platform::OwnFile::Kind::NotAFile, {}};
  return platform::read_own_file(path, 64 * 1024);
}

}  // namespace

std::shared_ptr<net::TicketKeys> keep_ticket_keys(const fs::path& data_dir,
                                                  std::function<int64_t()> now) {
  const fs::path dir = data_dir / "tls";
  const fs::path path = dir / TICKET_KEYS_FILE;
  std::vector<net::TicketKey> kept;
  platform::OwnFile file = read_key_file(path);
  // A missing file is the ordinary first start and passes without a warning. Anything else that
  // gives no keys is logged, and `kept` stays empty, so rotate makes a first key.
  if (file.kind != platform::OwnFile::Kind::Missing) {
    auto parsed =
        file.kind == platform::OwnFile::Kind::File ? parse_ticket_keys(file.text) : std::nullopt;
    if (parsed) {
      kept = std::move(*parsed);
    } else {
      core::log_for(HOSTING_LOG_TARGET)
          .warn("the phones' ticket keys in {} could not be read; new ones replace them, and "
                "phones sign in again once",
                path.string());
    }
  }
  OPENSSL_cleanse(file.text.data(), file.text.size());
  // Captures the paths by value, since the TicketKeys object goes on using this function after
  // keep_ticket_keys has returned.
  auto store = [dir, path](const std::vector<net::TicketKey>& keys) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string text = ticket_keys_text(keys);
    auto written = platform::write_run_file(path, text, true, HOSTING_LOG_TARGET);
    OPENSSL_cleanse(text.data(), text.size());
    if (!written) {
      core::log_for(HOSTING_LOG_TARGET)
          .warn("could not keep the phones' ticket keys in {}: {}; phones sign in again after "
                "the next restart",
                path.string(), written.error().message());
    }
  };
  auto keys = std::make_shared<net::TicketKeys>(std::move(kept), std::move(now), store);
  OPENSSL_cleanse(kept.data(), kept.size() * sizeof(net::TicketKey));
  // Keys past their life dropped, and a first key made (stored) where none was kept.
  keys->rotate();
  return keys;
}

std::vector<std::string> phone_protocols() { return {"h2", "http/1.1"}; }

core::Result<ShopTls> load_or_make_shop_certificates(const fs::path& data_dir,
                                                     const std::string& shop_name,
                                                     const std::vector<std::string>& addresses,
                                                     int64_t now_unix,
                                                     std::function<int64_t()> now) {
  // Errors left on this thread by earlier OpenSSL work would otherwise be named as the reason for
  // a failure here.
  ERR_clear_error();
  const fs::path dir = data_dir / "tls";
  auto cert_text = read_utf8_file(dir / "shop-ca.pem");
  auto key_text = read_utf8_file(dir / "shop-ca.key");

  std::optional<Authority> ca;
  if (cert_text && key_text) {
    // A file that was read but does not parse ends the start with an error and is left in place,
    // since a new authority would have to be installed on the phones again. Only a missing or
    // unreadable file, or a pair that does not match, leads to a new one.
    ca = VANTOLO_TRY(reload_authority(*cert_text, *key_text));
    if (!ca) {
      core::log_for(HOSTING_LOG_TARGET)
          .error("the shop's certificate and its key do not belong together; making a new pair");
    }
  }
  if (!ca) {
    ca = VANTOLO_TRY(make_authority(shop_name, now_unix));
    // Stored before it is used: an authority that could not be kept would be gone at the next
    // start, along with the trust of phones that had installed it.
    VANTOLO_TRY(store_authority(dir, *ca));
  }

  auto [server_der, server_key] = VANTOLO_TRY(issue_server_certificate(*ca, addresses, now_unix));
  // ca->pem is the whole text of the certificate file, so the first block labelled CERTIFICATE is
  // picked out. Its DER goes into the served chain and into the file phones install.
  auto ca_block = pem_block(ca->pem, "CERTIFICATE");
  if (!ca_block) return core::fail(cert_error("the shop's certificate file holds no certificate"));

  if (!now) now = [now_unix] { return now_unix; };
  auto config =
      net::TlsServerConfig::make({server_der, ca_block->der}, server_key, phone_protocols(),
                                 keep_ticket_keys(data_dir, std::move(now)));
  // Wiped before the result is looked at, so that a refused configuration does not leave the key
  // in memory either.
  OPENSSL_cleanse(server_key.data(), server_key.size());
  if (!config) {
    return core::fail(core::AppError::invalid(std::string(CERT_PREFIX) + config.error().message()));
  }
  return ShopTls{std::move(ca_block->der), std::move(*config), std::move(server_der)};
}

void add_certificate_route(net::Router& router, std::string ca_der) {
  // Handlers may be copied with the router's table; the shared pointer lets the copies use one
  // certificate and keeps it alive as long as any of them.
  auto der = std::make_shared<const std::string>(std::move(ca_der));
  router.add("GET", "/shop-certificate.crt", [der](net::Request, net::Responder done) {
    done(net::Response::bytes(200, "application/x-x509-ca-cert", *der));
  });
}

}  // namespace vantolo::hub
