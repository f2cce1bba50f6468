// Handshakes on the phone port from one address that come faster than its rate: past its burst
// the connections are closed before any handshake work, while another address finishes its
// handshake at once, and connections that send nothing spend nothing of their address's rate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "hub/tls.hpp"
#include "net/http_server.hpp"
#include "support/test_db.hpp"

namespace vantolo::hub_test {
namespace {

// A loopback connection to `port` from the address `from` (127.0.0.0/8), or -1.
int connect_from(const char* from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One full TLS handshake from `from`; false when the server closed the connection instead.
bool rate_test_handshake(SSL_CTX* ctx, const char* from, uint16_t port) {
  // A write after the server has cut the connection fails instead of ending the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int fd = connect_from(from, port);
  if (fd < 0) {
    ADD_FAILURE() << "could not connect from " << from;
    return false;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  bool done = SSL_connect(ssl) == 1;
  if (done) SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return done;
}

TEST(PhoneHandshakeRate, AFloodFromOneAddressIsCutWhileAnotherAddressShakesHands) {
  testing::TempDir dir;
  auto shop = hub::load_or_make_shop_certificates(dir.path(), "Kings", {}, std::time(nullptr));
  ASSERT_TRUE(shop) << shop.error().message();
  net::ServerOptions options{.threads = 1};
  options.tls = shop->config;
  options.handshake_burst = 6;
  options.handshakes_per_second = 1;
  net::HttpServer server(net::Router{}, options);
  auto port = server.start();
  ASSERT_TRUE(port) << port.error().message();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  // Silent connections from the flooding address first: they cost it nothing.
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) {
    int fd = connect_from("127.0.0.1", *port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  const auto began = std::chrono::steady_clock::now();
  int done = 0;
  const int tries = 60;
  for (int i = 0; i < tries; ++i) done += rate_test_handshake(ctx.get(), "127.0.0.1", *port);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The whole burst, then no more than one a second for the time the flood took.
  EXPECT_GE(done, 6);
  EXPECT_LE(done, 6 + static_cast<int>(seconds) + 1) << "over " << seconds << " s";
  // Another address is untouched by the flood.
  EXPECT_TRUE(rate_test_handshake(ctx.get(), "127.0.0.2", *port));
  for (int fd : silent) ::close(fd);
  server.stop();
}

}  // namespace
}  // namespace vantolo::hub_test
