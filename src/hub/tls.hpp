// The shop's own certificate authority, kept in the data folder's "tls" folder, and the server
// certificate it issues at every start of hosting for this computer's names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/http_server.hpp"
#include "net/tls.hpp"

namespace vantolo::hub {

struct ShopTls {
  std::string ca_der;  // the authority's certificate, as served on "/shop-certificate.crt"
  std::shared_ptr<const net::TlsServerConfig> config;
  std::string server_der;  // the server certificate this start serves (never stored)
};

// What the phone port offers by ALPN, in order.
std::vector<std::string> phone_protocols();

// Reloads the authority of `data_dir`/tls (or makes and stores a new one when either file is
// missing or unreadable, or when the stored key is not the certificate's), then issues a fresh
// server certificate for "localhost", each of `addresses` (IPv4 or IPv6 text) and 127.0.0.1.
// `now_unix` is the one reading of the clock for each certificate's dates.
core::Result<ShopTls> load_or_make_shop_certificates(const std::filesystem::path& data_dir,
                                                     const std::string& shop_name,
                                                     const std::vector<std::string>& addresses,
                                                     int64_t now_unix);

// GET "/shop-certificate.crt": the authority's certificate in DER, for a phone to install
// before it trusts the secure page.
void add_certificate_route(net::Router& router, std::string ca_der);

}  // namespace vantolo::hub
