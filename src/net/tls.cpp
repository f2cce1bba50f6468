// The TLS server context over OpenSSL 3 through Asio's ssl::context, built from DER in memory;
// ALPN chooses by the server's order among what the client offers.
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/detail/tls_context.hpp"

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

}  // namespace

core::Result<std::shared_ptr<const TlsServerConfig>>
TlsServerConfig::make(const std::vector<std::string>& chain_der, const std::string& pkcs8_key_der,
                      std::vector<std::string> protocols) {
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

  std::shared_ptr<TlsServerConfig> config(new TlsServerConfig());
  config->ctx_ = std::move(ctx);
  config->protocols_ = std::move(protocols);
  return std::shared_ptr<const TlsServerConfig>(std::move(config));
}

}  // namespace vantolo::net
