// A main computer's phone routes over a real till database: the till set up with one item in
// stock and its owner signed in, the phone routes with the real command router on a loopback
// listener, and calls made as a phone's page makes them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/selling_fixture.hpp"
#include "curl_call.hpp"
#include "exec/runtime.hpp"
#include "hub/phones.hpp"
#include "net/http_server.hpp"

namespace vantolo::selling_test {

// The interface's files as the phones' lookup sees them: exact names, nothing for a miss.
inline app::AssetLookup fake_assets(bool with_index = true) {
  auto files = std::make_shared<std::map<std::string, app::Asset, std::less<>>>();
  if (with_index) (*files)["index.html"] = app::Asset{"<!doctype html><p>till", "text/html"};
  (*files)["assets/app-3f2a.js"] = app::Asset{"console.log(1)", "text/javascript"};
  return [files](std::string_view name) -> std::optional<app::Asset> {
    auto it = files->find(name);
    if (it == files->end()) return std::nullopt;
    return it->second;
  };
}

class PhoneShop : protected SellingTill {
 protected:
  void open_shop() {
    open(false);
    add_item({.id = "rice", .name = "Rice", .sell_price = 1250, .base_unit = "cup"});
    sign_in(owner_id, "1234");
    receive("rice", 100);
  }

  // The phone routes on a listener of their own (plain HTTP unless `router_only`).
  void serve(app::AssetLookup assets = fake_assets(), hub::PhoneState::MonoClock mono = {}) {
    phones = std::make_shared<hub::PhoneState>(shared(), till()->transport(), std::move(assets),
                                               std::move(mono));
    net::Router router;
    router.merge(
        hub::phone_routes(phones, &commands::dispatch_phone_reply,
                          [this](std::function<void()> work) { pool.post(std::move(work)); }));
    server = std::make_unique<net::HttpServer>(std::move(router), net::ServerOptions{.threads = 2});
    auto port = server->start();
    ASSERT_TRUE(port) << port.error().message();
    base = "http://127.0.0.1:" + std::to_string(*port);
  }

  void stop() {
    if (server) server->stop();
    pool.stop();
    pool.join();
    close();
  }

  testing::CurlReply phone_post(const std::string& path, const std::string& token,
                                const std::string& body = "{}") {
    testing::CurlCall c{.method = "POST", .url = base + path, .body = body};
    c.headers = {"content-type: application/json"};
    if (!token.empty()) c.headers.push_back(std::string(hub::SESSION_HEADER) + ": " + token);
    return client.send(c);
  }

  std::string new_session() {
    auto r = client.send({.method = "POST", .url = base + "/app/session"});
    EXPECT_EQ(r.status, 200) << r.error;
    return Json::parse(r.body).value("token", "");
  }

  // Parses a reply that must carry the version header.
  static Json body_of(const testing::CurlReply& r) {
    EXPECT_EQ(r.headers.count("x-app-version") ? r.headers.at("x-app-version") : "", "1.1.0")
        << "status " << r.status;
    return Json::parse(r.body, nullptr, false);
  }

  std::shared_ptr<hub::PhoneState> phones;
  exec::BlockingPool pool{"phone-commands", 4};
  std::unique_ptr<net::HttpServer> server;
  std::string base;
  testing::CurlClient client;
};

// A phone session table of its own on a monotonic clock the test moves (`mono`).
class PhoneSessionTable : public ::testing::Test, protected PhoneShop {
 protected:
  using Instant = std::chrono::steady_clock::time_point;

  void SetUp() override {
    open_shop();
    table = std::make_shared<hub::PhoneState>(shared(), till()->transport(), fake_assets(),
                                              [this] { return mono; });
  }
  void TearDown() override { close(); }

  bool alive(const std::string& token) { return table->use_session(token) != nullptr; }
  void sign_in_phone(const std::string& token) {
    auto r = commands::dispatch_phone_command(table->use_session(token), "sign_in",
                                              {{"userId", owner_id}, {"pin", "1234"}});
    ASSERT_TRUE(r) << r.error().message();
    table->signed_in(token);
  }

  Instant mono = Instant{} + std::chrono::hours(1000);
  std::shared_ptr<hub::PhoneState> table;
};

}  // namespace vantolo::selling_test
