// UTF-8 one sequence at a time: the step that tells a well-formed sequence from the maximal
// subpart of an ill-formed one, and the encoding of one code point. Inline: the record readers
// take this step for every byte of 0x80 or more.
#pragma once

#include <cstddef>
#include <string>

namespace vantolo::core {

struct Utf8Step {
  size_t len;  // bytes taken: the whole sequence, or the longest start of one that could be valid
  bool valid;
};

// One UTF-8 sequence at `p` (which holds a byte of 0x80 or more, before `end`). An invalid
// sequence takes the longest prefix that could have begun a valid one, at least one byte, so
// that one U+FFFD stands for it.
inline Utf8Step utf8_step(const unsigned char* p, const unsigned char* end) {
  unsigned char b = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0)
      lo = 0xA0;
    else if (b == 0xED)
      hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0)
      lo = 0x90;
    else if (b == 0xF4)
      hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t have = static_cast<size_t>(end - p) - 1;
  for (size_t i = 1; i <= need; ++i) {
    if (i > have) return {i, false};
    unsigned char c = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) return {i, false};
  }
  return {need + 1, true};
}

// The code point as UTF-8; a surrogate or a value past U+10FFFF, which UTF-8 cannot carry,
// becomes U+FFFD.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vantolo::core
