// The main computer's relay routes served on loopback over a real encrypted hub store with a shop
// of three tills ("A", "B", a removed "R" and "ABCDEFGHIJ"), a data folder holding a kept update,
// the log and the event sink captured, and a fake agent in the process's agent slot.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/link/agent_slot.hpp"
#include "app/link/offer.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "exec/runtime.hpp"
#include "hub/relay_routes.hpp"
#include "net/http_server.hpp"
#include "net/raw_http.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

namespace vantolo::testing {

// Lets a test call the relay routes as one of the tills and then look at what they passed on.
// Constructing a RelayHub makes the store, the tills, the log sinks and the route state in that
// order and starts the server last; a step that fails throws. Requests go out through call() with
// a header from bearer(), and their work runs on the two pools. What comes out is read from the
// captured log, the events and the fake agent, whose list has a mutex because items may arrive on
// another thread than the test's. keep_update() can be called while the server runs.
class FakeAgent final : public app::ReportQueue {
 public:
  void queue_item(std::string_view kind, core::Json report) override {
    std::lock_guard lock(mu_);
    items_.emplace_back(std::string(kind), std::move(report));
  }
  // Returns a copy made under the lock, so the test can go through it while further items are
  // queued.
  std::vector<std::pair<std::string, core::Json>> items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, core::Json>> items_;
};

inline constexpr std::string_view SHOP = "shop-1";

struct RelayHub {
  TempDir dir;
  std::shared_ptr<server::Store> store;
  std::filesystem::path data;
  // One pool for the state's `tasks` and one for its `blocking` work, so that the two kinds never
  // wait for each other's threads.
  std::unique_ptr<exec::BlockingPool> tasks = std::make_unique<exec::BlockingPool>("relay", 2);
  std::unique_ptr<exec::BlockingPool> files =
      std::make_unique<exec::BlockingPool>("relay-files", 4);
  std::unique_ptr<net::HttpServer> server;
  std::shared_ptr<CaptureSink> log = std::make_shared<CaptureSink>();
  std::shared_ptr<std::vector<core::LogEvent>> events =
      std::make_shared<std::vector<core::LogEvent>>();
  // Shared, like the list it guards, because the event sink keeps its own hold on both and can
  // outlast a test's use of them.
  std::shared_ptr<std::mutex> events_mu = std::make_shared<std::mutex>();
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  // The main computer's agent report slot, as its App's services hold it.
  std::shared_ptr<app::AgentReportSlot> reports = std::make_shared<app::AgentReportSlot>();
  // The time the routes are given, which stands still unless a test changes it. The pairing codes
  // last until now + 600 and are used at now, so none can run out during set-up.
  int64_t now = 1'800'000'000;

  // Failures throw here because the fatal gtest assertions cannot be used in a constructor.
  RelayHub() {
    auto opened = server::open_sqlite_store(dir.path() / "hub.db", test_key(dir.path()));
    if (!opened) throw std::runtime_error(opened.error().text);
    store = *opened;
    add_tills();
    data = dir.path() / "data";
    std::filesystem::create_directories(data);
    // Set after the tills are added, so the captured log holds nothing from that step. The tests
    // that expect an empty log, or an exact list of lines, depend on this.
    core::set_log_sinks({log, core::event_forwarding_sink()});
    core::set_event_sink([events = events, mu = events_mu](const core::LogEvent& e) {
      std::lock_guard lock(*mu);
      events->push_back(e);
    });
    reports->set(agent);
    auto state = std::make_shared<hub::RelayState>();
    state->agent_reports = reports;
    state->store = store;
    state->data_dir = data;
    state->clock = [this] { return now; };
    // The lambdas hold plain pointers to the pools, which stay owned by this struct; the pools
    // must therefore outlive the server that calls them.
    state->tasks = [pool = tasks.get()](std::function<void()> f) { pool->post(std::move(f)); };
    state->blocking = [pool = files.get()](std::function<void()> f) { pool->post(std::move(f)); };
    server = std::make_unique<net::HttpServer>(hub::relay_router(state), net::ServerOptions{});
    auto port = server->start();
    if (!port) throw std::runtime_error(port.error().message());
  }

  ~RelayHub() {
    // The server goes first, so that no request can post work to a pool already destroyed. The
    // sinks belong to the whole process and are emptied last, or the next test's lines would still
    // reach this one's lists.
    server.reset();
    tasks.reset();
    files.reset();
    core::set_event_sink({});
    core::set_log_sinks({});
  }

  static std::string token_of(std::string_view till) { return fmt::format("token-of-{}", till); }

  // Till A comes in with the shop's registration and the others pair, each with a code of its own,
  // PAIRCOD0 to PAIRCOD2. R is paired like the rest and only then revoked, so its token is one the
  // store has known.
  void add_tills() {
    auto ok = [](auto r) {
      if (!r) throw std::runtime_error(r.error().text);
    };
    ok(store->insert_registration_code("REGCODE1"));
    server::Registration reg{"REGCODE1", std::string(SHOP), "Corner shop", device("A", "A"), now};
    auto registered = store->register_shop(reg);
    if (!registered || !*registered) throw std::runtime_error("the shop did not register");
    int n = 0;
    for (std::string_view prefix : {"B", "R", "ABCDEFGHIJ"}) {
      std::string code = fmt::format("PAIRCOD{}", n++);
      ok(store->insert_pairing_code(code, SHOP, now + 600));
      ok(store->insert_paired_device(device(prefix, prefix), code, now));
    }
    ok(store->push(SHOP, "dev-A", [](server::PushTx& tx) { return tx.revoke_device("dev-R"); }));
  }

  // The store is given only the hash of the token; tests work out the token itself again from the
  // till's id.
  static server::Device device(std::string_view id, std::string_view prefix) {
    return server::Device{fmt::format("dev-{}", id),
                          std::string(SHOP),
                          fmt::format("Till {}", id),
                          std::string(prefix),
                          server::hash_token(token_of(id)),
                          std::nullopt,
                          false};
  }

  uint16_t port() const { return server->port(); }

  HttpAnswer call(std::string_view method, std::string_view target,
                  std::vector<std::string> headers, std::string_view body = "") {
    return send_raw(port(), request(method, target, "127.0.0.1", headers, body));
  }
  static std::string bearer(std::string_view till) {
    return fmt::format("Authorization: Bearer {}", token_of(till));
  }

  // Keeps an update in the data folder: its offer file and an installer of `bytes`.
  void keep_update(std::string_view version, const std::string& bytes) {
    // Only the size is worked out from `bytes`; the hash and signature are the same for any
    // installer. A second call replaces the offer file but removes nothing, so an earlier
    // version's installer stays in the folder.
    auto folder = data / app::SHOP_UPDATE_FOLDER;
    std::filesystem::create_directories(folder);
    app::Offer offer{std::string(version),
                     "https://example.invalid/v.exe",
                     "c2ln",
                     std::string(64, 'a'),
                     bytes.size(),
                     "Faster reports",
                     true,
                     false};
    core::OrderedJson kept = core::OrderedJson::object();
    kept["offer"] = app::write_offer(offer);
    // Each stream is a temporary that closes at the end of its statement, so both files are fully
    // written before a request can read them.
    std::ofstream(folder / app::KEPT_OFFER_FILE, std::ios::binary) << core::dump(kept);
    std::ofstream(folder / app::installer_name(version), std::ios::binary) << bytes;
  }
};

// 1,000 bytes that differ from one position to the next, so a wrong offset shows.
inline std::string installer_bytes(std::size_t n = 1000) {
  std::string s(n, '\0');
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern. Position 0 holds 0,
  // while position 256 holds (1792 + 1) & 0xff = 1.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

}  // namespace vantolo::testing
