// The link's settings rows.
#include "orrinde/settings.hpp"

#include <cstdlib>

#include "core/post_office_override.hpp"
#include "core/text.hpp"
#include "db/query.hpp"

namespace vantolo::orrinde {

// Stores link settings as text and turns absent or blank values into defaults. Reads treat a
// failed query like a missing row, so callers can't tell the two apart.
std::optional<std::string> read_hub_setting(db::Conn& conn, std::string_view key) {
  auto v = db::query_one<std::string>(conn, "SELECT value FROM hub_settings WHERE key = ?1", key);
  if (!v) return std::nullopt;
  return *v;
}

core::Status write_hub_setting(db::Conn& conn, std::string_view key, std::string_view value) {
  return db::execute(conn,
                     "INSERT INTO hub_settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO "
                     "UPDATE SET value = excluded.value",
                     key, value);
}

std::string built_in_post_office() {
  if (core::takes_post_office_override()) {
    const char* env = std::getenv("VANTOLO_POST_OFFICE");
    if (env && !core::trim(env).empty()) return env;
  }
  return std::string(DEFAULT_POST_OFFICE);
}

// An empty optional differs from "0", so no row gives true; so would "00" or "false".
bool orrinde_link_enabled(db::Conn& conn) { return read_hub_setting(conn, "enabled") != "0"; }

std::optional<std::string> post_office_url(db::Conn& conn) {
  auto v = read_hub_setting(conn, "post_office_url");
  // Trimming serves only the test: " host " is returned with its spaces, while "  " counts as no
  // address.
  if (!v || core::trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace vantolo::orrinde
