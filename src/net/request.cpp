// The shared request readers.
#include "net/request.hpp"

#include <algorithm>

#include "core/hex.hpp"
#include "core/text.hpp"

namespace vantolo::net {

namespace {

// Picks facts out of header fields and form text. Field names are compared exactly with lowercase
// ones, so these readers rely on the request holding its names in lowercase. The token and the
// cookies come back as views into the request, which must outlive them, while form_decode returns
// a string of its own.
bool visible_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> header) {
  if (!header) return false;
  std::string_view v = header->substr(0, header->find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::string mime = core::ascii_lower(v);
  if (!mime.starts_with("application/")) return false;
  // 12 is the length of "application/". What is left of "application/problem+json" is
  // "problem+json", which passes; "application/+json" leaves five characters with nothing before
  // the plus, and is refused.
  std::string_view sub = std::string_view(mime).substr(12);
  return sub == "json" || (sub.ends_with("+json") && sub.size() > 5);
}

std::string form_decode(std::string_view text) {
  // No hex digit is a "+" or a space, so replacing first is safe.
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return core::decode_hex_escapes(spaced, "%");
}

std::optional<std::string_view> bearer_token(const Request& req) {
  auto auth = req.first_header("authorization");
  if (!auth || auth->empty() || !visible_or_tab(*auth) || !auth->starts_with("Bearer "))
    return std::nullopt;
  return auth->substr(7);
}

std::vector<std::pair<std::string_view, std::string_view>> cookies(const Request& req) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& [name, value] : req.fields) {
    if (name != "cookie") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      std::string_view piece = rest.substr(0, end);
      // The last piece has no ";", so the rest is emptied to end the loop; npos + 1 would wrap to
      // 0 and yield the same text forever.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = trimmed(piece.substr(0, eq));
      if (!n.empty()) out.emplace_back(n, trimmed(piece.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace vantolo::net
