// The link's own settings in hub_settings: the owner's switch and the address of the maker's
// service, read on the caller's held connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::orrinde {

// The maker's service when no address is stored: a host name, to which the agent adds https.
inline constexpr std::string_view DEFAULT_POST_OFFICE = "post.orrinde.com";

// The built-in address in force: DEFAULT_POST_OFFICE, or, in a test program (one built to take
// the override), the environment's "VANTOLO_POST_OFFICE" when it is set and not blank: test runs
// point every program they start at loopback with it, so no run ever reaches out to the real
// service. The release program never reads it.
std::string built_in_post_office();

// The stored value, or none when there is no row or the read fails.
std::optional<std::string> read_hub_setting(db::Conn& conn, std::string_view key);
// Inside the caller's transaction.
core::Status write_hub_setting(db::Conn& conn, std::string_view key, std::string_view value);
// Off only when "enabled" reads exactly "0": a missing row or a failed read is on.
bool orrinde_link_enabled(db::Conn& conn);
// "post_office_url" as stored when it holds anything but white space.
std::optional<std::string> post_office_url(db::Conn& conn);

}  // namespace vantolo::orrinde
