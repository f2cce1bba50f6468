// The context behind a TlsServerConfig, for the server's own translation unit.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "net/tls.hpp"

namespace vantolo::net::detail {

struct TlsContext {
  // Before `ssl`, so it outlives the context whose callback reads it.
  std::shared_ptr<TicketKeys> ticket_keys;
  boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_server};
  std::string alpn_wire;  // length-prefixed protocol names, read by the selection callback
};

}  // namespace vantolo::net::detail
