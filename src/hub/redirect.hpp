// The till port's guard that sends a phone opening the plain page to the secure one.
#pragma once

#include <cstdint>
#include <optional>

#include "net/http_server.hpp"

namespace vantolo::hub {

// A GET of "/" or "/index.html" without the query piece "plain", with a usable Host, answers 307
// to "https://{host}:{phone_port}/"; every other request passes (nullopt). Never fails.
std::optional<net::Response> redirect_plain_http(uint16_t phone_port, const net::Request& head);

}  // namespace vantolo::hub
