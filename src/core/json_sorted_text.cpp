// Re-ordering the keys of JSON text without reading it into a tree.
#include "core/json_sorted_text.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vantolo::core {

namespace {

// Walks compact JSON text, writing each value with its objects' members in key order. Any
// step that meets text outside that shape answers false and the caller starts again by parsing.
class KeySorter {
 public:
  explicit KeySorter(std::string_view in) : in_(in) {}

  bool run(std::string& out) {
    if (!value(out)) return false;
    return at_ == in_.size();
  }

 private:
  struct Member {
    std::string_view key;    // between its quotes
    std::string_view value;  // as written, its own objects already in order
  };

  bool value(std::string& out) {
    if (at_ >= in_.size()) return false;
    switch (in_[at_]) {
    case '{':
      return object(out);
    case '[':
      return array(out);
    case '"': {
      auto s = string();
      if (s.empty()) return false;
      out += s;
      return true;
    }
    default: {
      auto s = word();
      out += s;
      return !s.empty();
    }
    }
  }

  // A number, true, false or null as written; empty when there is none.
  std::string_view word() {
    const size_t from = at_;
    while (at_ < in_.size() && in_[at_] != ',' && in_[at_] != '}' && in_[at_] != ']') {
      const char c = in_[at_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '"' || c == ':' || c == '{' ||
          c == '[')
        return {};
      ++at_;
    }
    return in_.substr(from, at_ - from);
  }

  // A string token with its quotes; empty when it does not close.
  std::string_view string() {
    const size_t from = at_++;
    while (at_ < in_.size()) {
      const char c = in_[at_++];
      if (c == '\\') {
        ++at_;
      } else if (c == '"') {
        return in_.substr(from, at_ - from);
      }
    }
    return {};
  }

  bool array(std::string& out) {
    out.push_back('[');
    ++at_;
    if (at_ < in_.size() && in_[at_] == ']') {
      ++at_;
      out.push_back(']');
      return true;
    }
    for (;;) {
      if (!value(out)) return false;
      if (at_ >= in_.size()) return false;
      const char c = in_[at_++];
      out.push_back(c);
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(std::string& out) {
    ++at_;
    std::vector<Member> members;
    // Nested values are written in order into a buffer of their own, then placed.
    std::string nested;
    std::vector<std::pair<size_t, size_t>> nested_at;  // member index, offset into `nested`
    if (at_ < in_.size() && in_[at_] == '}') {
      ++at_;
      out += "{}";
      return true;
    }
    for (;;) {
      if (at_ >= in_.size() || in_[at_] != '"') return false;
      auto key = string();
      if (key.size() < 2 || key.find('\\') != std::string_view::npos) return false;
      if (at_ >= in_.size() || in_[at_] != ':') return false;
      ++at_;
      if (at_ >= in_.size()) return false;
      const char first = in_[at_];
      if (first == '{' || first == '[') {
        const size_t from = nested.size();
        if (!value(nested)) return false;
        nested_at.emplace_back(members.size(), from);
        members.push_back(Member{key.substr(1, key.size() - 2), {}});
      } else {
        auto scalar = first == '"' ? string() : word();
        if (scalar.empty()) return false;
        members.push_back(Member{key.substr(1, key.size() - 2), scalar});
      }
      if (at_ >= in_.size()) return false;
      const char c = in_[at_++];
      if (c == '}') break;
      if (c != ',') return false;
    }
    // Nested values point into `nested` once it has stopped growing.
    for (size_t i = 0; i < nested_at.size(); ++i) {
      const size_t end = i + 1 < nested_at.size() ? nested_at[i + 1].second : nested.size();
      members[nested_at[i].first].value =
          std::string_view(nested).substr(nested_at[i].second, end - nested_at[i].second);
    }
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
    for (size_t i = 1; i < members.size(); ++i)
      if (members[i].key == members[i - 1].key) return false;
    out.push_back('{');
    bool first_member = true;
    for (const Member& m : members) {
      if (!first_member) out.push_back(',');
      first_member = false;
      out.push_back('"');
      out += m.key;
      out += "\":";
      out += m.value;
    }
    out.push_back('}');
    return true;
  }

  std::string_view in_;
  size_t at_ = 0;
};

}  // namespace

std::string sort_json_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (KeySorter(text).run(out)) return out;
  auto parsed = parse_json(text);
  if (parsed) return dump_sorted(to_ordered(*parsed));
  return std::string(text);
}

}  // namespace vantolo::core
