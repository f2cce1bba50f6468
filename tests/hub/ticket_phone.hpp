// A phone's browser as Chromium drives the main computer's page over TLS: it trusts the shop's
// authority, keeps one connection alive for a visit's calls (HTTP/1.1), keeps the session tickets
// the server sends, offers the newest once and forgets it, and after a handshake that fails tries
// once more with a full handshake. It also keeps what anyone on the air saw of it: the tickets its
// hellos carried.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/raw_http.hpp"

namespace vantolo::testing {

using SessionRef = std::shared_ptr<SSL_SESSION>;

inline SessionRef hold_session(SSL_SESSION* s) {
  return SessionRef(s, [](SSL_SESSION* p) { SSL_SESSION_free(p); });
}

// A copy of `sniffed` as someone who read its ticket off the air holds it: the ticket's bytes,
// none of its secret (a random one in its place).
inline SessionRef without_its_secret(const SessionRef& sniffed) {
  SessionRef copy = hold_session(SSL_SESSION_dup(sniffed.get()));
  unsigned char guess[48];
  RAND_bytes(guess, sizeof guess);
  SSL_SESSION_set1_master_key(copy.get(), guess,
                              SSL_SESSION_get_master_key(sniffed.get(), nullptr, 0));
  return copy;
}

struct PhoneReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

class TicketPhone {
 public:
  TicketPhone(const std::string& ca_pem, std::string from) : from_(std::move(from)) {
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (ca != nullptr) X509_STORE_add_cert(store, ca);
    X509_free(ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_set_app_data(ctx_, this);
    SSL_CTX_sess_set_new_cb(ctx_, [](SSL* ssl, SSL_SESSION* s) {
      auto* self = static_cast<TicketPhone*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      std::lock_guard lock(self->mu_);
      self->tickets_.push_back(hold_session(s));
      return 1;  // the session is ours now
    });
  }
  ~TicketPhone() {
    close();
    SSL_CTX_free(ctx_);
  }
  TicketPhone(const TicketPhone&) = delete;
  TicketPhone& operator=(const TicketPhone&) = delete;

  // A visit's connection: the newest ticket offered (and forgotten), then, if that handshake
  // fails, a full one. False when neither connects. `resumed()` tells how it went.
  bool open() {
    close();
    SessionRef offer;
    {
      std::lock_guard lock(mu_);
      if (!tickets_.empty()) {
        offer = tickets_.back();
        tickets_.clear();
      }
    }
    if (offer) {
      {
        // As the air saw it: a copy taken before this use marks it spent.
        std::lock_guard lock(mu_);
        seen_.push_back(hold_session(SSL_SESSION_dup(offer.get())));
      }
      if (connect(offer.get())) return true;
      close();
      ++failed_resumptions_;
    }
    return connect(nullptr);
  }
  bool resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }
  // Handshakes that offered a ticket and failed (as an alert 80 ends them).
  int failed_resumptions() const { return failed_resumptions_; }
  // The tickets its hellos carried, the newest last.
  std::vector<SessionRef> seen() const {
    std::lock_guard lock(mu_);
    return std::vector<SessionRef>(seen_.begin(), seen_.end());
  }

  void close() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  // A POST on the visit's connection; status 0 when the connection failed.
  PhoneReply post(const std::string& path, const std::string& body, const std::string& token,
                  int timeout_ms = 60'000) {
    PhoneReply r;
    if (ssl_ == nullptr) return r;
    std::string req =
        "POST " + path + " HTTP/1.1\r\nhost: localhost:8443\r\n" +
        "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    if (!token.empty()) req += "x-vantolo-session: " + token + "\r\n";
    if (!cookies_.empty()) {
      req += "cookie: ";
      bool first = true;
      for (const auto& [name, value] : cookies_) {
        req += (first ? "" : "; ") + name + "=" + value;
        first = false;
      }
      req += "\r\n";
    }
    req += "\r\n" + body;
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return r;
    // The head, then as many body bytes as it declares.
    std::size_t head_end = std::string::npos;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(timeout_ms)) return r;
    std::string head = buffer_.substr(0, head_end);
    std::size_t length = 0;
    std::size_t at = head.find("\r\n");
    if (head.size() < 12) return r;
    r.status = std::stoi(head.substr(9, 3));
    while (at != std::string::npos) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string line =
          head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      if (name == "content-length") length = std::stoul(value);
      if (name == "set-cookie") keep_cookie(value);
    }
    while (buffer_.size() < head_end + 4 + length)
      if (!read_more(timeout_ms)) return PhoneReply{};
    r.body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return r;
  }

 private:
  bool connect(SSL_SESSION* offer) {
    fd_ = connect_loopback_from(8443, from_.c_str());
    if (fd_ < 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    if (offer != nullptr) SSL_set_session(ssl_, offer);
    return SSL_connect(ssl_) == 1;
  }

  bool read_more(int timeout_ms) {
    char buf[16384];
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
    }
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      // A ticket alone is no data: more is to come.
      return SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void keep_cookie(const std::string& set) {
    std::string pair = set.substr(0, set.find(';'));
    std::size_t eq = pair.find('=');
    if (eq != std::string::npos) cookies_[pair.substr(0, eq)] = pair.substr(eq + 1);
  }

  std::string from_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buffer_;
  std::map<std::string, std::string> cookies_;
  int failed_resumptions_ = 0;
  mutable std::mutex mu_;
  std::vector<SessionRef> tickets_;  // guarded by mu_
  std::deque<SessionRef> seen_;      // guarded by mu_
};

}  // namespace vantolo::testing
