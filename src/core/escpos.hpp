// The ESC/POS print job builder for 58 mm and 80 mm receipt printers: a byte buffer that
// starts with the printer's reset and offers text lines, two-column lines, rules and the few
// printer commands the receipts use. It does no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantolo::core {

// Each code point becomes one byte: itself when it is 32 to 126, else "?". A byte of invalid
// UTF-8 counts as one code point, so it too prints as one "?".
std::string printable_ascii(std::string_view text);

inline constexpr uint8_t ESCPOS_ALIGN_LEFT = 0;
inline constexpr uint8_t ESCPOS_ALIGN_CENTRE = 1;

class EscPosBuffer {
 public:
  // A job for 80 mm paper when `wide`, else 58 mm; it opens with the reset (1B 40).
  explicit EscPosBuffer(bool wide);

  void align(uint8_t n);
  void bold(bool on);
  // Also switches the width of later rules and two-column lines to the double-size width.
  void double_size(bool on);
  void feed(uint8_t lines);
  void cut();
  // The text and a line feed; never wrapped or cut here (the printer wraps a long line).
  void text_line(std::string_view text);
  // The right text whole and ending in the last column; the left text cut so that at least
  // one space stands between them, and dropped when the right text leaves no room.
  void two_columns(std::string_view left, std::string_view right);
  // A full-width line of "-".
  void rule();

  // Characters on one line at the current size: 32 or 48, halved in double size.
  size_t width() const;
  bool wide() const { return wide_; }
  bool double_size_on() const { return double_size_; }
  // The job so far: printer bytes, not text.
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  bool wide_;
  bool double_size_ = false;
};

}  // namespace vantolo::core
