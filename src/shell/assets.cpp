// The embedded-file lookup: path clean-up, fallbacks to the page, and the type of the answer.
#include "shell/assets.hpp"

#include <array>
#include <cstdint>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "shell/embedded_files.hpp"

namespace vantolo::shell {

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) { return core::decode_hex_escapes(in, "%"); }

namespace {

// Compares whole keys byte for byte, so a key needs its leading "/" and exact case. The pointer
// leads into the embedded table itself, not to a copy; null means no entry matched.
const detail::EmbeddedFile* find_file(std::string_view key) {
  for (const auto& f : detail::embedded_files()) {
    if (f.path == key) return &f;
  }
  return nullptr;
}

// The size test comes first because substr throws when `at` lies past the end. Input too short for
// the signature is simply no match: "ftyp" at 4 needs at least 8 bytes.
bool starts_with(std::string_view bytes, std::string_view sig, std::size_t at = 0) {
  return bytes.size() >= at + sig.size() && bytes.substr(at, sig.size()) == sig;
}

using namespace std::string_view_literals;

}  // namespace

// Signatures are tried in table order and the first match decides. An empty result makes the
// callers below fall back to mime_from_name.
std::string_view mime_from_bytes(std::string_view b) {
  struct Signature {
    // Entries holding zero bytes need the sv suffix: converted from a plain literal,
    // "\x00\x00\x01\x00" would end at its first zero, become empty and match every file.
    std::string_view bytes;
    std::size_t at;
    // Empty marks a container whose type needs a further look at its content.
    std::string_view mime;
  };
  // Binary formats only: text formats are typed by their names.
  static constexpr std::array<Signature, 22> signatures{{
      {"\xFF\xD8\xFF"sv, 0, "image/jpeg"},
      {"\x89PNG\r\n\x1A\n"sv, 0, "image/png"},
      {"GIF87a"sv, 0, "image/gif"},
      {"GIF89a"sv, 0, "image/gif"},
      {"\x00\x00\x01\x00"sv, 0, "image/vnd.microsoft.icon"},
      {"II*\x00"sv, 0, "image/tiff"},
      {"MM\x00*"sv, 0, "image/tiff"},
      {"wOFF"sv, 0, "application/font-woff"},
      {"wOF2"sv, 0, "application/font-woff"},
      {"\x00\x01\x00\x00\x00"sv, 0, "application/font-sfnt"},
      {"OTTO"sv, 0, "application/font-sfnt"},
      {"%PDF-"sv, 0, "application/pdf"},
      {"PK\x03\x04"sv, 0, "application/zip"},
      {"\x1F\x8B"sv, 0, "application/gzip"},
      {"\x00"
       "asm"sv,
       0, "application/wasm"},
      {"7z\xBC\xAF\x27\x1C"sv, 0, "application/x-7z-compressed"},
      {"SQLite format 3\x00"sv, 0, "application/vnd.sqlite3"},
      {"ID3"sv, 0, "audio/mpeg"},
      {"OggS"sv, 0, "audio/ogg"},
      {"fLaC"sv, 0, "audio/x-flac"},
      {"\x1A\x45\xDF\xA3"sv, 0, "video/webm"},
      {"ftyp"sv, 4, ""},  // ISO media: decided by its brand below
  }};
  for (const auto& sig : signatures) {
    if (!starts_with(b, sig.bytes, sig.at)) continue;
    if (!sig.mime.empty()) return sig.mime;
    // The brand is bytes 8 to 11, right after "ftyp". With fewer than 12 bytes it stays empty and
    // the answer is video/mp4, as for any brand not listed here.
    std::string_view brand = b.size() >= 12 ? b.substr(8, 4) : std::string_view{};
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heif";
    return "video/mp4";
  }
  // RIFF holds a four-byte size at 4 and its form type at 8. A form not listed falls through and
  // ends as an empty result.
  if (starts_with(b, "RIFF") && b.size() >= 12) {
    if (b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.substr(8, 4) == "WAVE") return "audio/x-wav";
    if (b.substr(8, 4) == "AVI ") return "video/x-msvideo";
  }
  // "BM" alone is too weak a mark: also ask for the header's reserved words to be zero.
  if (b.size() >= 10 && starts_with(b, "BM") && b.substr(6, 4) == "\x00\x00\x00\x00"sv) {
    return "image/bmp";
  }
  return {};
}

// The match is case-sensitive and uses only the last extension: "app.min.js" gives "js", while
// "APP.JS" finds no entry and becomes text/html.
std::string_view mime_from_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string_view ext = name.substr(dot + 1);
  struct Entry {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr std::array<Entry, 16> table{{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& e : table) {
    if (e.ext == ext) return e.mime;
  }
  return "text/html";
}

std::optional<Asset> serve_embedded_asset(std::string_view path) {
  // One trailing slash goes before decoding: "/" becomes empty and so "index.html", and "/docs/"
  // is looked up like "/docs".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = core::to_valid_utf8(percent_decode(path));
  std::string name = decoded.empty()          ? std::string("index.html")
                     : decoded.front() == '/' ? decoded.substr(1)
                                              : decoded;

  const detail::EmbeddedFile* file = nullptr;
  // The order is the priority: "/docs" tries "/docs", "/docs.html", "/docs/index.html", then the
  // page. `file` points into the table, so it outlives these temporary keys.
  for (const std::string& key :
       {"/" + name, "/" + name + ".html", "/" + name + "/index.html", std::string("/index.html")}) {
    if ((file = find_file(key)) != nullptr) break;
  }
  if (file == nullptr) return std::nullopt;

  // The type follows the name asked for, so a missing script is answered as script.
  std::string_view mime;
  // A name ending in ".svg" is typed by name alone. For others a binary signature outranks the
  // extension.
  if (!name.ends_with(".svg")) mime = mime_from_bytes(file->bytes);
  if (mime.empty()) mime = mime_from_name(name);
  return Asset{file->bytes, std::string(mime)};
}

// Unlike serve_embedded_asset, this neither decodes the name, trims a slash nor tries other keys.
std::optional<Asset> find_embedded_file(std::string_view name) {
  const detail::EmbeddedFile* file = find_file("/" + std::string(name));
  if (file == nullptr) return std::nullopt;
  std::string_view mime;
  if (!name.ends_with(".svg")) mime = mime_from_bytes(file->bytes);
  if (mime.empty()) mime = mime_from_name(name);
  return Asset{file->bytes, std::string(mime)};
}

}  // namespace vantolo::shell
