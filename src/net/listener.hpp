// Listening sockets made before a server runs, so a caller knows its port (and can report a
// port range in use) before any serving thread starts.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace vantolo::net {

// A bound, listening IPv4 TCP socket. Closed when dropped, unless a server took it.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool valid() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Hands the socket over: the caller closes it from now on.
  int release();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The first of the ten ports `first` … `first` + 9 that an IPv4 stream socket can bind on
// `address` (every interface by default) and listen on with a backlog of 128. SO_REUSEADDR is
// set, so a port left in TIME_WAIT by this program's last run is taken again; a port another
// socket listens on is still refused. Every reason a port fails counts as in use. When all ten
// fail: Invalid "ports {first}–{last} are all in use on this computer: close the other program
// using them". A first port of 0 takes any free port the system gives.
core::Result<Listener> bind_first_free_port(uint16_t first, const char* address = "0.0.0.0");

}  // namespace vantolo::net
