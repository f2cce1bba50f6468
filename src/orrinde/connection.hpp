// The link's commands on a till: its status, check in, reconnect, notices, the switch and the
// address, help requests and tests. Each first checks that the owner is signed in; none holds
// the database lock while it calls the agent.
#pragma once

#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/json.hpp"

namespace vantolo::orrinde {

core::Result<core::OrderedJson> orrinde_status(app::App& app);
core::Status orrinde_check_in(app::App& app);
core::Status orrinde_reconnect(app::App& app);
core::Status orrinde_dismiss(app::App& app, std::string id);
core::Status orrinde_set_enabled(app::App& app, bool enabled);
core::Status orrinde_set_url(app::App& app, std::string url);
// {"goes": "now" | "next" | "online" | "off"}
core::Result<core::OrderedJson> orrinde_help(app::App& app, std::string message,
                                             std::optional<std::string> screen);
// "error": one error record through the log; "crash": a thread that panics and ends alone.
core::Status orrinde_test(app::App& app, std::string kind);

}  // namespace vantolo::orrinde
