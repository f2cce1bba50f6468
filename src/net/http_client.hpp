// The shared HTTP client (libcurl): one overall time limit per request, headers sent in the
// given order, the reply's status and headers handed over before its body is read, no
// redirects, the system's certificates, one connection cache for every thread, and a stop that
// cuts short every transfer in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantolo::net {

// What a reply's body may hold unless the request says otherwise.
inline constexpr std::size_t DEFAULT_REPLY_LIMIT = std::size_t{1024} * 1024;
// What a reply's head (its status line and header lines together) may hold.
inline constexpr std::size_t REPLY_HEAD_LIMIT = std::size_t{64} * 1024;

struct ClientRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // sent whole with a POST
  // Bytes of the reply's body kept at most: counted as they arrive, whatever the reply declares
  // or however it is framed; a longer body ends the call as too large.
  std::size_t reply_limit = DEFAULT_REPLY_LIMIT;
};

struct ReplyHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent

  // The value of the first header named `name` (compared without regard to case), as sent
  // after the colon with the line's end removed; none when absent.
  std::optional<std::string_view> first_header(std::string_view name) const;
};

struct ClientReply {
  ReplyHead head;
  std::string body;
  bool body_read = false;  // false when the head check declined the body
};

struct ClientFailure {
  // NoReply: no status came back. Body: the head came, the body did not (in time or whole).
  enum class Stage { NoReply, Body } stage = Stage::NoReply;
  std::string description;  // the client's own words for the failure
  long status = 0;          // the reply's status when its head came
  bool too_large = false;   // the reply passed the request's limit (or its head, the head limit)
};

// Sees the status and headers before any of the body; answers whether to read the body.
using HeadCheck = std::function<bool(const ReplyHead&)>;

struct ClientOptions {
  // From the start of a call through connecting, sending, the reply's head and its body.
  std::chrono::milliseconds limit{30'000};
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends once and waits, for at most the limit. Safe from several threads at once.
  std::expected<ClientReply, ClientFailure> send(const ClientRequest& request,
                                                 const HeadCheck& check = {});

  // Cuts short every transfer in flight and refuses every later one (at shutdown).
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  struct Shared;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
  std::atomic<bool> stopped_{false};
};

}  // namespace vantolo::net
