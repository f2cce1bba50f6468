// TLS server configuration from in-memory DER: a certificate chain and a PKCS#8 key, no client
// certificates, TLS 1.2 (forward-secret AEAD suites only) and 1.3, and the application protocols
// the server offers by ALPN.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vantolo::net {

namespace detail {
struct TlsContext;  // the OpenSSL context; in tls.cpp
}

class TlsServerConfig {
 public:
  // `chain_der`: the server's certificate first, then its issuers. `protocols`: ALPN names in
  // the server's order of preference. An Invalid error with the library's own text when it does
  // not accept the chain or the key (or the key does not match the certificate).
  static core::Result<std::shared_ptr<const TlsServerConfig>>
  make(const std::vector<std::string>& chain_der, const std::string& pkcs8_key_der,
       std::vector<std::string> protocols);

  // Shared by every connection; the library only reads it once set up.
  detail::TlsContext& context() const { return *ctx_; }
  const std::vector<std::string>& protocols() const { return protocols_; }

 private:
  TlsServerConfig() = default;
  std::shared_ptr<detail::TlsContext> ctx_;
  std::vector<std::string> protocols_;
};

}  // namespace vantolo::net
