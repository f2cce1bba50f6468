// A bare HTTP/1.1 client over a loopback socket, for tests that must send exactly the bytes
// they choose (a forged Host, a missing header, a declared length with no body).
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantolo::testing {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A fresh loopback connection to `port` (a descriptor the caller closes), or -1.
inline int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The same from another loopback address (any of 127.0.0.0/8), as a second device would come.
inline int connect_loopback_from(uint16_t port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes` unless the peer stops reading; answers how many went out.
inline std::size_t send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Reads until the server closes the connection (or resets it) and parses the one answer.
inline HttpAnswer read_answer(int fd) {
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  HttpAnswer a;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  std::string head = raw.substr(0, head_end);
  a.body = raw.substr(head_end + 4);
  a.status = std::stoi(head.substr(9, 3));
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  return a;
}

// Sends one raw request on a fresh loopback connection and reads until the server closes it.
inline HttpAnswer send_raw(uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  send_all(fd, request);
  HttpAnswer a = read_answer(fd);
  close(fd);
  return a;
}

inline std::string request(std::string_view method, std::string_view target, std::string_view host,
                           const std::vector<std::string>& headers, std::string_view body) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  if (!host.empty()) r += fmt::format("Host: {}\r\n", host);
  for (const auto& h : headers) r += h + "\r\n";
  r += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  r += body;
  return r;
}

}  // namespace vantolo::testing
