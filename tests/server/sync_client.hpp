// A libcurl client for the sync service's routes on loopback, keeping each reply's status, body
// and every header line (so a header sent twice is seen twice), and an owner row's PIN hash.
#pragma once

#include <argon2.h>
#include <curl/curl.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vantolo::testing {

struct SyncReply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, for which
  // is_object() is false, so code() then answers with an empty string.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string code() const {
    auto j = json();
    return j.is_object() && j.contains("code") && j["code"].is_string()
               ? j["code"].get<std::string>()
               : std::string();
  }
  // The comparison is exact and the stored names are in lower case, so the name must be given in
  // lower case too.
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& h : headers) n += h.first == name ? 1 : 0;
    return n;
  }
};

struct SyncCall {
  SyncCall(std::string method_, std::string path_, std::string body_ = "", std::string token_ = "",
           std::vector<std::string> headers_ = {}, std::string content_type_ = "application/json")
      : method(std::move(method_)), path(std::move(path_)), body(std::move(body_)),
        token(std::move(token_)), headers(std::move(headers_)),
        content_type(std::move(content_type_)) {}
  std::string method;
  std::string path;
  std::string body;
  std::string token;                 // "Bearer " + token when not empty
  std::vector<std::string> headers;  // extra "name: value" lines
  std::string content_type;          // of a POST body
};

namespace detail {
// libcurl may deliver one body in several pieces, so this appends. Returning anything but the
// number of bytes offered would make it abort the transfer.
inline size_t take_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
// libcurl passes one whole header line per call. The status line and the blank line at the end
// have no colon and are dropped; "ETag: x\r\n" is kept as the pair "etag" and "x".
inline size_t take_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The cast comes first because tolower is undefined for a negative char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    static_cast<SyncReply*>(out)->headers.emplace_back(name, value);
  }
  return size * n;
}
}  // namespace detail

inline SyncReply sync_call(uint16_t port, const SyncCall& call) {
  // A static local is initialised once even when several threads make their first call together,
  // so libcurl is set up before any handle is made.
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)ready;
  SyncReply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + call.path;
  curl_slist* list = nullptr;
  std::vector<std::string> lines = call.headers;
  if (!call.token.empty()) lines.push_back("authorization: Bearer " + call.token);
  if (call.method == "POST") lines.push_back("Content-Type: " + call.content_type);
  // A name with a colon and no value tells libcurl to leave out a header it would add itself.
  lines.push_back("Expect:");  // no 100-continue pause for large bodies
  for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (call.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body, so call.body must live until the
    // transfer is over. The size is given apart, so the body may hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    // Another method is sent by name and without a body; call.body is not used.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, detail::take_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, detail::take_header);
  // The pointer must fit the cast in the callback: take_header expects the whole reply, take_body
  // just its string.
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // Bounds the whole transfer in seconds, so a service that hangs ends the call with status 0.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

inline SyncReply post(uint16_t port, const std::string& path, const nlohmann::json& body,
                      const std::string& token = "") {
  return sync_call(port, SyncCall{"POST", path, body.dump(), token, {}, "application/json"});
}

inline SyncReply get(uint16_t port, const std::string& path, const std::string& token = "") {
  return sync_call(port, SyncCall{"GET", path, "", token, {}, "application/json"});
}

// An argon2id PHC string of `pin` at the given cost.
inline std::string pin_hash(const std::string& pin, uint32_t passes = 1,
                            uint32_t memory_kib = 1024) {
  // The salt is fixed, so the same PIN at the same cost gives the same string each time.
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The length is worked out from the same cost, lane count, salt size and hash size as the call
  // below uses; change them together.
  std::vector<char> out(argon2_encodedlen(passes, memory_kib, 1, sizeof salt, 32, Argon2_id) + 1);
  argon2id_hash_encoded(passes, memory_kib, 1, pin.data(), pin.size(), salt, sizeof salt, 32,
                        out.data(), out.size());
  return std::string(out.data());
}

}  // namespace vantolo::testing
