// The embedded configuration and what it holds.
#include "core/post_office_override.hpp"
#include "core/text.hpp"
#include "core/update.hpp"

namespace vantolo::core {

// Made from the build's settings (cmake/embedded_config.cmake), one per program.
std::string_view embedded_config_text();

const Json& embedded_config() {
  static const Json config = [] {
    // The false turns off parse exceptions. Unreadable text becomes an empty object, so the
    // lookups below find nothing instead of failing.
    auto parsed = Json::parse(embedded_config_text(), nullptr, false);
    return parsed.is_discarded() ? Json::object() : parsed;
  }();
  return config;
}

std::optional<std::string> updater_public_key() {
  const Json& c = embedded_config();
  auto ptr = Json::json_pointer("/plugins/updater/pubkey");
  // Tested before at() and get(), which throw on a missing path or another type.
  if (!c.contains(ptr) || !c.at(ptr).is_string()) return std::nullopt;
  std::string key = trim(c.at(ptr).get<std::string>());
  if (key.empty()) return std::nullopt;
  return key;
}

bool takes_post_office_override() {
  const Json& c = embedded_config();
  auto it = c.find("post_office_override");
  // Only a real JSON true counts; a missing entry, "true" as text or 1 answers false.
  return it != c.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace vantolo::core
