// The phone routes: a session made, a command run on a blocking worker through the command classes,
// and the screens with their caching.
#include "hub/phones.hpp"

#include <exception>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/gzip.hpp"
#include "net/request.hpp"

namespace vantolo::hub {

namespace {

constexpr std::string_view CALL_PREFIX = "/app/call/";
constexpr std::string_view IMMUTABLE = "public, max-age=31536000, immutable";

net::Response json_reply(int status, const core::Json& body) {
  return net::Response::bytes(status, "application/json", core::dump(body));
}

net::Response error_reply(const core::AppError& e) {
  return json_reply(400, core::sorted(core::error_body(e)));
}

// A call the phone commands' queue holds as much of as it takes.
net::Response busy_reply() {
  net::Response busy = json_reply(
      503, {{"code", "busy"}, {"message", "the main computer is busy; try again shortly"}});
  busy.turned_away = true;
  return busy;
}

// A phone command that threw: a fault of ours, answered and logged as the till's dispatcher
// does (the command's name, never its arguments, which carry PINs).
net::Response command_fault(const std::string& cmd, const char* what) {
  core::log_for("vantolo_lib::commands").error("phone command {} failed: {}", cmd, what);
  return json_reply(500, core::sorted(core::error_body(core::AppError::internal())));
}

// The header's value when every byte is visible ASCII or a tab; else the empty token, which no
// session has.
std::string_view session_token(const net::Request& req) {
  auto value = req.first_header(SESSION_HEADER);
  if (!value) return {};
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return *value;
}

// An empty body is an empty object; a body that is not JSON is null, which a command that needs
// arguments refuses through its reader.
core::Json argument_value(const std::string& body) {
  if (body.empty()) return core::Json::object();
  auto parsed = core::parse_json(body);
  return parsed ? std::move(*parsed) : core::Json();
}

// A GET or HEAD whose head announces no body. Every other request is taken to carry one.
bool fetches_without_body(const net::Request& head) {
  if (head.method != "GET" && head.method != "HEAD") return false;
  if (head.first_header("transfer-encoding")) return false;
  auto length = head.first_header("content-length");
  return !length || *length == "0";
}

// The length a request's head declares, when it is one decimal number that fits.
std::optional<uint64_t> declared_length(const net::Request& head) {
  auto text = head.first_header("content-length");
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The place cookies a call brings, for its App to read the passes of the right form from. A
// phone holds one for each person who signed in on it of late.
std::vector<app::PhonePasses::Pass> place_passes(const net::Request& req) {
  constexpr std::size_t most = app::kPhonePlacesPerPerson * 4;
  std::vector<app::PhonePasses::Pass> out;
  for (const auto& [name, value] : net::cookies(req)) {
    if (out.size() < most &&
        (name.starts_with(app::kPhonePlaceCookie) || name.starts_with(app::kPhonePlainPlaceCookie)))
      out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

// The passes a session request brings for the page it came on, to tell a known phone by.
std::vector<std::string> page_passes(const net::Request& req) {
  const std::string_view prefix = req.secure ? app::kPhonePlaceCookie : app::kPhonePlainPlaceCookie;
  std::vector<std::string> out;
  for (auto& [name, value] : place_passes(req))
    if (name.starts_with(prefix)) out.push_back(std::move(value));
  return out;
}

// The cookie that gives a phone its pass to a place: for this origin's pages and calls alone,
// out of the page's scripts' reach, for as long as the place lasts; sent only over HTTPS when
// set on the secure page. The plain page's browser keeps no Secure cookie: its own goes without.
std::string place_cookie(const app::PhonePasses::Pass& pass, bool secure) {
  return pass.first + "=" + pass.second + "; Max-Age=" + std::to_string(app::kPhonePlaceSeconds) +
         "; Path=/" + (secure ? "; Secure" : "") + "; HttpOnly; SameSite=Strict";
}

// The place a phone signed in on a connection is its person's, which the connection's next TLS
// session names by its id (a sign-in renews the pass, never the id): the place of the pass this
// call gave it, else of the one it brought for that person on this page.
std::string place_of(PhoneState& state, const std::optional<app::PhonePasses::Pass>& given,
                     const std::vector<std::string>& page, bool secure, const std::string& person) {
  if (given) return state.known_phone({given->second}, secure).place;
  if (person.empty()) return {};
  for (const auto& pass : page)
    if (auto known = state.known_phone({pass}, secure); known.person == person) return known.place;
  return {};
}

// A call on a session given up for another phone's sign-in: signed out, and why.
net::Response place_taken_reply() { return error_reply(core::AppError::place_taken()); }

}  // namespace

net::Response serve_screens(const PhoneState& state, std::string_view path) {
  std::string_view name = path;
  while (name.starts_with('/')) name.remove_prefix(1);
  std::optional<app::Asset> file;
  if (!name.empty() && state.assets()) file = state.assets()(name);
  bool found = file.has_value();
  if (!found && state.assets()) file = state.assets()("index.html");
  if (!file) return net::Response::text(404, "not found");
  // A year's caching only for a file found under its hashed name: a page answered for a missing
  // asset must not stick in the phone's cache once the file exists.
  bool immutable = found && name.starts_with("assets/");
  // The files are built into the program: answered from its own bytes, never copied.
  net::Response r = net::Response::lasting(200, file->content_type, file->bytes);
  r.with_header("cache-control", std::string(immutable ? IMMUTABLE : "no-cache"));
  return r;
}

namespace {

// The screens' answer given from a request's head: a head's answer goes out as a text of its own,
// so the file is copied.
net::Response screens_from_head(const PhoneState& state, std::string_view path) {
  net::Response page = serve_screens(state, path);
  page.body = std::string(page.lasting_body);
  page.lasting_body = {};
  return page;
}

}  // namespace

net::Router phone_routes(std::shared_ptr<PhoneState> state, PhoneDispatch dispatch,
                         BlockingRunner blocking) {
  net::Router router;
  auto commands = std::make_shared<PhoneCommandQueue>(std::move(blocking), PhoneQueueBounds{});

  router.add(
      "POST", "/app/session",
      [state](net::Request req, net::Responder done) {
        // A phone that brings a valid pass of a place is a known one; on a connection that
        // resumed that place's TLS session, the phone itself.
        auto token = state->start_phone_session(
            req.remote_address, state->known_phone(page_passes(req), req.secure, req.known_place));
        if (!token) {
          return done(json_reply(
              429, {{"code", "busy"}, {"message", "too many new sessions; try again shortly"}}));
        }
        done(json_reply(200, core::Json{{"token", *token}}));
      },
      PHONE_SESSION_BODY_LIMIT);

  // Anyone on the Wi-Fi reaches this route: a call is refused from its head unless it names a
  // command and a live session, so no one without a session gets a byte of a body read here.
  auto call_head = [state](const net::Request& head) -> std::optional<net::Response> {
    std::string_view segment = std::string_view(head.path).substr(CALL_PREFIX.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) {
      return screens_from_head(*state, head.path);
    }
    if (!core::is_valid_utf8(core::decode_hex_escapes(segment, "%"))) {
      return net::Response::text(400, "the command name is not valid text");
    }
    const std::string_view token = session_token(head);
    if (!state->has_session(token)) {
      if (state->taken_for_another(token)) return place_taken_reply();
      return json_reply(401, {{"code", "no_session"}, {"message", "start again"}});
    }
    // Before anyone signs in, a session's calls are small: a large or unmeasured body is refused
    // before a byte of it is read, so no one without a PIN holds the server's memory or a
    // connection's time with bodies.
    if (!state->session_signed_in(token)) {
      auto length = declared_length(head);
      if (!length) return net::Response::text(411, "a call before signing in declares its length");
      if (*length > PHONE_SIGNED_OUT_BODY_LIMIT) {
        return net::Response::text(413, "request body too large");
      }
    }
    return std::nullopt;
  };
  router.add_prefix(
      "POST", std::string(CALL_PREFIX),
      [state, dispatch, commands](net::Request req, net::Responder done) {
        std::string_view segment = std::string_view(req.path).substr(CALL_PREFIX.size());
        // No name, or more than one segment: not a command path, so the screens answer.
        if (segment.empty() || segment.find('/') != std::string_view::npos) {
          return done(serve_screens(*state, req.path));
        }
        std::string cmd = core::decode_hex_escapes(segment, "%");
        if (!core::is_valid_utf8(cmd)) {
          return done(net::Response::text(400, "the command name is not valid text"));
        }
        std::string token(session_token(req));
        bool first_call = false;
        std::shared_ptr<app::App> app = state->use_session(token, &first_call);
        if (!app) {
          if (state->taken_for_another(token)) return done(place_taken_reply());
          return done(json_reply(401, {{"code", "no_session"}, {"message", "start again"}}));
        }
        auto accept = req.first_header("accept-encoding");
        const bool takes_gzip = accept && net::accepts_gzip(*accept);
        // The body (up to 2 MiB) is parsed on the worker that runs the command, not on the I/O
        // thread that carries every till's sync traffic.
        auto answer = std::make_shared<net::Responder>(std::move(done));
        const bool cmd_is_sign_in = cmd == SIGN_IN_COMMAND;
        // A sign-in's session gives way after others while the sign-in waits its turn, until it
        // has answered or been dropped unrun.
        std::shared_ptr<void> sent;
        if (cmd_is_sign_in && state->sign_in_sent(token)) {
          sent =
              std::shared_ptr<void>(nullptr, [state, token](void*) { state->sign_in_left(token); });
        }
        std::function<void()> work = [state, token, app = std::move(app), cmd = std::move(cmd),
                                      body = std::move(req.body), passes = place_passes(req),
                                      page = page_passes(req), secure = req.secure, dispatch,
                                      takes_gzip, answer, connection = std::move(req.connection),
                                      sent = std::move(sent)]() mutable {
          // A sign-in keeps its session from the moment its PIN check starts until it has
          // answered, so a 200 always leaves a session signed in. One whose session was given
          // up while it waited for its turn is answered as any call on a session gone.
          const bool signing_in = cmd == SIGN_IN_COMMAND;
          if (signing_in) {
            app = state->begin_sign_in_check(token);
            if (!app) {
              return (*answer)(
                  json_reply(401, {{"code", "no_session"}, {"message", "start again"}}));
            }
          }
          // The passes of its places the phone holds: a PIN checked by this call counts at the
          // place whose pass it brought. A session's calls run one at a time.
          app->phone_passes().present(std::move(passes), secure);
          net::Response reply;
          try {
            auto result = dispatch(app, cmd, argument_value(body), takes_gzip);
            // A right PIN made this phone the person's place, or renewed it: its new pass, which
            // the table knows from now on, and the pass it held before as the records hold it.
            auto given = app->phone_passes().take_given();
            if (given) state->know_places_of(signed_in_person(*app));
            // A right PIN past the phones signed in makes the one idle the longest give way.
            if (signing_in && result) state->signed_in(token);
            // A call of someone signed in (the sign-in itself included, once it has passed):
            // its connection carries a phone in use from now on, and gives way only after those
            // that never carried one.
            // Its place, named, makes the phone's next connections its place's, not its
            // address's.
            if (connection && signed_in_to(*app, true)) {
              if (given || connection->place().empty()) {
                connection->set(place_of(*state, given, page, secure, signed_in_person(*app)));
              } else {
                connection->set();
              }
            }
            if (!result) {
              reply = error_reply(result.error());
            } else if (result->gzip) {
              reply = net::Response::shared(200, "application/json", std::move(result->gzip));
              reply.with_header("content-encoding", "gzip");
            } else {
              reply = net::Response::shared(200, "application/json", std::move(result->text));
            }
            // Whether an answer is compressed depends on what the phone said it takes.
            if (result) reply.with_header("vary", "accept-encoding");
            // Whatever came after it, the place now knows the new pass alone.
            if (given) {
              reply.with_header("set-cookie", place_cookie(*given, secure));
            }
          } catch (const std::exception& e) {
            reply = command_fault(cmd, e.what());
          } catch (...) {
            reply = command_fault(cmd, "not a standard exception");
          }
          if (signing_in) state->end_sign_in_check(token);
          sent.reset();
          (*answer)(std::move(reply));
        };
        // Its class is taken now: a session signed in to (or out of) while its calls wait keeps
        // them where they were offered, and each session's calls still run in their order.
        // A known phone's connection (its TLS session its place's) waits in its place's share,
        // whatever its address does.
        const std::string share =
            req.known_place.empty() ? req.remote_address : "place " + req.known_place;
        PhoneCall call{share,
                       token,
                       state->session_signed_in(token) ? PhoneCallClass::signed_in
                       : cmd_is_sign_in                ? PhoneCallClass::sign_in
                       : first_call                    ? PhoneCallClass::first_call
                                                       : PhoneCallClass::pinless,
                       req.fate,
                       std::move(work),
                       [answer] { (*answer)(busy_reply()); }};
        if (!commands->offer(call)) (*answer)(busy_reply());
      },
      PHONE_BODY_LIMIT, call_head);

  auto screens = [state](net::Request req, net::Responder done) {
    done(serve_screens(*state, req.path));
  };
  // Any method gets the screens, which need no body: a request that may carry one is answered
  // from its head, and what it sends is dropped unread; a head that promises more than the phone
  // routes take is refused 413, as on those routes. A plain fetch goes on to the handler, which
  // sends the built-in bytes without a copy and keeps the connection open (an HTTP/2 fetch that
  // names no length but sends a body all the same is held to that limit).
  auto screens_head = [state](const net::Request& head) -> std::optional<net::Response> {
    if (fetches_without_body(head)) return std::nullopt;
    return screens_from_head(*state, head.path);
  };
  router.fallback(screens, PHONE_BODY_LIMIT, screens_head);

  net::Router group;
  group.merge(std::move(router), {{std::string(APP_VERSION_HEADER), std::string(APP_VERSION)}});
  return group;
}

}  // namespace vantolo::hub
