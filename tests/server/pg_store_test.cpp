// The PostgreSQL store's own behaviour: two service processes racing on one database, its link
// encrypted when the connection string asks, and its connection made again after the server
// restarts. The last two start a PostgreSQL server of their own on loopback.
#include "server/pg_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

#include "pg_look.hpp"

// Where Debian puts PostgreSQL 15's server programs.
#define BIN "/usr/lib/postgresql/15/bin"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using testing::PgLook;
using testing::PgSchema;

server::Registration registration(const std::string& code, const std::string& shop,
                                  const std::string& device) {
  server::Registration r;
  r.code = code;
  r.shop_id = shop;
  r.shop_name = "Kings";
  r.device = server::Device{device, shop, "Till", "A", "hash-" + device, 1'800'000'000, false};
  r.now = 1'800'000'000;
  return r;
}

std::shared_ptr<server::Store> open(const std::string& conninfo) {
  auto store = server::open_postgres_store(conninfo);
  if (!store) throw std::runtime_error(store.error().text);
  return *store;
}

TEST(PgStore, TwoProcessesRegisteringOneNewShopAtOnceMakeItOnceAndLeaveTheOtherCodeUnspent) {
  VANTOLO_NEED_TEST_PG();
  PgSchema pg;
  // Two stores on one database: two service processes, each with its own connection.
  auto one = open(pg.conninfo);
  auto two = open(pg.conninfo);
  for (int round = 0; round < 10; ++round) {
    const std::string shop = "shop-" + std::to_string(round);
    const std::string a = "A" + std::to_string(round), b = "B" + std::to_string(round);
    ASSERT_TRUE(one->insert_registration_code(a));
    ASSERT_TRUE(one->insert_registration_code(b));
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto first = std::async(std::launch::async, [&] {
      start.wait();
      return one->register_shop(registration(a, shop, shop + "-1"));
    });
    auto second = std::async(std::launch::async, [&] {
      start.wait();
      return two->register_shop(registration(b, shop, shop + "-2"));
    });
    go.set_value();
    auto r1 = first.get(), r2 = second.get();
    ASSERT_TRUE(r1) << r1.error().text;
    ASSERT_TRUE(r2) << r2.error().text;
    EXPECT_NE(*r1, *r2) << "round " << round;
    EXPECT_EQ(pg.look.text("SELECT count(*) FROM devices WHERE shop_id = $1", {shop}), "1");
    // The refused code was never spent; both stores go on answering.
    const std::string& unspent = *r1 ? b : a;
    EXPECT_EQ(pg.look.text("SELECT count(*) FROM registration_codes WHERE code = $1 AND used_at "
                           "IS NULL AND shop_id IS NULL",
                           {unspent}),
              "1");
    for (auto* store : {&one, &two}) {
      auto devices = (*store)->list_shop_devices(shop);
      ASSERT_TRUE(devices) << devices.error().text;
      EXPECT_EQ(devices->size(), 1u);
    }
    auto again = (*r1 ? two : one)->register_shop(registration(unspent, shop + "-x", shop + "-x1"));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(*again);
  }
}

// A PostgreSQL 15 server of the test's own on 127.0.0.1, with TLS on under a self-made
// certificate, so that it can be restarted and stopped without touching anyone else's.
class OwnServer {
 public:
  OwnServer() {
    char tmpl[] = "/tmp/vantolo-pgown.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    const std::string d = dir_.string();
    port_ = free_port();
    sh("chown postgres:postgres " + d + " && chmod 755 " + d + " && cd " + d +
       " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
       "-addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.crt 2>/dev/null"
       " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
       "-addext subjectAltName=IP:127.0.0.1 -keyout other.key -out other.crt 2>/dev/null"
       " && chown postgres:postgres server.key server.crt && chmod 600 server.key"
       " && install -d -o postgres -g postgres -m 700 data"
       " && install -d -o postgres -g postgres -m 755 sock"
       " && runuser -u postgres -- " BIN "/initdb -D data -U postgres -A trust -E UTF8 "
       "--locale=C.UTF-8 >/dev/null");
    start();
  }
  ~OwnServer() {
    (void)std::system(("runuser -u postgres -- " BIN "/pg_ctl -D " + dir_.string() +
                       "/data -m immediate stop >/dev/null 2>&1; rm -rf " + dir_.string())
                          .c_str());
  }

  static bool possible() { return geteuid() == 0 && fs::exists(BIN "/initdb"); }

  void start() {
    const std::string d = dir_.string();
    sh("runuser -u postgres -- " BIN "/pg_ctl -D " + d + "/data -l " + d + "/log -w -o \"-p " +
       std::to_string(port_) + " -k " + d + "/sock -c listen_addresses=127.0.0.1 -c ssl=on " +
       "-c ssl_cert_file=" + d + "/server.crt -c ssl_key_file=" + d +
       "/server.key\" start >/dev/null");
  }
  void stop() {
    sh("runuser -u postgres -- " BIN "/pg_ctl -D " + dir_.string() +
       "/data -m fast -w stop "
       ">/dev/null");
  }

  std::string tcp() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
  }
  // Over the server's own socket, outside TLS: the test's look at pg_stat_ssl.
  std::string local() const {
    return "host=" + dir_.string() + "/sock port=" + std::to_string(port_) +
           " user=postgres dbname=postgres";
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

 private:
  static void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  static int free_port() {
    FILE* p = popen("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
                    "print(s.getsockname()[1])'",
                    "r");
    int port = 0;
    if (!p || fscanf(p, "%d", &port) != 1) throw std::runtime_error("no free port");
    pclose(p);
    return port;
  }
  fs::path dir_;
  int port_ = 0;
};

#define VANTOLO_NEED_OWN_SERVER()                                                                  \
  do {                                                                                             \
    if (!OwnServer::possible()) {                                                                  \
      const char* ci = std::getenv("CI");                                                          \
      if (ci && std::string(ci) == "true") FAIL() << "a PostgreSQL server cannot be started here"; \
      GTEST_SKIP() << "needs root and PostgreSQL 15 to start a server";                            \
    }                                                                                              \
  } while (0)

TEST(PgStore, TheConnectionStringsTlsSettingsAreHonouredAndTheLinkIsEncrypted) {
  VANTOLO_NEED_OWN_SERVER();
  OwnServer server;
  PgLook look(server.local());
  struct Case {
    std::string settings;
    const char* encrypted;  // as pg_stat_ssl shows it; none when it must not connect
  };
  const Case cases[] = {
      {"sslmode=require", "t"},
      {"sslmode=verify-full sslrootcert=" + server.file("server.crt"), "t"},
      {"sslmode=prefer", "t"},
      {"sslmode=disable", "f"},
      // A certificate the client was not told to trust is refused.
      {"sslmode=verify-full sslrootcert=" + server.file("other.crt"), nullptr},
      {"sslmode=verify-ca sslrootcert=" + server.file("other.crt"), nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string app = "vantolo-tls-" + std::to_string(n++);
    auto store =
        server::open_postgres_store(server.tcp() + " application_name=" + app + " " + c.settings);
    // The store connects at its first operation, so a link it must not make fails that one.
    ASSERT_TRUE(store) << c.settings << ": " << store.error().text;
    auto first = (*store)->insert_registration_code(app);
    if (!c.encrypted) {
      ASSERT_FALSE(first) << c.settings;
      EXPECT_EQ(first.error().kind, server::StoreErrorKind::Transient) << c.settings;
      continue;
    }
    ASSERT_TRUE(first) << c.settings << ": " << first.error().text;
    EXPECT_EQ(look.text("SELECT s.ssl FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                        "WHERE a.application_name = $1",
                        {app}),
              c.encrypted)
        << c.settings;
  }
}

TEST(PgStore, AfterTheServerRestartsTheNextOperationConnectsAgainAndTheEndIsReportedOnce) {
  VANTOLO_NEED_OWN_SERVER();
  OwnServer server;
  auto store = open(server.tcp() + " sslmode=require");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(store->insert_registration_code("A1"));
  server.stop();
  server.start();
  // The connection that ended is noticed before a statement is sent into it.
  auto after_restart = store->insert_registration_code("A2");
  EXPECT_TRUE(after_restart) << after_restart.error().text;
  EXPECT_TRUE(store->insert_registration_code("A3"));

  // While the server is down every operation fails and none is left waiting; once it is back
  // the next one connects.
  server.stop();
  auto down = store->insert_registration_code("A4");
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().text.empty());
  EXPECT_FALSE(store->insert_registration_code("A4"));
  server.start();
  auto back = store->insert_registration_code("A4");
  EXPECT_TRUE(back) << back.error().text;
  const std::string err = ::testing::internal::GetCapturedStderr();

  // One line per connection that ended: the one the restart ended and the one the stop ended.
  size_t lines = 0;
  for (size_t at = err.find("postgres connection ended: "); at != std::string::npos;
       at = err.find("postgres connection ended: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << err;
  PgLook look(server.local());
  EXPECT_EQ(look.text("SELECT string_agg(code, ',' ORDER BY code) FROM registration_codes"),
            "A1,A2,A3,A4");
}

}  // namespace
}  // namespace vantolo
