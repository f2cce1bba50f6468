// The lookup of the embedded interface files: a request path to the file's bytes and MIME type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantolo::shell {

struct Asset {
  std::string_view bytes;  // the embedded bytes, valid for the life of the process
  std::string mime;
};

// Any thread may call it. A path that names no file answers the page ("/index.html"), typed by
// the name asked for.
std::optional<Asset> serve_embedded_asset(std::string_view path);

// The embedded file of exactly this name (relative to the interface's root, no leading "/"),
// typed by its bytes or name; none when there is no such file. Phones' screens decide their own
// fallback and caching from it.
std::optional<Asset> find_embedded_file(std::string_view name);

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in);

// The MIME type worked out from a file's leading bytes, or empty when no binary signature fits.
std::string_view mime_from_bytes(std::string_view bytes);
// The MIME type of a name by the part after its last ".".
std::string_view mime_from_name(std::string_view name);

}  // namespace vantolo::shell
