// The test PostgreSQL server named by VANTOLO_TEST_PG: a fresh schema per fixture, so that tests
// running at once never see each other's rows, and a connection of the test's own for looking in.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/random.hpp"

namespace vantolo::testing {

inline std::string test_pg() {
  const char* v = std::getenv("VANTOLO_TEST_PG");
  return v ? v : "";
}

// With no test server named: a failure in CI, where the PostgreSQL cases must run, a skip on a
// developer's machine.
#define VANTOLO_NEED_TEST_PG()                                                                     \
  do {                                                                                             \
    if (::vantolo::testing::test_pg().empty()) {                                                   \
      const char* ci = std::getenv("CI");                                                          \
      if (ci && std::string(ci) == "true") FAIL() << "VANTOLO_TEST_PG is not set in CI";           \
      GTEST_SKIP() << "VANTOLO_TEST_PG is not set";                                                \
    }                                                                                              \
  } while (0)

class PgLook {
 public:
  explicit PgLook(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK)
      throw std::runtime_error(std::string("test postgres: ") + PQerrorMessage(conn_));
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgLook() { PQfinish(conn_); }
  PgLook(const PgLook&) = delete;
  PgLook& operator=(const PgLook&) = delete;

  // The first column of every row; a failed statement fails the test and answers nothing.
  std::vector<std::optional<std::string>>
  column(const std::string& sql, const std::vector<std::string>& params = {}, bool* ok = nullptr) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    std::vector<std::optional<std::string>> out;
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
      if (ok) *ok = false;
    } else if (PQnfields(r) > 0) {
      for (int i = 0; i < PQntuples(r); ++i)
        out.push_back(PQgetisnull(r, i, 0) ? std::nullopt
                                           : std::optional<std::string>(PQgetvalue(r, i, 0)));
    }
    PQclear(r);
    return out;
  }
  bool exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    bool ok = true;
    column(sql, params, &ok);
    return ok;
  }
  std::optional<std::string> text(const std::string& sql,
                                  const std::vector<std::string>& params = {}) {
    auto c = column(sql, params);
    return c.empty() ? std::nullopt : c.front();
  }
  PGconn* raw() const { return conn_; }

 private:
  PGconn* conn_;
};

// A schema of its own on the test server, dropped with everything in it at the end.
struct PgSchema {
  std::string name = "t_" + [] {
    std::string hex;
    for (uint8_t b : platform::random_bytes(8)) {
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    return hex;
  }();
  std::string conninfo = test_pg() + " options='-csearch_path=" + name + "'";
  PgLook admin{test_pg()};
  PgLook look{[this] {
    admin.column("CREATE SCHEMA " + name);
    return conninfo;
  }()};
  ~PgSchema() { admin.column("DROP SCHEMA IF EXISTS " + name + " CASCADE"); }
};

}  // namespace vantolo::testing
