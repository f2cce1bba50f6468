// Outside text written into the log.
#pragma once

#include <string>
#include <string_view>

namespace vantolo::core {

// Outside text made safe for one log line: a backslash, CR, LF and tab become "\\", "\r",
// "\n" and "\t", every other control character (C0, DEL, C1) and the line and paragraph
// separators "\u" and four hex digits; invalid UTF-8 becomes U+FFFD.
std::string escape_for_log(std::string_view text);

}  // namespace vantolo::core
