// Making each request, then reading its outcome in one order: no reply, an error reply, the
// format check, the reply record.
#include "sync/transport.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace vantolo::sync {

using core::AppError;
using core::fail;
using core::Result;

namespace {

// These texts double as keys: call() puts them into errors and in_cloud_words() later recognises
// them by comparing the message. Build the errors from the constants, with nothing added, or the
// rewording will no longer match.
constexpr std::string_view MAIN_COMPUTER_OFFLINE =
    "can't reach the main computer right now (is it on, with Vantolo open, on the same Wi-Fi?)";
constexpr std::string_view CLOUD_OFFLINE = "no connection to the cloud right now";
constexpr std::string_view ERROR_NOT_READ = "the cloud answered with an error";
constexpr std::string_view MAIN_COMPUTER_ERROR_NOT_READ =
    "the main computer answered with an error";
// Unlike the texts above, the two "unexpected" ones are prefixes: unexpected() appends the detail,
// and in_cloud_words() swaps the prefix and keeps that detail.
constexpr std::string_view UNEXPECTED = "the cloud sent something unexpected: ";
constexpr std::string_view MAIN_COMPUTER_UNEXPECTED =
    "the main computer sent something unexpected: ";
// The largest reply a sync server gives: a pull page ends once its rows pass 8 MiB, so it holds
// up to that much and one more row, which may be as large as a push body (32 MiB); a megabyte
// more covers the page's own members and the rows' numbers and table names.
constexpr std::size_t MAX_SYNC_REPLY = std::size_t{(8 + 32 + 1)} * 1024 * 1024;
// Chosen when the reply's format number is lower than core::SYNC_FORMAT; the next text is for a
// higher one. Both travel as invalid errors, not offline ones, so in_cloud_words() leaves them as
// they are.
constexpr std::string_view OLDER_MAIN_COMPUTER =
    "The main computer has an older Vantolo than this till, and the way tills share records has "
    "changed: update Vantolo on the main computer first. This till keeps its sales until then.";
constexpr std::string_view OLDER_TILL =
    "This till has an older Vantolo than the main computer, and the way tills share records has "
    "changed: install the update on this till (it is offered after Close day), then it syncs "
    "again. Its sales are kept until then.";

std::string url_of(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// Who answers at `server`, told by the address alone: a main computer serves plain "http://".
bool is_main_computer(std::string_view server) { return server.starts_with("http://"); }

// For an error status whose body gave no ApiError. It is of the offline kind, which
// in_cloud_words() requires before it rewords anything.
AppError not_read(std::string_view server) {
  return AppError::offline(
      std::string(is_main_computer(server) ? MAIN_COMPUTER_ERROR_NOT_READ : ERROR_NOT_READ));
}

AppError unexpected(std::string_view server, std::string_view what) {
  return AppError::offline(
      std::string(is_main_computer(server) ? MAIN_COMPUTER_UNEXPECTED : UNEXPECTED) +
      std::string(what));
}

// A fixed ASCII set, so the result depends neither on the locale nor on the sign of char.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

// Reads " +7 " as 7, while "", "+", "-1", "7a" and "4294967296" all give none. Leading zeros are
// accepted.
std::optional<uint32_t> sync_format_number(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // Only one sign is taken off, and no white space after it: "++7" and "+ 7" then fail in the
  // digit loop.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n is at most UINT32_MAX before the next multiplication and the
    // 64-bit sum cannot wrap, however long the text is.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// Matches on the message text because the error carries no mark of who failed to answer. Errors of
// another kind, and those already in the cloud's words, come back unchanged, so applying it twice
// does no harm.
AppError in_cloud_words(AppError error) {
  if (error.kind() != AppError::Kind::Offline) return error;
  const std::string& text = error.message();
  if (text == MAIN_COMPUTER_OFFLINE) return AppError::offline(std::string(CLOUD_OFFLINE));
  if (text == MAIN_COMPUTER_ERROR_NOT_READ) return AppError::offline(std::string(ERROR_NOT_READ));
  if (text.starts_with(MAIN_COMPUTER_UNEXPECTED))
    return AppError::offline(std::string(UNEXPECTED) +
                             text.substr(MAIN_COMPUTER_UNEXPECTED.size()));
  return error;
}

// Decides by the code, not the HTTP status. A wrong PIN drops the service's message; the other
// cases keep it, and a code not listed here becomes an invalid error carrying that message.
AppError map_api_error(const core::ApiError& error) {
  if (error.code == "wrong_pin") return AppError::wrong_pin(0);
  if (error.code == "unknown_device" || error.code == "device_removed")
    return AppError::disconnected(error.message);
  return AppError::invalid(error.message);
}

HttpSyncTransport::HttpSyncTransport(std::chrono::milliseconds limit)
    : client_(net::ClientOptions{limit}) {}

// The one path all six requests take. A null token sends no Authorization header, and a null body
// sends no Content-Type. The template is defined in this source file, so it can be instantiated
// only from here.
template <typename Reply>
Result<Reply> HttpSyncTransport::call(const std::string& server, const char* method,
                                      const char* path, const std::string* token,
                                      const std::string* body) {
  net::ClientRequest request;
  request.method = method;
  request.url = url_of(server, path);
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.headers.emplace_back("x-vantolo-sync-format", std::to_string(core::SYNC_FORMAT));
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  request.reply_limit = MAX_SYNC_REPLY;

  // A success whose format is not ours is refused before its body is read.
  std::optional<AppError> refused;
  // Returning true lets the reply go on. Error statuses pass whatever their format, so that their
  // ApiError can still be read, and so does a success whose header is absent or unreadable. If
  // SYNC_FORMAT were 3, a "2" would blame the main computer and a "4" this till.
  auto check = [&refused](const net::ReplyHead& head) {
    if (head.status >= 400) return true;
    auto format = sync_format_number(head.first_header("x-vantolo-sync-format"));
    if (format && *format < core::SYNC_FORMAT)
      refused = AppError::invalid(std::string(OLDER_MAIN_COMPUTER));
    else if (format && *format > core::SYNC_FORMAT)
      refused = AppError::invalid(std::string(OLDER_TILL));
    return !refused;
  };
  auto reply = client_.send(request, check);

  // The user's message leaves out the cause, so the client's description is kept in the log.
  if (!reply && reply.error().stage == net::ClientFailure::Stage::NoReply) {
    core::log_for("vantolo_lib::sync::transport")
        .info("{} unreachable: {}", server, reply.error().description);
    return fail(AppError::offline(
        std::string(is_main_computer(server) ? MAIN_COMPUTER_OFFLINE : CLOUD_OFFLINE)));
  }
  // Must come before the general failure test below: a reply stopped by the check would otherwise
  // risk being reported as something unexpected instead of as a version mismatch.
  if (refused) return fail(*refused);
  if (!reply) {
    // The head came and the body did not: an error reply counts as unreadable, a success as
    // something unexpected in the client's words (the time-out's).
    if (reply.error().status >= 400) return fail(not_read(server));
    return fail(unexpected(server, reply.error().description));
  }
  // A body that is not an ApiError, such as a proxy's HTML page, ends as the "answered with an
  // error" text.
  if (reply->head.status >= 400) {
    auto error = core::read_sync<core::ApiError>(reply->body);
    if (!error) return fail(not_read(server));
    return fail(map_api_error(*error));
  }
  // The status was below 400, but the body must still read as the Reply the caller named; if not,
  // the parser's reason goes into the message.
  auto record = core::read_sync<Reply>(reply->body);
  if (!record) return fail(unexpected(server, "Failed to read JSON: " + record.error()));
  return std::move(*record);
}

// Registering and redeeming pass no token; the other four requests send the caller's.
Result<core::RegisterResponse>
HttpSyncTransport::register_device(const std::string& server,
                                   const core::RegisterRequest& request) {
  std::string body = core::write_sync(request);
  return call<core::RegisterResponse>(server, "POST", "/v1/register", nullptr, &body);
}

Result<core::RedeemResponse> HttpSyncTransport::redeem(const std::string& server,
                                                       const core::RedeemRequest& request) {
  std::string body = core::write_sync(request);
  return call<core::RedeemResponse>(server, "POST", "/v1/pairing/redeem", nullptr, &body);
}

Result<core::PairingCodeResponse>
HttpSyncTransport::pairing_code(const std::string& server, const std::string& token,
                                const core::PairingCodeRequest& request) {
  std::string body = core::write_sync(request);
  return call<core::PairingCodeResponse>(server, "POST", "/v1/pairing/code", &token, &body);
}

Result<core::DeviceList> HttpSyncTransport::devices(const std::string& server,
                                                    const std::string& token) {
  // The only GET of the six, and the only one without a body.
  return call<core::DeviceList>(server, "GET", "/v1/devices", &token, nullptr);
}

Result<core::PushResponse> HttpSyncTransport::push(const std::string& server,
                                                   const std::string& token,
                                                   const core::PushRequest& request) {
  // Kept in a local because call() takes the body by pointer; it copies the text into the request
  // before sending.
  std::string body = core::write_sync(request);
  return call<core::PushResponse>(server, "POST", "/sync/push", &token, &body);
}

// The whole page is held in memory before it is parsed, so a page over MAX_SYNC_REPLY cannot be
// taken in; the limit has to grow with the service's page size.
Result<core::PullResponse> HttpSyncTransport::pull(const std::string& server,
                                                   const std::string& token,
                                                   const core::PullRequest& request) {
  std::string body = core::write_sync(request);
  return call<core::PullResponse>(server, "POST", "/sync/pull", &token, &body);
}

}  // namespace vantolo::sync
