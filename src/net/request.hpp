// Readers of a request's parts that every route set shares: the content type, form-encoded
// text, the bearer token, the cookies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_server.hpp"

namespace vantolo::net {

// Whether a Content-Type value names JSON: "application/json" or "application/…+json", any
// parameters after ";" ignored, the type compared without regard to case.
bool is_json_content_type(std::optional<std::string_view> header);

// Form decoding of one name or value: "+" is a space, then "%XX" its byte.
std::string form_decode(std::string_view text);

// The token of the first "authorization" header when it is "Bearer " (capital B, one space)
// followed by the token, taken as it is (not trimmed; it may be empty). None when the header is
// missing or empty, holds a byte outside visible ASCII and tab, or does not start so.
std::optional<std::string_view> bearer_token(const Request& req);

// The cookies the request carries, in order, over every "cookie" field (HTTP/2 may send one
// field per cookie): each field split at ";", each piece at its first "=", with the spaces and
// tabs around name and value taken off. Pieces without "=" or with an empty name are skipped.
// The views point into `req`.
std::vector<std::pair<std::string_view, std::string_view>> cookies(const Request& req);

}  // namespace vantolo::net
