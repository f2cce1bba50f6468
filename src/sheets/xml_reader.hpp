// A pull reader over one XML part held in memory: start tags, end tags and decoded text, one
// event at a time. Nothing of the document is built: only the names of the open elements are
// kept, to a bounded depth, so a part of millions of tiny elements costs no more than its bytes
// and no nesting, however deep, reaches the call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantolo::sheets {

// Deeper than any workbook part nests its elements; a part that goes deeper is refused.
inline constexpr size_t MAX_XML_DEPTH = 1000;

class XmlReader {
 public:
  enum class Event : uint8_t { Start, End, Text, Done, Error };

  explicit XmlReader(std::string_view doc) : doc_(doc) {}

  // The next event. An empty element gives its Start and then its End. After Done or Error every
  // call answers the same again.
  Event next();

  // Start and End: the element's qualified name, and the part after its prefix.
  std::string_view name() const { return name_; }
  std::string_view local_name() const;
  // The number of open elements; at a Start it counts the element itself.
  size_t depth() const { return open_.size(); }

  // Start: the decoded value of an attribute by its qualified name. Line breaks and tabs in a
  // value read as spaces, as XML asks; characters written as references stay as written.
  std::optional<std::string> attribute(std::string_view qualified) const;
  // Start: each attribute in turn, its qualified name and decoded value; stops when `fn` answers
  // false.
  template <typename Fn> void each_attribute(Fn&& fn) const {
    std::string_view rest = attributes_;
    std::string_view name, raw;
    while (next_attribute(rest, name, raw))
      if (!fn(name, decode_attribute(raw))) return;
  }

  // Start: each attribute's qualified name and value as written, references unresolved (see
  // plain_value); stops when `fn` answers false.
  template <typename Fn> void each_raw_attribute(Fn&& fn) const {
    if (seen_ <= SEEN) {
      for (size_t i = 0; i < seen_; ++i)
        if (!fn(seen_names_[i], seen_values_[i])) return;
      return;
    }
    std::string_view rest = attributes_;
    std::string_view name, raw;
    while (next_attribute(rest, name, raw))
      if (!fn(name, raw)) return;
  }
  // Whether a value as written reads the same decoded: no reference, line break or tab in it.
  static bool plain_value(std::string_view raw);
  static std::string decode_attribute(std::string_view raw);

  // Text: the decoded characters (entity and character references resolved, line ends as one
  // line feed). Valid until the next call.
  std::string_view text() const { return text_; }

  // Text: whether text() lies in the document itself (and so stays valid while it does).
  bool text_in_document() const {
    return text_.data() >= doc_.data() && text_.data() <= doc_.data() + doc_.size();
  }

  // Error: what is wrong with the part, and whether it is only its depth.
  const std::string& error() const { return error_; }
  bool too_deep() const { return too_deep_; }

 private:
  Event fail(std::string why);
  Event start_tag();
  Event end_tag();
  Event text_run(size_t end);
  bool skip_markup();  // comments, processing instructions, a document type
  static bool next_attribute(std::string_view& rest, std::string_view& name, std::string_view& raw);

  // The first attributes of the last start tag, as its check met them.
  static constexpr size_t SEEN = 8;
  std::string_view seen_names_[SEEN], seen_values_[SEEN];
  size_t seen_ = 0;

  std::string_view doc_;
  size_t at_ = 0;
  std::vector<std::string_view> open_;
  std::string_view name_, attributes_, text_;
  std::string text_buffer_, error_;
  bool pending_end_ = false, too_deep_ = false, done_ = false, failed_ = false;
};

}  // namespace vantolo::sheets

namespace vantolo::sheets {

// An attribute's leading decimal digits as a number (saturating); `absent` when there is no
// attribute, 0 when it starts with no digit.
uint64_t xml_unsigned(const std::optional<std::string>& value, uint64_t absent);
uint64_t xml_unsigned(std::string_view value);
// An attribute read as true when it starts with 1, t or y (either case).
bool xml_bool(const std::optional<std::string>& value);
// The failure of a part the reader refused: its depth, or that it is no XML (with the reader's
// reason when `why`).
std::string xml_fault(const XmlReader& reader, std::string_view part, bool why = true);

}  // namespace vantolo::sheets
