// The XML pull reader: tags are checked as they pass (names, attribute syntax, matching end
// tags), references resolved in text and attribute values, comments, processing instructions
// and a document type skipped. Entities a document type declares are never expanded.
#include "sheets/xml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8.hpp"

namespace vantolo::sheets {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first `c` in s from `from`, or npos. Most of what a part holds between two marks is a few
// bytes (a reference, a number, a style), where a plain loop beats a library call.
size_t find_char(std::string_view s, char c, size_t from) {
  // The plain loop covers at most the next 32 bytes; the library search takes over from where it
  // stopped.
  size_t end = std::min(s.size(), from + 32);
  for (size_t i = from; i < end; ++i)
    if (s[i] == c) return i;
  // When the loop already reached the end of `s` there is nothing left to search, which also
  // covers `from` equal to the size.
  return end == s.size() ? std::string_view::npos : s.find(c, end);
}
// The '/' splits `<a/>` after its name and the '=' splits `r="1"`, neither of which has a space to
// mark the boundary.
bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '='; }

// The reference at s[i] ('&') resolved onto `out`; the bytes it took, or 0 when it is none of
// XML's (it is then kept as written).
size_t reference(std::string_view s, size_t i, std::string& out) {
  size_t semi = s.find(';', i + 1);
  // Bounding the distance to the ';' keeps a stray '&' from pairing with a distant one. `out` is
  // untouched on every path that returns 0, so the caller can still write the '&' itself.
  if (semi == std::string_view::npos || semi - i > 12) return 0;
  std::string_view name = s.substr(i + 1, semi - i - 1);
  char plain = 0;
  if (name == "lt")
    plain = '<';
  else if (name == "gt")
    plain = '>';
  else if (name == "amp")
    plain = '&';
  else if (name == "quot")
    plain = '"';
  else if (name == "apos")
    plain = '\'';
  if (plain) {
    out.push_back(plain);
    return semi - i + 1;
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  uint32_t cp = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9'          ? c - '0'
            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
    if (d < 0) return 0;
    cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    // Up to ten decimal digits get this far, enough to overflow 32 bits: without the clamp
    // `&#4294967361;` would wrap to 65 and read as "A". Once clamped, each further digit
    // multiplies to something still above 0x10FFFF.
    if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range, never wraps
  }
  // Surrogates and values past the last code point have no UTF-8 form, so the replacement
  // character stands in for them.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  core::append_utf8(out, static_cast<char32_t>(cp));
  return semi - i + 1;
}

// Raw text or attribute value decoded onto `out`: references resolved, CR LF and CR read as one
// line feed (as one space in an attribute, where tabs and line feeds are spaces too).
void decode(std::string_view raw, bool attribute, std::string& out) {
  // Earlier contents are dropped, so `raw` must not be a view into `out`. The source size is
  // enough to reserve, because no reference decodes to more bytes than it was written with.
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == '&') {
      if (size_t took = reference(raw, i, out)) {
        i += took;
        continue;
      }
      // Only the '&' is copied here; the bytes after it go through the loop as ordinary
      // characters, so `&nbsp;` comes out unchanged.
      out.push_back('&');
      ++i;
    } else if (c == '\r') {
      out.push_back(attribute ? ' ' : '\n');
      i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
    } else if (attribute && (c == '\n' || c == '\t')) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

}  // namespace

std::string_view XmlReader::local_name() const {
  // Splits at the first colon: "x:row" gives "row", and a name without a prefix is returned whole.
  for (size_t i = 0; i < name_.size(); ++i)
    if (name_[i] == ':') return name_.substr(i + 1);
  return name_;
}

XmlReader::Event XmlReader::fail(std::string why) {
  // Setting the flag makes the failure permanent: next() tests it before anything else, so reading
  // cannot resume in the middle of a broken tag.
  failed_ = true;
  error_ = std::move(why);
  return Event::Error;
}

XmlReader::Event XmlReader::next() {
  if (failed_) return Event::Error;
  if (done_) return Event::Done;
  // The second half of an empty element such as `<v/>`. Its name stayed on the stack during the
  // Start so that depth() counted it; it is popped before the End, as end_tag() does, so at either
  // kind of End depth() is that of the parent.
  if (pending_end_) {
    pending_end_ = false;
    name_ = open_.back();
    open_.pop_back();
    return Event::End;
  }
  for (;;) {
    if (at_ >= doc_.size()) {
      // Running out of bytes is a proper end only when each opened element has been closed.
      if (!open_.empty()) return fail(fmt::format("it ends inside the element {}", open_.back()));
      done_ = true;
      return Event::Done;
    }
    if (doc_[at_] != '<') {
      size_t lt = find_char(doc_, '<', at_);
      return text_run(lt == std::string_view::npos ? doc_.size() : lt);
    }
    // Most marks are start and end tags: tell them apart by one byte before anything else.
    char second = at_ + 1 < doc_.size() ? doc_[at_ + 1] : '\0';
    if (second == '/') return end_tag();
    if (second != '!' && second != '?') return start_tag();
    std::string_view rest = doc_.substr(at_);
    if (rest.starts_with("<![CDATA[")) {
      // References are not resolved inside CDATA, so an '&' stays as it is and only line ends are
      // normalised. The section is an event of its own: `a<![CDATA[b]]>c` arrives as three Text
      // events, and callers have to join them.
      size_t close = doc_.find("]]>", at_ + 9);
      if (close == std::string_view::npos) return fail("a CDATA section is never closed");
      std::string_view raw = doc_.substr(at_ + 9, close - at_ - 9);
      at_ = close + 3;
      if (raw.find('\r') == std::string_view::npos) {
        // Without a CR the text is a view of the document, which lets text_in_document() answer
        // true and callers keep it without copying.
        text_ = raw;
      } else {
        text_buffer_.clear();
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] != '\r') {
            text_buffer_.push_back(raw[i]);
          } else {
            text_buffer_.push_back('\n');
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
          }
        }
        text_ = text_buffer_;
      }
      return Event::Text;
    }
    // Skipped markup yields no event, so the loop goes on to what follows it. A comment in the
    // middle of text therefore splits it into two Text events.
    if (!skip_markup()) return Event::Error;
  }
}

XmlReader::Event XmlReader::text_run(size_t end) {
  std::string_view raw = doc_.substr(at_, end - at_);
  at_ = end;
  bool plain = true;
  // These are the two characters decode() changes in text; a run with neither is handed out as a
  // view of the document.
  for (char c : raw) plain = plain && c != '&' && c != '\r';
  if (plain) {
    text_ = raw;
  } else {
    decode(raw, false, text_buffer_);
    text_ = text_buffer_;
  }
  return Event::Text;
}

bool XmlReader::skip_markup() {
  std::string_view rest = doc_.substr(at_);
  size_t end;
  if (rest.starts_with("<!--")) {
    // The search starts after the opening four bytes, so the dashes of `<!-->` do not count as its
    // own close.
    end = doc_.find("-->", at_ + 4);
    if (end != std::string_view::npos) end += 3;
  } else if (rest.starts_with("<?")) {
    end = doc_.find("?>", at_ + 2);
    if (end != std::string_view::npos) end += 2;
  } else {
    // A document type: up to its '>', past an internal subset in brackets.
    end = std::string_view::npos;
    // In `<!DOCTYPE a [<!ELEMENT b ANY>]>` the first '>' falls at bracket depth 1 and is passed
    // over; the one after ']' ends the declaration.
    int brackets = 0;
    for (size_t i = at_ + 2; i < doc_.size(); ++i) {
      char c = doc_[i];
      if (c == '[')
        ++brackets;
      else if (c == ']' && brackets > 0)
        --brackets;
      else if (c == '>' && brackets == 0) {
        end = i + 1;
        break;
      }
    }
  }
  if (end == std::string_view::npos) {
    fail("it ends inside a comment or declaration");
    return false;
  }
  // The position moves only once the end is known, just past the closing mark.
  at_ = end;
  return true;
}

// Checks the whole tag before any element state changes: the name is pushed and `at_` moved only
// after its '>' is found. next_attribute() can be so brief because the syntax of `attributes_` was
// verified here.
XmlReader::Event XmlReader::start_tag() {
  size_t i = at_ + 1;
  while (i < doc_.size() && !ends_name(doc_[i])) ++i;
  std::string_view name = doc_.substr(at_ + 1, i - at_ - 1);
  if (name.empty()) return fail("a tag has no name");
  size_t attributes = i;
  bool empty = false;
  seen_ = 0;
  for (;;) {
    while (i < doc_.size() && is_space(doc_[i])) ++i;
    if (i >= doc_.size()) return fail(fmt::format("the tag {} is never closed", name));
    char c = doc_[i];
    if (c == '>' || c == '/') {
      // A '/' is accepted only directly before '>', so `<a / >` is malformed.
      if (c == '/' && (i + 1 >= doc_.size() || doc_[i + 1] != '>'))
        return fail(fmt::format("the tag {} is malformed", name));
      attributes_ = doc_.substr(attributes, i - attributes);
      empty = c == '/';
      i += empty ? 2 : 1;
      break;
    }
    size_t name_start = i;
    while (i < doc_.size() && !ends_name(doc_[i])) ++i;
    if (i == name_start) return fail(fmt::format("an attribute of {} has no name", name));
    size_t name_end = i;
    while (i < doc_.size() && is_space(doc_[i])) ++i;
    if (i >= doc_.size() || doc_[i] != '=')
      return fail(fmt::format("an attribute of {} has no value", name));
    ++i;
    while (i < doc_.size() && is_space(doc_[i])) ++i;
    if (i >= doc_.size() || (doc_[i] != '"' && doc_[i] != '\''))
      return fail(fmt::format("an attribute of {} is not quoted", name));
    // The value runs to the same quote that opened it, so it may hold the other quote, or a '>'
    // that does not end the tag.
    size_t close = find_char(doc_, doc_[i], i + 1);
    if (close == std::string_view::npos)
      return fail(fmt::format("an attribute of {} is never closed", name));
    if (seen_ < SEEN) {
      seen_names_[seen_] = doc_.substr(name_start, name_end - name_start);
      seen_values_[seen_] = doc_.substr(i + 1, close - i - 1);
    }
    // The count goes on past SEEN although nothing more is stored. With nine attributes it reaches
    // 9, which tells the lookups that the arrays are incomplete and `attributes_` must be scanned
    // instead.
    ++seen_;
    i = close + 1;
  }
  // Tested before the push, so MAX_XML_DEPTH elements may be open at once and the next Start is
  // refused. The flag lets xml_fault() tell this case from broken syntax.
  if (open_.size() >= MAX_XML_DEPTH) {
    too_deep_ = true;
    return fail(fmt::format("its elements nest more than {} deep", MAX_XML_DEPTH));
  }
  open_.push_back(name);
  name_ = name;
  at_ = i;
  // Leaves the End of an empty element for the following call to next().
  pending_end_ = empty;
  return Event::Start;
}

XmlReader::Event XmlReader::end_tag() {
  size_t i = at_ + 2;
  while (i < doc_.size() && !ends_name(doc_[i])) ++i;
  std::string_view name = doc_.substr(at_ + 2, i - at_ - 2);
  while (i < doc_.size() && is_space(doc_[i])) ++i;
  if (i >= doc_.size() || doc_[i] != '>')
    return fail(fmt::format("the end tag {} is never closed", name));
  // Names are compared as written, prefix included, so `<x:a>` is not closed by `</a>`.
  if (open_.empty() || open_.back() != name)
    return fail(fmt::format("the end tag {} closes no open element", name));
  open_.pop_back();
  name_ = name;
  at_ = i + 1;
  return Event::End;
}

// Takes one attribute off the front of `rest`: from `r="A1" s='2'` it gives r and A1 and leaves `
// s='2'`. It answers false once only spaces remain. `raw` excludes the quotes and is not decoded.
bool XmlReader::next_attribute(std::string_view& rest, std::string_view& name,
                               std::string_view& raw) {
  size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  if (i >= rest.size()) return false;
  size_t start = i;
  while (i < rest.size() && !ends_name(rest[i])) ++i;
  name = rest.substr(start, i - start);
  while (i < rest.size() && rest[i] != '"' && rest[i] != '\'') ++i;
  if (i >= rest.size()) return false;
  size_t close = find_char(rest, rest[i], i + 1);
  if (close == std::string_view::npos) return false;
  raw = rest.substr(i + 1, close - i - 1);
  rest.remove_prefix(close + 1);
  return true;
}

bool XmlReader::plain_value(std::string_view raw) {
  for (char c : raw)
    if (c == '&' || c == '\r' || c == '\n' || c == '\t') return false;
  return true;
}

std::string XmlReader::decode_attribute(std::string_view raw) {
  if (plain_value(raw)) return std::string(raw);
  std::string out;
  decode(raw, true, out);
  return out;
}

std::optional<std::string> XmlReader::attribute(std::string_view qualified) const {
  // Up to SEEN attributes, the arrays hold them all and no rescan is needed. On either path the
  // first match wins if a name is repeated, and the value is decoded only for that match.
  if (seen_ <= SEEN) {
    for (size_t k = 0; k < seen_; ++k)
      if (seen_names_[k] == qualified) return decode_attribute(seen_values_[k]);
    return std::nullopt;
  }
  std::string_view rest = attributes_;
  std::string_view name, raw;
  while (next_attribute(rest, name, raw))
    if (name == qualified) return decode_attribute(raw);
  return std::nullopt;
}

}  // namespace vantolo::sheets

namespace vantolo::sheets {

uint64_t xml_unsigned(const std::optional<std::string>& value, uint64_t absent) {
  // `absent` stands in only for a missing attribute; one that is present but empty reads as 0.
  if (!value) return absent;
  return xml_unsigned(std::string_view(*value));
}

uint64_t xml_unsigned(std::string_view s) {
  // Leading spaces and one '+' are passed over, and reading stops at the first other character: "
  // +12px" gives 12 and "-5" gives 0.
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && s[i] == '+') ++i;
  uint64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, s[i] - '0', &n))
      n = UINT64_MAX;
  return n;
}

bool xml_bool(const std::optional<std::string>& value) {
  // The empty test has to come before the first character is read.
  if (!value || value->empty()) return false;
  char c = (*value)[0];
  return c == '1' || c == 't' || c == 'T' || c == 'y' || c == 'Y';
}

std::string xml_fault(const XmlReader& reader, std::string_view part, bool why) {
  // Excess depth is reported as such whatever `why` says, since such a part may be well-formed
  // XML.
  if (reader.too_deep())
    return fmt::format("the elements of the part {} nest more than {} deep", part, MAX_XML_DEPTH);
  if (!why) return fmt::format("the part {} is not XML", part);
  return fmt::format("the part {} is not XML: {}", part, reader.error());
}

}  // namespace vantolo::sheets
