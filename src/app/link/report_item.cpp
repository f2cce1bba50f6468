// The problem report's rules: which members travel and how long each may be.
#include "app/link/report_item.hpp"

#include "core/text.hpp"

namespace vantolo::app {

namespace {

// The member clipped to `limit`, or null when it is not a text or clips to nothing.
core::Json clipped(const core::Json& source, std::string_view name, std::size_t limit) {
  auto it = source.find(name);
  if (it == source.end() || !it->is_string()) return nullptr;
  std::string text = core::clip_text(it->get_ref<const std::string&>(), limit);
  if (text.empty()) return nullptr;
  return text;
}

bool is_version_text(const std::string& text) {
  for (char c : text) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return !text.empty();
}

}  // namespace

std::optional<core::Json> report_item(std::string_view kind, const core::Json& source) {
  if ((kind != "error" && kind != "crash") || !source.is_object()) return std::nullopt;
  core::Json message = clipped(source, "message", 300);
  if (message.is_null()) return std::nullopt;
  // A version cut short ends in "…" and so is no version at all.
  core::Json version = clipped(source, "version", 20);
  if (version.is_string() && !is_version_text(version.get_ref<const std::string&>())) {
    version = nullptr;
  }
  core::Json report = core::Json::object();  // written with its members sorted by name
  report["kind"] = std::string(kind);
  report["message"] = std::move(message);
  report["target"] = clipped(source, "target", 80);
  report["screen"] = clipped(source, "screen", 80);
  report["location"] = clipped(source, "location", 120);
  report["version"] = std::move(version);
  report["at"] = clipped(source, "at", 40);
  return report;
}

}  // namespace vantolo::app
