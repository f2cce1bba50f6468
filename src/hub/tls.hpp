// The shop's own certificate authority, kept in the data folder's "tls" folder, the server
// certificate it issues at every start of hosting for this computer's names, and the keys the
// phones' TLS session tickets are sealed with, kept there too so a phone's ticket outlives a
// restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
// `now_unix` is the one reading of the clock for each certificate's dates; `now` is the clock the
// ticket keys rotate by (when empty, `now_unix` for ever). The ticket keys are those of
// keep_ticket_keys.
core::Result<ShopTls> load_or_make_shop_certificates(const std::filesystem::path& data_dir,
                                                     const std::string& shop_name,
                                                     const std::vector<std::string>& addresses,
                                                     int64_t now_unix,
                                                     std::function<int64_t()> now = {});

// The file of `data_dir`/tls the ticket keys are kept in.
inline constexpr const char* TICKET_KEYS_FILE = "ticket-keys";
// The ticket keys kept in `data_dir`/tls, rotated by `now`, each change written back (mode 0600,
// a new file renamed over the old). A file that cannot be read, is short or is garbage, or a
// link, pipe or folder in its place, is replaced by new keys, logged, never fatal; a write that
// fails is logged and the keys serve from memory.
std::shared_ptr<net::TicketKeys> keep_ticket_keys(const std::filesystem::path& data_dir,
                                                  std::function<int64_t()> now);

// GET "/shop-certificate.crt": the authority's certificate in DER, for a phone to install
// before it trusts the secure page.
void add_certificate_route(net::Router& router, std::string ca_der);

}  // namespace vantolo::hub
