// A scripted HTTP/1.1 server on 127.0.0.1 over raw sockets: each request is answered with the
// bytes a test function gives, sent whole, after a pause, or cut in two with a pause between
// (a stalled head or body). It keeps every request it saw and counts connections, so a test can
// see headers in their order and whether connections were reused.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantolo::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on
};

struct ScriptedReply {
  std::string bytes;                   // the raw answer: status line, headers, body
  std::chrono::milliseconds pause{0};  // before anything is sent
  size_t split = std::string::npos;    // send this many bytes, pause, then the rest
  std::chrono::milliseconds split_pause{0};
  bool close = false;  // close the connection after the answer (or at once when bytes is empty)
  // Sent instead of `bytes` when set: one buffer shared by every answer, never copied.
  std::shared_ptr<const std::string> shared;
};

// A whole answer with a Content-Length.
inline std::string http_reply(int status, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              const std::string& reason = "X") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

class ScriptedServer {
 public:
  using Script = std::function<ScriptedReply(const SeenRequest&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("scripted server: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  std::vector<SeenRequest> requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      int number = ++connections_;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, fd, number] {
        serve(fd, number);
        ::close(fd);
      });
    }
  }

  // Waits for `ms`, cut short by the server's end.
  void pause(std::chrono::milliseconds ms) {
    auto until = std::chrono::steady_clock::now() + ms;
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `buf` holds `want` bytes or the peer goes; false when it went first.
  bool fill(int fd, std::string& buf, size_t want) {
    char chunk[65536];
    while (buf.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) return false;
      int r = ::poll(&p, 1, 50);
      if (r <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd, int number) {
    std::string buf;
    while (!stop_) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill(fd, buf, buf.size() + 1)) return;
      SeenRequest req;
      req.connection = number;
      std::string head = buf.substr(0, end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      req.method = first.substr(0, first.find(' '));
      req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      size_t length = 0;
      for (size_t at = line_end; at != std::string::npos && at < head.size();) {
        size_t next = head.find("\r\n", at + 2);
        std::string line =
            head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon), value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          std::string lower = name;
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (lower == "content-length") length = std::stoul(value);
          req.headers.emplace_back(name, value);
        }
        at = next;
      }
      buf.erase(0, end + 4);
      if (!fill(fd, buf, length)) return;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lk(mu_);
        seen_.push_back(req);
      }
      ScriptedReply reply = script_(req);
      pause(reply.pause);
      std::string_view bytes = reply.shared ? std::string_view(*reply.shared) : reply.bytes;
      if (bytes.empty() && reply.close) return;
      if (reply.split < bytes.size()) {
        if (!send_all(fd, bytes.substr(0, reply.split))) return;
        pause(reply.split_pause);
        bytes.remove_prefix(reply.split);
      }
      if (stop_ || !send_all(fd, bytes) || reply.close) return;
    }
  }

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vantolo::testing
