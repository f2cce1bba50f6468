// The phones of the main computer: the routes that make a session and run a command on it, their
// replies, and the screens served to a phone's browser. The session room is in phone_room.hpp, the
// command classes in phone_calls.hpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hub/phone_calls.hpp"
#include "hub/phone_room.hpp"
#include "net/http_server.hpp"

namespace vantolo::hub {

// Every phone reply carries it; the page reloads itself when it differs from its own.
inline constexpr std::string_view APP_VERSION = "1.1.0";
inline constexpr std::string_view APP_VERSION_HEADER = "x-app-version";
inline constexpr std::string_view SESSION_HEADER = "x-vantolo-session";
inline constexpr std::size_t PHONE_BODY_LIMIT = std::size_t{2} * 1024 * 1024;
// A new session reads no body: a small one is let through and dropped, a large one refused.
inline constexpr std::size_t PHONE_SESSION_BODY_LIMIT = 1024;
// The body a call on a session no one is signed in to may carry, declared in its head: the calls
// such a session can make (the app's status, the people to sign in as, the sign-in) send a few
// hundred bytes at most. Past it, or with no length declared, the call is refused from its head.
inline constexpr std::size_t PHONE_SIGNED_OUT_BODY_LIMIT = 4096;

// A phone command's answer: its JSON text with keys sorted, or, for a phone that takes gzip, a
// large answer as that text gzip-compressed (then `text` may be null). Shared: the item list's
// compressed text is made once for each state of the list and sent to every phone that asks.
struct PhoneReply {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> gzip;
};
// Runs one phone command on the phone session's App: the command router, handed in at start.
// The last argument: the phone takes gzip.
using PhoneDispatch = std::function<core::Result<PhoneReply>(const std::shared_ptr<app::App>&,
                                                             std::string_view, core::Json, bool)>;

// The command whose PIN check keeps its session in the table until it has answered.
inline constexpr std::string_view SIGN_IN_COMMAND = "sign_in";

// The phone routes as one group: POST "/app/session", POST "/app/call/{cmd}" and the screens as
// the fallback for every other path and method, each answer stamped with "x-app-version" (the
// server's own refusals of them included).
net::Router phone_routes(std::shared_ptr<PhoneState> state, PhoneDispatch dispatch,
                         BlockingRunner blocking);

// The answer of the screens for a request path: the file named, else "index.html".
net::Response serve_screens(const PhoneState& state, std::string_view path);

}  // namespace vantolo::hub
