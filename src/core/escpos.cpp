// The ESC/POS builder: printer command bytes and the line layouts of receipts.
#include "core/escpos.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vantolo::core {

std::string printable_ascii(std::string_view text) {
  // After the repair every code point is valid UTF-8, so each one is exactly one byte that is
  // not a continuation byte (10xxxxxx); an invalid byte has become one U+FFFD.
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (char ch : valid) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) == 0x80) continue;
    out.push_back(b >= 32 && b <= 126 ? ch : '?');
  }
  return out;
}

EscPosBuffer::EscPosBuffer(bool wide) : bytes_("\x1B\x40"), wide_(wide) {}

void EscPosBuffer::align(uint8_t n) {
  bytes_ += "\x1B\x61";
  bytes_.push_back(static_cast<char>(n));
}

void EscPosBuffer::bold(bool on) { bytes_.append(on ? "\x1B\x45\x01" : "\x1B\x45\x00", 3); }

void EscPosBuffer::double_size(bool on) {
  bytes_.append(on ? "\x1D\x21\x11" : "\x1D\x21\x00", 3);
  double_size_ = on;
}

void EscPosBuffer::feed(uint8_t lines) {
  bytes_ += "\x1B\x64";
  bytes_.push_back(static_cast<char>(lines));
}

void EscPosBuffer::cut() { bytes_ += "\x1D\x56\x42\x03"; }

void EscPosBuffer::text_line(std::string_view text) {
  bytes_ += printable_ascii(text);
  bytes_.push_back('\n');
}

void EscPosBuffer::two_columns(std::string_view left, std::string_view right) {
  const size_t w = width();
  const std::string r = printable_ascii(right);
  // After printable_ascii one character is one byte, so cutting its bytes cuts characters.
  std::string l;
  if (r.size() + 1 < w && !left.empty()) {
    l = printable_ascii(left);
    l.resize(std::min(l.size(), w - r.size() - 1));
  }
  bytes_ += l;
  if (w > r.size() + l.size()) bytes_.append(w - r.size() - l.size(), ' ');
  bytes_ += r;
  bytes_.push_back('\n');
}

void EscPosBuffer::rule() {
  bytes_.append(width(), '-');
  bytes_.push_back('\n');
}

size_t EscPosBuffer::width() const {
  const size_t normal = wide_ ? 48 : 32;
  return double_size_ ? normal / 2 : normal;
}

}  // namespace vantolo::core
