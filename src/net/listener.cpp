// Binding the first free port of a short range.
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantolo::net {

// Turns a range of ports into one owned listening socket. bind_first_free_port walks the ports
// upward, try_port opens, binds and listens on one descriptor per attempt, and the first success
// is wrapped in a Listener, which owns it from then on. A descriptor of -1 marks an empty
// Listener, so moving from one or releasing it leaves -1 behind and the destructor closes nothing
// twice.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

int try_port(in_addr_t address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

core::Result<Listener> bind_first_free_port(uint16_t first, const char* address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address, &a) != 1)
    return core::fail(core::AppError::invalid(fmt::format("bad listen address {}", address)));
  // Held as unsigned because a uint16_t would wrap: 65530 gives 65539 here, and the loop ends
  // after trying 65535 instead of starting again from 0.
  const unsigned last = unsigned{first} + 9;
  for (unsigned port = first; port <= last && port <= 65535; ++port) {
    int fd = try_port(a.s_addr, static_cast<uint16_t>(port));
    if (fd < 0) continue;
    // Port 0 asks the system for any free port: report the one it gave.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      ::close(fd);
      continue;
    }
    return Listener(fd, ntohs(bound.sin_port));
  }
  return core::fail(core::AppError::invalid(fmt::format(
      "ports {}\u2013{} are all in use on this computer: close the other program using them", first,
      last)));
}

}  // namespace vantolo::net
