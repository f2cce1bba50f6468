// TLS server configuration from in-memory DER: a certificate chain and a PKCS#8 key, no client
// certificates, TLS 1.2 (forward-secret AEAD suites only) and 1.3, and the application protocols
// the server offers by ALPN, and the keys its session tickets are sealed with (the library's own,
// new at every start, unless given).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vantolo::net {

namespace detail {
struct TlsContext;  // the OpenSSL context; in tls.cpp
}

// One key TLS session tickets are sealed with: its name (the first bytes of every ticket it
// seals), the AES-256 key that encrypts them and the HMAC-SHA-256 key that signs them, and when it
// was made (Unix seconds). Secret: never logged.
struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> aes{};
  std::array<unsigned char, 32> hmac{};
  int64_t made = 0;
};

// The server's ticket keys, kept by its owner across restarts so that a ticket issued before one
// still opens after it. The newest key seals every new ticket; once it is ISSUE_FOR_S old a new
// one is made to seal with, and an older key still opens tickets (which are then renewed) until
// the key that took over from it is TICKET_LIFE_S old, when the last ticket it sealed is past its
// life. Shared by every connection's callbacks, from any thread.
class TicketKeys {
 public:
  static constexpr int64_t ISSUE_FOR_S = 24L * 3600;
  // As long as any ticket lives (the server's session lifetime).
  static constexpr int64_t TICKET_LIFE_S = 7L * 24 * 3600;
  // Keys kept at most, whatever was kept before: a new key a day and each dropped a week after
  // its successor make nine.
  static constexpr std::size_t MOST = 16;
  using Now = std::function<int64_t()>;
  // Given the keys to keep, newest first, each time they change; runs on the thread whose
  // ticket found the keys due a change, inside its handshake.
  using Store = std::function<void(const std::vector<TicketKey>&)>;

  // `kept`: what the last run stored, in any order; rotated at the first ticket or `rotate`.
  TicketKeys(std::vector<TicketKey> kept, Now now, Store store = {});
  ~TicketKeys();
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;

  // Makes a new key when there is none or the newest is ISSUE_FOR_S old, and drops the keys whose
  // tickets are all past their life; stores the keys when they changed. Whether they did.
  bool rotate();
  // The keys now, newest first.
  std::vector<TicketKey> keys() const;
  // The key a new ticket is sealed with, after a rotation; none when no key could be made.
  std::optional<TicketKey> issuing();
  // The key of `name` (16 bytes), after a rotation; `renew` is set when it is no longer the one
  // new tickets are sealed with. None: no key of that name is kept.
  std::optional<TicketKey> opening(const unsigned char* name, bool& renew);

 private:
  bool rotate_locked(int64_t now);
  mutable std::mutex mu_;
  std::vector<TicketKey> keys_;  // newest first; guarded by mu_
  Now now_;
  Store store_;
  std::mutex store_mu_;  // one store at a time, each of the keys as they are when it runs
};

class TlsServerConfig {
 public:
  // `chain_der`: the server's certificate first, then its issuers. `protocols`: ALPN names in
  // the server's order of preference. An Invalid error with the library's own text when it does
  // not accept the chain or the key (or the key does not match the certificate).
  static core::Result<std::shared_ptr<const TlsServerConfig>>
  make(const std::vector<std::string>& chain_der, const std::string& pkcs8_key_der,
       std::vector<std::string> protocols, std::shared_ptr<TicketKeys> ticket_keys = nullptr);

  // Shared by every connection; the library only reads it once set up.
  detail::TlsContext& context() const { return *ctx_; }
  const std::vector<std::string>& protocols() const { return protocols_; }

 private:
  TlsServerConfig() = default;
  std::shared_ptr<detail::TlsContext> ctx_;
  std::vector<std::string> protocols_;
};

}  // namespace vantolo::net
