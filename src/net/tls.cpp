// The TLS server context over OpenSSL 3 through Asio's ssl::context, built from DER in memory;
// ALPN chooses by the server's order among what the client offers.
//
// Known phones, decided here, in the TLS layer. A server given `ServerOptions::place_live` issues
// a TLS 1.3 session ticket only to a connection that carried a call of someone signed in (its
// handler named the phone's place on it, SignedInMark::set), or that was itself resumed as a place
// still live, one for each such connection; the ticket carries the place (an id a sign-in never
// changes), sealed by the server's ticket key, so the phone's next connection resumes as its place
// for as long as the place lives. A ticket crosses the Wi-Fi in the clear in every resuming
// ClientHello, so its use proves nothing until the handshake has finished as a resumption (the
// binder checked and the client's Finished read): when the ticket opens its place is only chosen,
// and only once the handshake ends with the session reused is the connection its place's, counted
// in the place's own share of every limit after TLS (its wait after a cut, its connections, the
// phones' command queue), never its address's. Until then, and for good when the library drops
// the ticket (its hash is not the suite's, a TLS 1.2 hello carries it) or the handshake fails,
// the connection is its address's, met by its address's wait after a cut and handshake rate at
// the point a full handshake begins its work (the certificate callback, which a resumption never
// reaches). A ticket's use costs the server its decryption and one binder, each ticket held to a
// few uses of its own (a sniffed one replayed soon has none left, and is then set aside for a
// full handshake that the replaying address pays for) and all together to the server's share;
// a phone uses each ticket once, so nothing done with a copy of its tickets spends its turn. A
// ticket grants no right: it only chooses the share a connection is counted in, and every call
// still needs its session and, for a phone in use, its sign-in. A TLS 1.2 handshake's ticket
// names no place and is never resumed. The ticket keys are the owner's (TicketKeys), kept across
// restarts: a phone known before the main computer restarts is known from its first connection
// after it, before anyone at its address can spend the address's share.
#include "net/tls.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "net/detail/tls_context.hpp"
#include "net/detail/tls_gate.hpp"

namespace vantolo::net::detail {
// The ticket being opened on `ssl`'s connection, for the callback that reads its place.
void note_opening_ticket(SSL* ssl, const unsigned char* iv, std::size_t n);
}  // namespace vantolo::net::detail

namespace vantolo::net {

namespace {

constexpr const char* TLS12_SUITES = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  std::string text =
      code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown error"
           : "unknown error";
  ERR_clear_error();
  return text;
}

core::AppError refused(std::string_view what) {
  return core::AppError::invalid(std::string(what) + ": " + openssl_error_text());
}

// Wire form of the server's protocol list, then the pick: the first of the server's that the
// client offered. No overlap: no protocol is chosen and the handshake goes on without ALPN.
int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int ticket_keys_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Seals (enc 1) or opens (enc 0) a ticket with the context's kept keys: AES-256-CBC and
// HMAC-SHA-256, as the library's own keys do. 0: no ticket (sealing) or a ticket of no key kept
// (opening: a full handshake follows); 2: opened with an older key, renew it.
int on_ticket_key(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                  EVP_MAC_CTX* mac, int enc) {
  auto* keys =
      static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticket_keys_index()));
  if (keys == nullptr) return 0;
  if (enc == 0)
    detail::note_opening_ticket(
        ssl, iv, static_cast<std::size_t>(EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())));
  bool renew = false;
  std::optional<TicketKey> key = enc == 1 ? keys->issuing() : keys->opening(name, renew);
  if (!key) return 0;
  bool ok = true;
  if (enc == 1) {
    std::memcpy(name, key->name.data(), key->name.size());
    ok = RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) == 1 &&
         EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv) == 1;
  } else {
    ok = EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv) == 1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key->hmac.data(), key->hmac.size()),
      OSSL_PARAM_construct_end()};
  ok = ok && EVP_MAC_CTX_set_params(mac, params) == 1;
  OPENSSL_cleanse(&*key, sizeof(TicketKey));
  if (!ok) return -1;
  return renew ? 2 : 1;
}

}  // namespace

TicketKeys::TicketKeys(std::vector<TicketKey> kept, Now now, Store store)
    : keys_(std::move(kept)), now_(std::move(now)), store_(std::move(store)) {
  std::stable_sort(keys_.begin(), keys_.end(),
                   [](const TicketKey& a, const TicketKey& b) { return a.made > b.made; });
}

TicketKeys::~TicketKeys() { OPENSSL_cleanse(keys_.data(), keys_.size() * sizeof(TicketKey)); }

bool TicketKeys::rotate_locked(int64_t now) {
  bool changed = false;
  if (keys_.size() > MOST) {
    OPENSSL_cleanse(keys_.data() + MOST, (keys_.size() - MOST) * sizeof(TicketKey));
    keys_.resize(MOST);
    changed = true;
  }
  // A clock set back leaves the newest key sealing until it is a day old by the clock again.
  if (keys_.empty() || now - keys_.front().made >= ISSUE_FOR_S) {
    TicketKey fresh;
    fresh.made = now;
    if (RAND_bytes(fresh.name.data(), static_cast<int>(fresh.name.size())) == 1 &&
        RAND_bytes(fresh.aes.data(), static_cast<int>(fresh.aes.size())) == 1 &&
        RAND_bytes(fresh.hmac.data(), static_cast<int>(fresh.hmac.size())) == 1) {
      keys_.insert(keys_.begin(), fresh);
      if (keys_.size() > MOST) {
        OPENSSL_cleanse(&keys_.back(), sizeof(TicketKey));
        keys_.pop_back();
      }
      changed = true;
    }
    OPENSSL_cleanse(&fresh, sizeof fresh);
  }
  // A key sealed tickets until the next newer one was made; the last of them dies a ticket's
  // life after that.
  for (std::size_t i = 1; i < keys_.size(); ++i) {
    if (keys_[i - 1].made + TICKET_LIFE_S <= now) {
      OPENSSL_cleanse(keys_.data() + i, (keys_.size() - i) * sizeof(TicketKey));
      keys_.resize(i);
      changed = true;
      break;
    }
  }
  return changed;
}

bool TicketKeys::rotate() {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = rotate_locked(now_());
  }
  if (changed && store_) {
    std::lock_guard stored(store_mu_);
    std::vector<TicketKey> now_kept = keys();
    store_(now_kept);
    OPENSSL_cleanse(now_kept.data(), now_kept.size() * sizeof(TicketKey));
  }
  return changed;
}

std::vector<TicketKey> TicketKeys::keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

std::optional<TicketKey> TicketKeys::issuing() {
  rotate();
  std::lock_guard lock(mu_);
  if (keys_.empty()) return std::nullopt;
  return keys_.front();
}

std::optional<TicketKey> TicketKeys::opening(const unsigned char* name, bool& renew) {
  rotate();
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (CRYPTO_memcmp(keys_[i].name.data(), name, keys_[i].name.size()) == 0) {
      renew = i != 0;
      return keys_[i];
    }
  }
  return std::nullopt;
}

core::Result<std::shared_ptr<const TlsServerConfig>>
TlsServerConfig::make(const std::vector<std::string>& chain_der, const std::string& pkcs8_key_der,
                      std::vector<std::string> protocols, std::shared_ptr<TicketKeys> ticket_keys) {
  ERR_clear_error();
  auto ctx = std::make_shared<detail::TlsContext>();
  SSL_CTX* native = ctx->ssl.native_handle();
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  // Versions and suites are the program's, never the system's defaults: TLS 1.2 and 1.3, and
  // for 1.2 only forward-secret AEAD suites (1.3 has no other kind).
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, TLS12_SUITES) != 1)
    return core::fail(refused("the TLS versions or suites were refused"));
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (chain_der.empty()) return core::fail(core::AppError::invalid("no certificate"));
  for (size_t i = 0; i < chain_der.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(chain_der[i].data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain_der[i].size()));
    if (cert == nullptr) return core::fail(refused("the certificate cannot be read"));
    int ok = i == 0 ? SSL_CTX_use_certificate(native, cert) : SSL_CTX_add1_chain_cert(native, cert);
    X509_free(cert);
    if (ok != 1) return core::fail(refused("the certificate chain was refused"));
  }
  const auto* kp = reinterpret_cast<const unsigned char*>(pkcs8_key_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(pkcs8_key_der.size()));
  if (key == nullptr) return core::fail(refused("the key cannot be read"));
  int key_ok = SSL_CTX_use_PrivateKey(native, key);
  EVP_PKEY_free(key);
  if (key_ok != 1) return core::fail(refused("the key was refused"));
  if (SSL_CTX_check_private_key(native) != 1)
    return core::fail(refused("the key does not match the certificate"));

  for (const auto& p : protocols) {
    ctx->alpn_wire.push_back(static_cast<char>(p.size()));
    ctx->alpn_wire += p;
  }
  if (!ctx->alpn_wire.empty())
    SSL_CTX_set_alpn_select_cb(native, &select_protocol, &ctx->alpn_wire);
  if (ticket_keys) {
    if (SSL_CTX_set_ex_data(native, ticket_keys_index(), ticket_keys.get()) != 1 ||
        SSL_CTX_set_tlsext_ticket_key_evp_cb(native, &on_ticket_key) != 1)
      return core::fail(refused("the session ticket keys were refused"));
    ctx->ticket_keys = std::move(ticket_keys);
  }

  std::shared_ptr<TlsServerConfig> config(new TlsServerConfig());
  config->ctx_ = std::move(ctx);
  config->protocols_ = std::move(protocols);
  return std::shared_ptr<const TlsServerConfig>(std::move(config));
}

}  // namespace vantolo::net

namespace vantolo::net::detail {

namespace {

// How long a place's ticket lets its phone resume: as long as a browser keeps one at most.
constexpr long TICKET_LIFETIME_S = TicketKeys::TICKET_LIFE_S;
// What a ticket's data of ours begins with, before the place.
constexpr std::string_view PLACE_MARK = "place:";

int gate_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TlsGate* gate_of(SSL* ssl) { return static_cast<TlsGate*>(SSL_get_ex_data(ssl, gate_index())); }

int on_ticket_made(SSL* ssl, void*) {
  SSL_SESSION* session = SSL_get_session(ssl);
  TlsGate* gate = gate_of(ssl);
  if (session == nullptr) return 1;
  const std::string place = gate ? gate->ticket_place() : std::string();
  if (place.empty()) {
    SSL_SESSION_set1_ticket_appdata(session, nullptr, 0);
    return 1;
  }
  const std::string data = std::string(PLACE_MARK) + place;
  return SSL_SESSION_set1_ticket_appdata(session, data.data(), data.size());
}

SSL_TICKET_RETURN on_ticket_opened(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                                   SSL_TICKET_STATUS status, void*) {
  if (session == nullptr || (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW))
    return SSL_TICKET_RETURN_IGNORE;
  const bool renew = status == SSL_TICKET_SUCCESS_RENEW;
  void* data = nullptr;
  size_t len = 0;
  if (SSL_SESSION_get0_ticket_appdata(session, &data, &len) != 1 || data == nullptr)
    return SSL_TICKET_RETURN_IGNORE;
  std::string_view held(static_cast<const char*>(data), len);
  if (!held.starts_with(PLACE_MARK) || held.size() == PLACE_MARK.size())
    return SSL_TICKET_RETURN_IGNORE;
  TlsGate* gate = gate_of(ssl);
  if (gate == nullptr) return SSL_TICKET_RETURN_IGNORE;
  const std::string_view place = held.substr(PLACE_MARK.size());
  // A ticket past its own allowance (a copy replayed) is heard, not known: at the caps it counts
  // as any other hello.
  if (!gate->may_resume(place, gate->opening_ticket)) {
    gate->hello_heard({});
    return SSL_TICKET_RETURN_IGNORE;
  }
  gate->hello_heard(place);
  return renew ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_USE;
}

// Runs for a full handshake only, before its key exchange and signature.
int on_full_handshake(SSL* ssl, void*) {
  TlsGate* gate = gate_of(ssl);
  return gate == nullptr || gate->may_handshake() ? 1 : 0;
}

// The whole ClientHello has been read, before anything of it is acted on.
int on_hello(SSL* ssl, int*, void*) {
  if (TlsGate* gate = gate_of(ssl)) gate->hello_heard({});
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

void attach_gate(SSL* ssl, TlsGate* gate) { SSL_set_ex_data(ssl, gate_index(), gate); }

void note_opening_ticket(SSL* ssl, const unsigned char* iv, std::size_t n) {
  if (TlsGate* gate = gate_of(ssl); gate != nullptr)
    gate->opening_ticket.assign(reinterpret_cast<const char*>(iv), n);
}

void watch_hellos(SSL_CTX* ctx) { SSL_CTX_set_client_hello_cb(ctx, &on_hello, nullptr); }

void arm_known_phones(SSL_CTX* ctx) {
  // No ticket at the end of a handshake: only the connection's own ask issues one. No session
  // cache: a resumption by session id would pass by the ticket's place and the address's limits.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(ctx, TICKET_LIFETIME_S);
  SSL_CTX_set_session_ticket_cb(ctx, &on_ticket_made, &on_ticket_opened, nullptr);
  SSL_CTX_set_cert_cb(ctx, &on_full_handshake, nullptr);
}

}  // namespace vantolo::net::detail
