// Hexadecimal writing and reading.
#include "core/hex.hpp"

namespace vantolo::core {

// Turns bytes into hex digits and back, with hex_value as the shared digit reader: its -1 makes
// hex_decode reject the whole text, but makes decode_hex_escapes copy the marker through
// unchanged.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The shift binds tighter than the or: "2F" gives 2 << 4 | 15, which is 47.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string decode_hex_escapes(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An empty marker matches nothing, and the last test makes sure both digit positions exist.
    if (!marker.empty() && text.substr(i).starts_with(marker) &&
        i + marker.size() + 1 < text.size()) {
      int hi = hex_value(text[i + marker.size()]);
      int lo = hex_value(text[i + marker.size() + 1]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own ++i takes the final step. Decoded bytes are not scanned again, so with
        // marker "%" the text "%2541" becomes "%41".
        i += marker.size() + 1;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace vantolo::core
