// One HTTP(S) request by libcurl as a phone's browser would send it: the method, headers and
// body given, the shop's CA as the only trusted root, HTTP/1.1 or HTTP/2 asked for.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace vantolo::testing {

struct CurlReply {
  long status = 0;  // 0: no HTTP reply at all
  long http_version = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;
};

struct CurlCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::string body;
  std::string ca_pem;  // trusted roots; empty: plain HTTP only
  bool http2 = false;
  long timeout_ms = 15'000;
};

// Reuses one handle, and so one connection, across calls on the same object.
class CurlClient {
 public:
  CurlClient() : h_(curl_easy_init()) {}
  ~CurlClient() { curl_easy_cleanup(h_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  CurlReply send(const CurlCall& c) {
    CurlReply out;
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, c.url.c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    if (c.method == "HEAD") curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    if (!c.body.empty() || c.method == "POST") {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, c.body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    }
    curl_slist* list = nullptr;
    list = curl_slist_append(list, "Expect:");
    for (const auto& h : c.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION,
                     c.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!c.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(c.ca_pem.data()), c.ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h_, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, c.timeout_ms);
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlClient::on_body);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &CurlClient::on_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &out.headers);
    CURLcode rc = curl_easy_perform(h_);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      out.error = curl_easy_strerror(rc);
      return out;
    }
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &out.http_version);
    return out;
  }

 private:
  static size_t on_body(char* p, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
  }
  static size_t on_header(char* p, size_t size, size_t n, void* user) {
    std::string line(p, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(
          user))[core::ascii_lower(line.substr(0, colon))] = value;
    }
    return size * n;
  }
  CURL* h_;
};

}  // namespace vantolo::testing
