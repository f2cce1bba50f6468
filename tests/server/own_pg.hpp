// A PostgreSQL 15 server of the test's own on 127.0.0.1 (TLS on under a self-made certificate),
// which the test may stop and start again without touching anyone else's.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

// Where Debian puts PostgreSQL 15's server programs.
#define VANTOLO_PG_BIN "/usr/lib/postgresql/15/bin"

namespace vantolo::testing {

// A PostgreSQL 15 server of the test's own on 127.0.0.1, with TLS on under a self-made
// certificate, so that it can be restarted and stopped without touching anyone else's.
class OwnServer {
 public:
  // Each shell step is chained with &&, so the first one that fails makes sh throw. mkdtemp leaves
  // the directory closed to other users, hence the chown and chmod before postgres has to work in
  // it. PostgreSQL refuses a private key that others can read, hence mode 600. The other.crt pair
  // carries the same name but is never given to the server, so a client told to trust only that
  // one must refuse the link.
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
       " && runuser -u postgres -- " VANTOLO_PG_BIN "/initdb -D data -U postgres -A trust -E UTF8 "
       "--locale=C.UTF-8 >/dev/null");
    start();
  }
  // An immediate stop skips the orderly shutdown, which costs nothing as the data goes next. The ;
  // before rm removes the directory even when pg_ctl fails because the test had already stopped
  // the server.
  ~OwnServer() {
    (void)std::system(("runuser -u postgres -- " VANTOLO_PG_BIN "/pg_ctl -D " + dir_.string() +
                       "/data -m immediate stop >/dev/null 2>&1; rm -rf " + dir_.string())
                          .c_str());
  }

  // Root is needed because the setup uses chown and runuser to act as postgres.
  static bool possible() {
    return geteuid() == 0 && std::filesystem::exists(VANTOLO_PG_BIN "/initdb");
  }

  // With -w it returns once the server accepts connections. The port was chosen in the
  // constructor, so strings from tcp() and local() stay valid across a stop and start.
  void start() {
    const std::string d = dir_.string();
    sh("runuser -u postgres -- " VANTOLO_PG_BIN "/pg_ctl -D " + d + "/data -l " + d +
       "/log -w -o \"-p " + std::to_string(port_) + " -k " + d +
       "/sock -c listen_addresses=127.0.0.1 -c ssl=on " + "-c ssl_cert_file=" + d +
       "/server.crt -c ssl_key_file=" + d + "/server.key\" start >/dev/null");
  }
  // A fast stop disconnects clients instead of waiting for them to leave, so a store's open
  // connection cannot block it.
  void stop() {
    sh("runuser -u postgres -- " VANTOLO_PG_BIN "/pg_ctl -D " + dir_.string() +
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
  // Binding port 0 makes the kernel pick an unused port, which the script prints and releases on
  // exit.
  static int free_port() {
    FILE* p = popen("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
                    "print(s.getsockname()[1])'",
                    "r");
    int port = 0;
    if (!p || fscanf(p, "%d", &port) != 1) throw std::runtime_error("no free port");
    pclose(p);
    return port;
  }
  std::filesystem::path dir_;
  int port_ = 0;
};

// FAIL and GTEST_SKIP return from the enclosing function, so this belongs in the test body itself,
// ahead of the OwnServer.
#define VANTOLO_NEED_OWN_SERVER()                                                                  \
  do {                                                                                             \
    if (!::vantolo::testing::OwnServer::possible()) {                                              \
      const char* ci = std::getenv("CI");                                                          \
      if (ci && std::string(ci) == "true") FAIL() << "a PostgreSQL server cannot be started here"; \
      GTEST_SKIP() << "needs root and PostgreSQL 15 to start a server";                            \
    }                                                                                              \
  } while (0)

}  // namespace vantolo::testing
