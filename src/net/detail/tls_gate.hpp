// What the TLS layer's callbacks ask of the connection they run for (see the rule at the top of
// tls.cpp): each is called on the connection's strand, inside its handshake or its writes.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace vantolo::net::detail {

class TlsGate {
 public:
  // A full handshake is about to cost the server its key exchange and signature: whether the
  // connection's address may have one now (its wait after a cut, its handshake rate).
  virtual bool may_handshake() = 0;
  // The client offers a ticket of ours issued for `place`; nothing proves yet that it holds the
  // ticket's secret (a ticket crosses the air in the clear in every resuming hello). `ticket`
  // tells this one ticket from every other. True: the handshake goes on as a resumption, the place
  // chosen but not yet taken; false: the ticket is set aside and a full handshake follows, judged
  // as any other.
  virtual bool may_resume(std::string_view place, std::string_view ticket) = 0;
  // The place a session ticket issued now names; empty: none.
  virtual std::string ticket_place() = 0;
  // The client's whole ClientHello has come (`place` empty), or it offers a ticket naming `place`:
  // at the caps it is no longer silent.
  virtual void hello_heard(std::string_view place) = 0;

  // Set by the ticket key callback as a ticket is opened: its IV, unique to the ticket.
  std::string opening_ticket;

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
