// One HTTP(S) request by libcurl as a phone's browser would send it: the method, headers and
// body given, the shop's CA as the only trusted root, HTTP/1.1 or HTTP/2 asked for.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <mutex>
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

// A phone's TLS session with the server as Chromium keeps it: the newest ticket the server sent,
// offered by the next connection alone and taken as it is offered, so a ticket is used once and a
// handshake that fails leaves none: the next connection then makes a full handshake.
class TicketJar {
 public:
  TicketJar() = default;
  TicketJar(const TicketJar&) = delete;
  TicketJar& operator=(const TicketJar&) = delete;
  ~TicketJar() {
    if (ticket_) SSL_SESSION_free(ticket_);
  }
  std::atomic<std::size_t> handshakes{0};  // finished
  std::atomic<std::size_t> resumed{0};     // of them, resumptions

  // Set on a connection's context by libcurl's hook.
  static CURLcode arm(CURL*, void* ctx, void* jar) {
    auto* c = static_cast<SSL_CTX*>(ctx);
    SSL_CTX_set_ex_data(c, index(), jar);
    // The rest once the handshake begins: libcurl sets its own callbacks after this hook.
    SSL_CTX_set_info_callback(c, &TicketJar::on_info);
    return CURLE_OK;
  }

 private:
  static int index() {
    static const int i = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return i;
  }
  static TicketJar* of(const SSL* ssl) {
    return static_cast<TicketJar*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index()));
  }
  static int on_ticket(SSL* ssl, SSL_SESSION* session) {
    TicketJar* jar = of(ssl);
    if (!jar) return 0;
    std::lock_guard lock(jar->mu_);
    if (jar->ticket_) SSL_SESSION_free(jar->ticket_);
    jar->ticket_ = session;  // kept: the library lets go of its own reference
    return 1;
  }
  static void on_info(const SSL* ssl, int where, int) {
    TicketJar* jar = of(ssl);
    if (!jar) return;
    if (where & SSL_CB_HANDSHAKE_START) {
      SSL_CTX* c = SSL_get_SSL_CTX(ssl);
      SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
      SSL_CTX_sess_set_new_cb(c, &TicketJar::on_ticket);
      SSL_SESSION* ticket = nullptr;
      {
        std::lock_guard lock(jar->mu_);
        ticket = std::exchange(jar->ticket_, nullptr);
      }
      if (ticket) {
        SSL_set_session(const_cast<SSL*>(ssl), ticket);
        SSL_SESSION_free(ticket);
      }
    }
    // Once a connection: a TLS 1.3 ticket read after the handshake says so again.
    static const int counted = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if ((where & SSL_CB_HANDSHAKE_DONE) && !SSL_get_ex_data(ssl, counted)) {
      SSL_set_ex_data(const_cast<SSL*>(ssl), counted, jar);
      ++jar->handshakes;
      if (SSL_session_reused(const_cast<SSL*>(ssl))) ++jar->resumed;
    }
  }
  std::mutex mu_;
  SSL_SESSION* ticket_ = nullptr;
};

struct CurlCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::string body;
  std::string ca_pem;  // trusted roots; empty: plain HTTP only
  bool http2 = false;
  long timeout_ms = 15'000;
  std::string from;  // the local address to send from (any of 127.0.0.0/8); empty: the system's
  // A connection of its own, closed after the call, as a phone makes after its idle close; the
  // client's TLS sessions are still resumed.
  bool fresh = false;
  // Opens a connection of its own, kept for the calls after it; closes the connection after the
  // call.
  bool new_connection = false;
  bool close_after = false;
  // The phone's TLS session, kept as Chromium keeps it (libcurl's own cache is not used).
  TicketJar* tickets = nullptr;
};

// Reuses one handle, and so one connection, across calls on the same object.
class CurlClient {
 public:
  CurlClient() : h_(curl_easy_init()) {}
  ~CurlClient() { curl_easy_cleanup(h_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Keeps the cookies the server sets and sends them back, as a browser does, from now on: each
  // by its name, its attributes not looked at.
  void keep_cookies() { cookies_ = true; }
  // The cookies kept, by name.
  const std::map<std::string, std::string>& cookies() const { return jar_; }

  CurlReply send(const CurlCall& c) {
    CurlReply out;
    curl_easy_reset(h_);
    CurlCall call = c;
    if (cookies_ && !jar_.empty()) {
      std::string line = "cookie: ";
      for (const auto& [name, value] : jar_) line += name + "=" + value + "; ";
      line.resize(line.size() - 2);
      call.headers.push_back(line);
    }
    curl_slist* list = prepare(h_, call, out);
    CURLcode rc = curl_easy_perform(h_);
    curl_slist_free_all(list);
    finish(h_, rc, out);
    if (cookies_) keep(out);
    return out;
  }

  // Sends every call at once over one HTTP/2 connection (the first call opens it, the others
  // wait for it and go as streams beside one another); the replies come back in the calls'
  // order. `connections` is set to how many connections were opened in all.
  static std::vector<CurlReply> send_together(const std::vector<CurlCall>& calls,
                                              long* connections = nullptr) {
    std::vector<CurlReply> out(calls.size());
    std::vector<CURL*> handles;
    std::vector<curl_slist*> lists;
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      CURL* h = curl_easy_init();
      lists.push_back(prepare(h, calls[i], out[i]));
      curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
      handles.push_back(h);
      curl_multi_add_handle(multi, h);
    }
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* index = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &index);
      finish(m->easy_handle, m->data.result, out[reinterpret_cast<std::size_t>(index)]);
    }
    long opened = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
      long n = 0;
      curl_easy_getinfo(handles[i], CURLINFO_NUM_CONNECTS, &n);
      opened += n;
      curl_multi_remove_handle(multi, handles[i]);
      curl_easy_cleanup(handles[i]);
      curl_slist_free_all(lists[i]);
    }
    curl_multi_cleanup(multi);
    if (connections) *connections = opened;
    return out;
  }

 private:
  static curl_slist* prepare(CURL* h, const CurlCall& c, CurlReply& out) {
    curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    if (c.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!c.body.empty() || c.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    }
    curl_slist* list = nullptr;
    list = curl_slist_append(list, "Expect:");
    for (const auto& header : c.headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     c.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!c.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(c.ca_pem.data()), c.ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c.timeout_ms);
    if (c.fresh || c.new_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    if (c.fresh || c.close_after) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (c.tickets) {
      curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &TicketJar::arm);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, c.tickets);
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);  // a new connection lets go of the last
    }
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (!c.from.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + c.from).c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClient::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlClient::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.headers);
    return list;
  }
  // A reply's head is kept even when the transfer then fails (a stream reset after an early
  // answer); with no head at all the status stays 0.
  static void finish(CURL* h, CURLcode rc, CurlReply& out) {
    if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &out.http_version);
  }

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
  // The one cookie a reply sets, if it sets one.
  void keep(const CurlReply& r) {
    auto it = r.headers.find("set-cookie");
    if (it == r.headers.end()) return;
    std::string pair = it->second.substr(0, it->second.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return;
    jar_[pair.substr(0, eq)] = pair.substr(eq + 1);
  }

  CURL* h_;
  bool cookies_ = false;
  std::map<std::string, std::string> jar_;
};

}  // namespace vantolo::testing
