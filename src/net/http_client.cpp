// The libcurl client: one easy handle per request over one share handle that holds the
// connection cache, resolved names and TLS sessions of every thread.
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace vantolo::net {

namespace {

// Folds only the ASCII letters, so the answer does not depend on the locale: "ETag" equals "etag",
// while bytes above 127 must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Clients may be constructed on several threads at once; call_once makes the later ones wait until
// libcurl's global set-up has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer's callbacks see.
struct Transfer {
  CURL* easy = nullptr;
  const HeadCheck* check = nullptr;
  const std::atomic<bool>* stopped = nullptr;
  ReplyHead head;
  // Set only at the blank line ending a final head, never an interim one; send() reads it to tell
  // a Body failure from a NoReply one.
  bool head_done = false;
  bool declined = false;
  bool was_stopped = false;
  bool too_large = false;
  std::size_t limit = DEFAULT_REPLY_LIMIT;
  std::size_t head_bytes = 0;
  std::string body;
};

// libcurl hands over one header line per call, and any return other than len aborts the transfer.
// The reason is therefore put in the Transfer before returning 0, since the result code alone does
// not tell a refusal from a reply that is too large.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Counted over every block, interim answers included, so endless header lines end the call.
  t.head_bytes += len;
  if (t.head_bytes > REPLY_HEAD_LIMIT) {
    t.too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new block: an interim 1xx answer's headers are not the reply's.
    t.head.headers.clear();
    return len;
  }
  if (line.empty()) {
    long status = 0;
    // libcurl has already parsed the status line, so its number is used: 103 keeps waiting for the
    // next block, 200 completes the head.
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return len;  // the end of an interim answer
    t.head.status = status;
    t.head_done = true;
    // send() always sets the pointer, but the function behind it may be empty, and calling an
    // empty std::function throws.
    if (t.check && *t.check && !(*t.check)(t.head)) {
      t.declined = true;
      return 0;  // ends the transfer before any of the body is read
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t.head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The body never exceeds the limit, so this subtraction cannot wrap, as adding len to the size
  // might. With a limit of 1000 and 900 held, 100 more bytes fit and 101 end the transfer.
  if (len > t.limit - t.body.size()) {
    t.too_large = true;
    return 0;  // ends the transfer: nothing past the limit is kept
  }
  t.body.append(data, len);
  return len;
}

// libcurl calls this now and then even while no data moves, which is how stop() reaches a transfer
// that is waiting on a silent server. A nonzero return aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stopped->load()) {
    t.was_stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

// The view points into the stored header, so it is good only while this head and its headers stay
// unchanged.
std::optional<std::string_view> ReplyHead::first_header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return std::string_view(v);
  return std::nullopt;
}

// libcurl keeps this object's address as its callback argument, so it lives on the heap at a fixed
// place for as long as the share handle does.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, taken and released by libcurl alone through the two
  // callbacks below; no code of ours holds one, nor takes another lock under one.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(ClientOptions options)
    : options_(options), shared_(std::make_unique<Shared>()) {
  global_init();
  shared_->share = curl_share_init();
  if (shared_->share) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

// Every send() must have returned by now, as a share handle still in use is not freed. The locks
// outlive this body, so the cleanup can still take them.
HttpClient::~HttpClient() {
  if (shared_->share) curl_share_cleanup(shared_->share);
}

void HttpClient::stop() { stopped_.store(true); }

std::expected<ClientReply, ClientFailure> HttpClient::send(const ClientRequest& request,
                                                           const HeadCheck& check) {
  // A stop that comes after this test is caught by on_progress during the transfer.
  if (stopped_.load())
    return std::unexpected(ClientFailure{ClientFailure::Stage::NoReply, "the program is stopping"});
  CURL* easy = curl_easy_init();
  if (!easy)
    return std::unexpected(
        ClientFailure{ClientFailure::Stage::NoReply, "the HTTP client could not be made"});

  Transfer t;
  t.easy = easy;
  t.check = &check;
  t.stopped = &stopped_;
  t.limit = request.reply_limit;
  std::array<char, CURL_ERROR_SIZE> error{};

  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go at once.
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // A large body would otherwise wait a second for "100 Continue" before it is sent.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  // Keeps libcurl from using signals for its timeouts, which is unsafe with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.limit.count()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line on_progress would never run and stop()
  // could not cut a transfer short.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so request.body must stay unchanged until the transfer ends.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(easy);
  // The handle refers to this list without copying it, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);

  // Tested before rc, because declining the body makes libcurl report a write error although the
  // caller got what it asked for.
  if (t.declined) return ClientReply{std::move(t.head), std::string(), false};
  if (rc != CURLE_OK || !t.head_done) {
    // Our own reasons come first, since libcurl would describe them only as a callback abort or a
    // failed write.
    std::string description = t.was_stopped ? "the program is stopping"
                              : t.too_large ? "the reply is too large"
                              : error[0]    ? std::string(error.data())
                                            : std::string(curl_easy_strerror(rc));
    // A body past its limit after a 200 gives Body with status 200; a head past its limit gives
    // NoReply with status 0. Both have too_large set.
    auto stage = t.head_done ? ClientFailure::Stage::Body : ClientFailure::Stage::NoReply;
    return std::unexpected(
        ClientFailure{stage, std::move(description), t.head.status, t.too_large});
  }
  return ClientReply{std::move(t.head), std::move(t.body), true};
}

}  // namespace vantolo::net
