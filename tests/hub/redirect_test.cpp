// The till port's redirect of the page's entry to the phone port, case by case.
#include "hub/redirect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantolo::hub {
namespace {

// Builds a request from each row of a table, hands it straight to redirect_plain_http with 8443 as
// the phone port, and compares the outcome with the row; no server or socket takes part. A row
// without a location expects an empty result, and one with a location expects a bodyless 307 whose
// single header holds that address. In the addresses expected, the host stays, the port becomes
// 8443, and the path and query are dropped.
TEST(RedirectPlainHttp, OnlyAGetOfThePageWithAUsableHostAndNoPlainPieceIsSent) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> host;
    std::optional<std::string> location;  // none: passed through
  };
  // Only a query piece that is exactly "plain" stops the redirect: "plain=1", "PLAIN" and
  // "pl%61in" are still sent on, while "x=1&plain" is passed through.
  const std::vector<Case> cases = {
      {"GET", "/", "192.168.1.20:8787", "https://192.168.1.20:8443/"},
      {"GET", "/index.html", "192.168.1.20:8787", "https://192.168.1.20:8443/"},
      {"GET", "/?join=ABCD-1234", "shop.local:8787", "https://shop.local:8443/"},
      {"GET", "/?plain=1", "192.168.1.20", "https://192.168.1.20:8443/"},
      {"GET", "/?PLAIN", "192.168.1.20", "https://192.168.1.20:8443/"},
      {"GET", "/?pl%61in", "192.168.1.20", "https://192.168.1.20:8443/"},
      {"GET", "/", "[fe80::1]:8787", "https://[fe80::1]:8443/"},
      {"GET", "/", "[fe80::1]", "https://[fe80::1]:8443/"},
      {"GET", "/?plain", "192.168.1.20:8787", std::nullopt},
      {"GET", "/index.html?x=1&plain", "192.168.1.20:8787", std::nullopt},
      {"GET", "/", std::nullopt, std::nullopt},
      {"GET", "/", ":8787", std::nullopt},
      {"GET", "/", "bad host:8787", std::nullopt},
      {"GET", "/", "caf\xc3\xa9:8787", std::nullopt},
      {"POST", "/", "192.168.1.20:8787", std::nullopt},
      {"GET", "/Index.html", "192.168.1.20:8787", std::nullopt},
      {"GET", "/app/session", "192.168.1.20:8787", std::nullopt},
      {"GET", "/assets/app.js", "192.168.1.20:8787", std::nullopt},
      {"GET", "/sync/pull", "192.168.1.20:8787", std::nullopt},
  };
  for (const auto& c : cases) {
    net::Request req;
    req.method = c.method;
    req.target = c.target;
    // Without a '?' the find gives npos, so the path is the whole target and the query stays
    // empty; "/?plain" splits into "/" and "plain".
    auto q = c.target.find('?');
    req.path = c.target.substr(0, q);
    if (q != std::string::npos) req.query = c.target.substr(q + 1);
    if (c.host) req.fields.emplace_back("host", *c.host);
    auto r = redirect_plain_http(8443, req);
    if (!c.location) {
      EXPECT_FALSE(r) << c.method << " " << c.target << " host " << c.host.value_or("-");
      continue;
    }
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, 307);
    EXPECT_TRUE(r->body.empty());
    // Fatal on a mismatch, because the next check reads headers[0].
    ASSERT_EQ(r->headers.size(), 1u);
    EXPECT_EQ(r->headers[0].second, *c.location) << c.target;
  }
}

}  // namespace
}  // namespace vantolo::hub
