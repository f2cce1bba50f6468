// Unicode rules for typed text: trimming by the White_Space property, lengths in code points,
// lower-casing, upper-casing and case folding. Never locale-dependent and never byte-wise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantolo::core {

// True for the code points of Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space code points at either end. Invalid UTF-8 is kept as it is.
std::string trim(std::string_view text);

// Number of code points (Unicode scalar values); each byte of an invalid sequence counts as one.
size_t char_count(std::string_view text);

// The first `n` code points of the text, counted as char_count counts them.
std::string first_chars(std::string_view text, size_t n);

// The text with every White_Space code point removed, wherever it stands.
std::string remove_white_space(std::string_view text);

// Unicode lower case (with the final-sigma rule and the full mapping of U+0130).
std::string to_lower(std::string_view text);

// Unicode upper case (with the full mappings of "ß" and the Latin ligatures).
std::string to_upper(std::string_view text);

// Unicode case folding, for comparing and searching without regard to case.
std::string fold(std::string_view text);

// ASCII letters lowered, every other byte kept: for protocol words (header names, media types),
// never for text that users typed.
std::string ascii_lower(std::string_view text);
// '0' to '9' only, whatever the locale.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace vantolo::core

namespace vantolo::core {

// The one rule for length limits of texts sent or kept for the maker's service: trimmed of
// White_Space, then at most `n` code points, followed by "…" when anything was cut.
std::string clip_text(std::string_view text, size_t n);

}  // namespace vantolo::core
