// A bare HTTP/2 client over TLS for tests that must send exactly the frames they choose: header
// blocks made by hand (references into the header table included), windows of zero, PINGs, bodies
// sent a piece at a time. Answers' header blocks are decoded by nghttp2's own decoder.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/raw_http.hpp"

namespace vantolo::testing {

namespace h2 {

inline constexpr uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7,
                         WINDOW_UPDATE = 8;
inline constexpr uint8_t END_STREAM = 1, ACK = 1, END_HEADERS = 4;
inline constexpr uint16_t SETTINGS_HEADER_TABLE_SIZE = 1, SETTINGS_INITIAL_WINDOW_SIZE = 4;

// An HPACK integer with an `prefix`-bit prefix, the byte's other bits set by `flags`.
inline std::string integer(uint8_t flags, int prefix, std::size_t v) {
  std::string out;
  const std::size_t max = (std::size_t{1} << prefix) - 1;
  if (v < max) return std::string(1, static_cast<char>(flags | v));
  out += static_cast<char>(flags | max);
  v -= max;
  while (v >= 128) {
    out += static_cast<char>((v % 128) | 128);
    v /= 128;
  }
  out += static_cast<char>(v);
  return out;
}

// A field with a new name sent as it is; `index` also puts it in the header table.
inline std::string literal(std::string_view name, std::string_view value, bool index = false) {
  std::string out = index ? std::string("\x40", 1) : std::string(1, '\0');
  out += integer(0, 7, name.size());
  out += name;
  out += integer(0, 7, value.size());
  out += value;
  return out;
}

// The head of a request to "localhost": method, scheme https, path and authority.
inline std::string request_block(std::string_view method, std::string_view path) {
  std::string b = method == "GET" ? "\x82" : "\x83";
  b += "\x87";
  b += literal(":path", path);
  b += literal(":authority", "localhost");
  return b;
}

inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const std::size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

inline std::string setting(uint16_t id, uint32_t value) {
  std::string s;
  s += static_cast<char>(id >> 8);
  s += static_cast<char>(id);
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((value >> shift) & 0xff);
  return s;
}

// The head of a phone command on session `token` whose body is "{}", as a page's fetch sends it.
// Each block opens with a header table size of 0: the server asks for a smaller table than the
// default, and the first block after its SETTINGS are taken must say so.
inline std::string command_block(std::string_view command, std::string_view token) {
  return integer(0x20, 5, 0) + request_block("POST", "/app/call/" + std::string(command)) +
         literal("content-type", "application/json") + literal("content-length", "2") +
         literal("x-vantolo-session", token);
}

// `n` calls whose head is `block` and whose body is "{}", on the client's streams from `next` on
// (`next` is left at the stream after them).
inline std::string calls(uint32_t& next, int n, std::string_view block) {
  std::string batch;
  for (int k = 0; k < n; ++k, next += 2) {
    batch += frame(HEADERS, END_HEADERS, next, block);
    batch += frame(DATA, END_STREAM, next, "{}");
  }
  return batch;
}

}  // namespace h2

struct H2Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

class H2Client {
 public:
  // Connects, finishes the handshake asking for "h2", and sends the preface with `settings`
  // (a run of h2::setting). The server's SETTINGS are acknowledged as they come unless
  // `ack_settings` is false. `from` names the loopback address it comes from (none: 127.0.0.1).
  // `prepare`, when given, sets up the connection before its handshake (a session to offer, the
  // versions and suites).
  H2Client(uint16_t port, const std::string& settings, bool ack_settings = true,
           const char* from = nullptr, const std::function<void(SSL*)>& prepare = {})
      : ack_(ack_settings) {
    // A write after the server has cut the connection fails instead of ending the test program.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn);
    fd_ = from != nullptr ? connect_loopback_from(port, from) : connect_loopback(port);
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (prepare) prepare(ssl_);
    if (SSL_connect(ssl_) != 1) return;
    nghttp2_hd_inflate_new(&inflater_);
    ok_ = send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
               h2::frame(h2::SETTINGS, 0, 0, settings));
  }
  ~H2Client() {
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool ok() const { return ok_; }
  SSL* ssl() const { return ssl_; }
  // The server has cut the connection: a write failed, or nothing more comes from it.
  bool closed() const { return unreadable_ || unwritable_; }
  std::size_t bytes_sent() const { return sent_; }

  // A write the server refuses (it has cut the connection) ends the sending; what the server sent
  // before its cut, a GOAWAY saying why, is still read.
  bool send(std::string_view bytes) {
    if (closed()) return false;
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) {
        unwritable_ = true;
        return false;
      }
      sent_ += static_cast<std::size_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool headers(uint32_t stream, std::string_view block, bool end_stream) {
    return send(
        h2::frame(h2::HEADERS, h2::END_HEADERS | (end_stream ? h2::END_STREAM : 0), stream, block));
  }
  bool data(uint32_t stream, std::string_view bytes, bool end_stream) {
    return send(h2::frame(h2::DATA, end_stream ? h2::END_STREAM : 0, stream, bytes));
  }
  bool ping() { return send(h2::frame(h2::PING, 0, 0, std::string(8, 'p'))); }

  // The next frame; none when `wait` passes with nothing, or once all the server sent before it
  // closed the connection has been read (then closed() is true).
  std::optional<H2Frame> read_frame(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    for (;;) {
      if (in_.size() >= 9) {
        auto b = [&](std::size_t i) { return static_cast<uint8_t>(in_[i]); };
        std::size_t len = (std::size_t{b(0)} << 16) | (std::size_t{b(1)} << 8) | b(2);
        if (in_.size() >= 9 + len) {
          H2Frame f{b(3), b(4),
                    ((uint32_t{b(5)} & 0x7f) << 24) | (uint32_t{b(6)} << 16) |
                        (uint32_t{b(7)} << 8) | b(8),
                    in_.substr(9, len)};
          in_.erase(0, 9 + len);
          if (f.type == h2::SETTINGS && !(f.flags & h2::ACK) && ack_) {
            send(h2::frame(h2::SETTINGS, h2::ACK, 0, ""));
          }
          return f;
        }
      }
      if (unreadable_) return std::nullopt;
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) return std::nullopt;
      }
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        unreadable_ = true;
        continue;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The ":status" of an answer's header block, decoded in order with the blocks before it.
  int status_of(const H2Frame& f) {
    int status = 0;
    auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
    std::size_t left = f.payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (rv < 0) return -1;
      in += rv;
      left -= static_cast<std::size_t>(rv);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        if (name == ":status") {
          status = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return status;
      }
      if (rv == 0 && left == 0) return status;
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ack_ = true;
  bool ok_ = false;
  bool unreadable_ = false;  // nothing more comes from the server
  bool unwritable_ = false;  // nothing more goes to it
  std::size_t sent_ = 0;
  std::string in_;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace vantolo::testing
