// What the TLS layer's callbacks ask of the connection they run for (see the rule at the top of
// tls.cpp): each is called on the connection's strand, inside its handshake or its writes.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace vantolo::net::detail {

class TlsGate {
 public:
  enum class Resume { Known, NotAPlace, Refused };
  // A full handshake is about to cost the server its key exchange and signature: whether the
  // connection's address may have one now (its wait after a cut, its handshake rate).
  virtual bool may_handshake() = 0;
  // The client resumes a session issued for `place`: Known when the place is still one and its
  // own limits let it in (the connection is its from now on), Refused when they do not,
  // NotAPlace when the place is gone (a full handshake then follows, judged as any other).
  virtual Resume resume_as(std::string_view place) = 0;
  // The place a session ticket issued now names; empty: none.
  virtual std::string ticket_place() = 0;
  // The client's whole ClientHello has come (`place` empty), or it offers a ticket naming `place`:
  // at the caps it is no longer silent.
  virtual void hello_heard(std::string_view place) = 0;

 protected:
  ~TlsGate() = default;
};

// Ties `gate` to `ssl` for the callbacks; it must outlive the handshake and the writes.
void attach_gate(SSL* ssl, TlsGate* gate);
// Sets the callbacks on a server's context: from now on it issues tickets only when asked
// (SSL_new_session_ticket), each naming its connection's place.
void arm_known_phones(SSL_CTX* ctx);
// Tells the gate of each connection of a server's context when its ClientHello has come.
void watch_hellos(SSL_CTX* ctx);

}  // namespace vantolo::net::detail
