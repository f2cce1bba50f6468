// Unicode text rules on top of utf8proc's character tables.
#include "core/text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdlib>
#include <vector>

#include "core/log_text.hpp"
#include "core/utf8.hpp"

namespace vantolo::core {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// An undecodable byte comes back as U+FFFD with a length of 1 and `valid` set to false. That flag
// tells it apart from a real U+FFFD in the text, which is valid and three bytes long.
struct Decoded {
  char32_t cp;
  size_t len;  // bytes consumed
  bool valid;
};

// Callers pass `i` below s.size(). A failure consumes a single byte, so loops that add `len` keep
// moving and try again at the next byte: E2 82 41 gives two invalid bytes and then a valid "A".
Decoded decode_at(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {kReplacement, 1, false};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n), true};
}

// Start of the code point that ends just before byte `end`, if the bytes there form one.
bool decode_before(std::string_view s, size_t end, size_t& start, char32_t& cp) {
  size_t back = 1;
  while (back <= 4 && back <= end) {
    auto b = static_cast<unsigned char>(s[end - back]);
    if ((b & 0xC0) != 0x80) {
      Decoded d = decode_at(s, end - back);
      // The sequence has to end exactly at `end`. In 41 80 the scan passes 80 and reaches "A" with
      // `back` at 2, but the length there is 1, so the stray 80 isn't taken as part of it.
      if (d.valid && d.len == back) {
        start = end - back;
        cp = d.cp;
        return true;
      }
      return false;
    }
    ++back;
  }
  return false;
}

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

bool is_cased(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT)
    return true;
  auto i = static_cast<utf8proc_int32_t>(c);
  return utf8proc_tolower(i) != i || utf8proc_toupper(i) != i;
}

// Close to Unicode's Case_Ignorable: marks, format characters, modifiers and the word-internal
// punctuation that may stand inside a word.
bool is_case_ignorable(char32_t c) {
  switch (c) {
  case U'\'':
  case U'.':
  case U':':
  case U'^':
  case U'`':
  case 0x00B7:
  case 0x2018:
  case 0x2019:
  case 0x2024:
  case 0x2027:
    return true;
  default:
    break;
  }
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME ||
         cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// A capital sigma at the end of a word lowers to the final form.
bool is_final_sigma(const std::vector<char32_t>& cps, size_t i) {
  bool cased_before = false;
  for (size_t j = i; j-- > 0;) {
    if (is_case_ignorable(cps[j])) continue;
    cased_before = is_cased(cps[j]);
    break;
  }
  if (!cased_before) return false;
  // The first character that isn't ignorable decides. In "ΟΣ." the full stop is skipped and the
  // end is reached, so the sigma is final; a letter after it would make it a middle one. A sigma
  // with no cased letter before it has already been answered above.
  for (size_t j = i + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    return !is_cased(cps[j]);
  }
  return true;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_at(text, begin);
    if (!d.valid || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  size_t end = text.size();
  // An invalid byte ends the trimming and stays. Text made of white space alone has `begin` at its
  // end already, so this loop doesn't run and the result is empty.
  while (end > begin) {
    size_t start = 0;
    char32_t cp = 0;
    if (!decode_before(text, end, start, cp) || start < begin || !is_white_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).len;
  return n;
}

std::string first_chars(std::string_view text, size_t n) {
  size_t end = 0;
  // Steps as char_count does, so a cut never falls inside a valid code point, though it can part a
  // letter from a combining mark after it. An `n` past the end gives the whole text.
  for (size_t count = 0; end < text.size() && count < n; ++count) end += decode_at(text, end).len;
  return std::string(text.substr(0, end));
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (!d.valid || !is_white_space(d.cp)) out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::string to_lower(std::string_view text) {
  // The sigma rule looks at neighbours on both sides, so the whole text is decoded first. Invalid
  // bytes leave as U+FFFD, not as they came in.
  std::vector<char32_t> cps = decode_all(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == 0x0130) {  // capital I with dot: "i" and a combining dot above
      out += 'i';
      append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {
      append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode_all(text)) {
    // utf8proc_toupper maps one code point to one, so characters that grow are spelled out here;
    // `continue` goes on to the next code point and skips the append below the switch.
    switch (c) {
    case 0x00DF:
      out += "SS";
      continue;
    case 0xFB00:
      out += "FF";
      continue;
    case 0xFB01:
      out += "FI";
      continue;
    case 0xFB02:
      out += "FL";
      continue;
    case 0xFB03:
      out += "FFI";
      continue;
    case 0xFB04:
      out += "FFL";
      continue;
    case 0xFB05:
    case 0xFB06:
      out += "ST";
      continue;
    default:
      break;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

std::string fold(std::string_view text) {
  // utf8proc_map fails on invalid UTF-8, so the text is repaired first. Folding can lengthen it
  // ("ß" becomes "ss"), and no normalization is asked for: a composed "é" and an "e" with a
  // combining accent stay different.
  std::string valid = to_valid_utf8(text);
  utf8proc_uint8_t* mapped = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                        static_cast<utf8proc_ssize_t>(valid.size()), &mapped, UTF8PROC_CASEFOLD);
  if (n < 0) return to_lower(valid);  // only on allocation failure: lower case is the next best
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  std::free(mapped);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.valid)
      out.append(text.substr(i, d.len));
    else
      append_utf8(out, kReplacement);
    i += d.len;
  }
  return out;
}

}  // namespace vantolo::core

namespace vantolo::core {

std::string clip_text(std::string_view text, size_t n) {
  // Trimming comes before counting, so outer spaces use up none of the limit. A cut result has n +
  // 1 code points with the ellipsis: " abcd " with n = 3 gives "abc…".
  std::string t = trim(text);
  if (char_count(t) <= n) return t;
  return first_chars(t, n) + "\u2026";
}

}  // namespace vantolo::core

namespace vantolo::core {

std::string escape_for_log(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  auto code = [&](unsigned cp) { out += fmt::format("\\u{:04x}", cp); };
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // A backslash is doubled so that a typed backslash followed by "n" can't be confused with the
    // escape for a real line break.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      code(c);
    } else if (c == 0xc2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      code(static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else if (c == 0xe2 && i + 2 < valid.size() && valid[i + 1] == '\x80' &&
               (valid[i + 2] == '\xa8' || valid[i + 2] == '\xa9')) {
      code(valid[i + 2] == '\xa8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vantolo::core
