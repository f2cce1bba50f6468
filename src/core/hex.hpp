// Hexadecimal digits: bytes written as lower-case pairs, pairs read back, and the escapes that
// spell a byte as a marker and two digits ("%2F", "\x20").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantolo::core {

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_value(char c);

// Appends two lower-case digits per byte.
void append_hex(std::string& out, std::span<const uint8_t> bytes);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const uint8_t> bytes);

// The bytes an even number of hex digits (either case) spell, or none for any other text.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// Every `marker` followed by two hex digits becomes the byte they spell; everything else, a
// marker without two digits after it included, stays as it is.
std::string decode_hex_escapes(std::string_view text, std::string_view marker);

}  // namespace vantolo::core
