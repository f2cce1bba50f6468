// The context behind a TlsServerConfig, for the server's own translation unit.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace vantolo::net::detail {

struct TlsContext {
  boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_server};
  std::string alpn_wire;  // length-prefixed protocol names, read by the selection callback
};

}  // namespace vantolo::net::detail
