// Which TLS versions and suites the phone port agrees to, as a client that offers only one of
// them sees it: TLS 1.2 with forward-secret AEAD suites and TLS 1.3 finish their handshake; older
// versions and CBC suites are refused whatever the system's OpenSSL defaults allow.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "hub/tls.hpp"
#include "net/http_server.hpp"
#include "net/routes.hpp"
#include "support/test_db.hpp"

namespace vantolo::hub_test {
namespace {

struct Handshake {
  bool done = false;
  std::string version;
  std::string cipher;
};

// One handshake to 127.0.0.1:`port` by a client limited to `version` and, for TLS 1.2 and older,
// to the suites of `suites` (at security level 0, so that the client itself refuses nothing).
Handshake handshake(uint16_t port, int version, const std::string& suites) {
  Handshake out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx) return out;
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  if (version < TLS1_3_VERSION &&
      SSL_CTX_set_cipher_list(ctx.get(), ("@SECLEVEL=0:" + suites).c_str()) != 1) {
    ADD_FAILURE() << "this OpenSSL does not know " << suites;
    return out;
  }
  SSL_CTX_set_security_level(ctx.get(), 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  out.done = SSL_connect(ssl) == 1;
  if (out.done) {
    out.version = SSL_get_version(ssl);
    out.cipher = SSL_get_cipher_name(ssl);
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return out;
}

TEST(PhoneTls, OnlyTls12WithAeadSuitesAndTls13FinishTheHandshake) {
  testing::TempDir dir;
  auto shop = hub::load_or_make_shop_certificates(dir.path(), "Kings", {}, std::time(nullptr));
  ASSERT_TRUE(shop) << shop.error().message();
  net::Router router;
  hub::add_certificate_route(router, shop->ca_der);
  net::ServerOptions options{.threads = 1};
  options.tls = shop->config;
  net::HttpServer server(std::move(router), options);
  auto port = server.start();
  ASSERT_TRUE(port) << port.error().message();

  struct Case {
    const char* what;
    int version;
    std::string suites;
    bool agreed;
  };
  const std::vector<Case> cases = {
      {"TLS 1.0", TLS1_VERSION, "ALL", false},
      {"TLS 1.1", TLS1_1_VERSION, "ALL", false},
      {"TLS 1.2 ECDHE AES-128-CBC SHA-1", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {"TLS 1.2 ECDHE AES-256-CBC SHA-1", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", false},
      {"TLS 1.2 ECDHE AES-128-CBC SHA-256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
      {"TLS 1.2 ECDHE AES-256-CBC SHA-384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
      {"TLS 1.2 any suite but AEAD ones", TLS1_2_VERSION, "ALL:!AESGCM:!AESCCM:!CHACHA20:!ARIAGCM",
       false},
      {"TLS 1.2 AES-128-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 AES-256-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"TLS 1.2 ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"TLS 1.3", TLS1_3_VERSION, "", true},
  };
  for (const auto& c : cases) {
    auto h = handshake(*port, c.version, c.suites);
    EXPECT_EQ(h.done, c.agreed) << c.what << ": agreed on " << h.version << " " << h.cipher;
  }
  server.stop();
}

}  // namespace
}  // namespace vantolo::hub_test
