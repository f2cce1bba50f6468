// The redirect to the phone port, by the byte rules of the Host header and the query.
#include "hub/redirect.hpp"

#include <fmt/format.h>

#include <string_view>

namespace vantolo::hub {

namespace {

// Compares whole pieces between '&' signs: "a=1&plain" matches, "plain=1" does not. Without a
// further '&', substr takes all that is left, so the last piece is checked before the loop ends.
bool has_plain_piece(std::string_view query) {
  while (true) {
    size_t amp = query.find('&');
    if (query.substr(0, amp) == "plain") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '[' || c == ']';
}

}  // namespace

std::optional<net::Response> redirect_plain_http(uint16_t phone_port, const net::Request& head) {
  if (head.method != "GET") return std::nullopt;
  std::string_view path = head.path.empty() ? std::string_view("/") : std::string_view(head.path);
  if (path != "/" && path != "/index.html") return std::nullopt;
  if (head.target.find('?') != std::string::npos && has_plain_piece(head.query))
    return std::nullopt;
  auto host_header = head.first_header("host");
  if (!host_header) return std::nullopt;
  // Covers the port too, which is cut off below and so never reaches host_char.
  for (unsigned char c : *host_header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string_view host = *host_header;
  size_t colon = host.rfind(':');
  // A ']' after the last colon means that colon is inside an IPv6 literal: "[::1]:80" becomes
  // "[::1]", while "[::1]" stays whole.
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // A Host of ":80" ends up here.
  if (host.empty()) return std::nullopt;
  // Keeps out characters such as '/', '@' and '?', which would change where the location points.
  for (char c : host) {
    if (!host_char(c)) return std::nullopt;
  }
  net::Response r;
  r.status = 307;
  r.with_header("location", fmt::format("https://{}:{}/", host, phone_port));
  return r;
}

}  // namespace vantolo::hub
