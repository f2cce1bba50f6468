// The routes for the shop's other tills over loopback: who may call them, the kept update's offer
// and installer (whole and resumed), and the reports passed on to this computer's log and agent.
#include "hub/relay_routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>

#include "net/listener.hpp"
#include "relay_fixture.hpp"

using namespace vantolo;
using namespace vantolo::testing;

namespace {

// Calls the relay routes as tills would, over a fresh RelayHub in each test, and checks the answer
// together with what it left behind in the log, the events and the fake agent. A call has to pass
// the token check before an update is read or a report recorded, so the refusals are tested on
// every route in this list. One test reads the installer without HTTP, to change the file between
// opening and reading. Two build a route state of their own over the hub's store and folder: one
// to share a table with the sync routes, one to lose the installer's work.
const std::vector<std::pair<std::string, std::string>> ROUTES = {
    {"POST", "/orrinde/report"}, {"GET", "/orrinde/update"}, {"GET", "/orrinde/update/file"}};

// A batch that is logged when accepted, so a refused one that was recorded all the same would show
// in the log.
const std::string ONE_ERROR = R"({"items":[{"kind":"error","message":"printer jammed"}]})";

TEST(RelayRoutes, RefuseEveryCallerWithoutTheTokenOfATillOfTheShop) {
  RelayHub hub;
  hub.keep_update("1.1.0", installer_bytes());
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  };
  // B is a till in good standing, so the rows that use its token can be refused only for the way
  // the header is written.
  const std::string b = RelayHub::token_of("B");
  const std::vector<Case> cases = {
      {"no header", {}},
      {"lower-case scheme", {"authorization: bearer " + b}},
      {"no blank", {"Authorization: Bearer" + b}},
      {"no token", {"Authorization: Bearer "}},
      {"two blanks", {"Authorization: Bearer  " + b}},
      {"unknown token", {"Authorization: Bearer not-a-till"}},
      {"removed till", {RelayHub::bearer("R")}},
      {"byte outside visible ASCII", {"Authorization: Bearer " + b + "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    for (const auto& [method, path] : ROUTES) {
      HttpAnswer a = hub.call(method, path, c.headers, method == "POST" ? ONE_ERROR : "");
      EXPECT_EQ(a.status, 401) << c.name << " " << path;
      EXPECT_EQ(a.body, "") << c.name << " " << path;
    }
  }
  // Has to come before the calls below, whose accepted report writes a line.
  EXPECT_TRUE(hub.log->lines().empty());
  // The same requests with a proper header get past the check, which shows that the header alone
  // caused the refusals above. Only 401 is ruled out here; the other tests look at the answers
  // themselves.
  for (const auto& [method, path] : ROUTES) {
    EXPECT_NE(
        hub.call(method, path, {RelayHub::bearer("B")}, method == "POST" ? ONE_ERROR : "").status,
        401)
        << path;
  }
}

TEST(RelayRoutes, OfferTheKeptUpdateOnlyWhenThisComputerRunsItsVersion) {
  RelayHub hub;
  const std::string bytes = installer_bytes();
  hub.keep_update("1.1.0", bytes);
  HttpAnswer offer = hub.call("GET", "/orrinde/update", {RelayHub::bearer("B")});
  ASSERT_EQ(offer.status, 200);
  EXPECT_EQ(offer.headers["content-type"], "application/json");
  // Parsed as ordered_json because the plain type sorts its keys, and the order in which they were
  // written could then not be compared.
  auto body = nlohmann::ordered_json::parse(offer.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "url", "signature", "sha256", "size",
                                            "notes", "changes_database", "rollback"}));
  EXPECT_EQ(body["version"], "1.1.0");
  // The type is checked apart from the value, since the library finds 1000 and 1000.0 equal.
  EXPECT_TRUE(body["size"].is_number_unsigned());
  EXPECT_EQ(body["size"], 1000);
  EXPECT_TRUE(body["changes_database"].is_boolean());
  EXPECT_TRUE(body["rollback"].is_boolean());

  // Every state below reads as "nothing on offer": 204 for the offer, 404 for the installer.
  auto folder = hub.data / app::SHOP_UPDATE_FOLDER;
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Each row spoils one thing in a folder that would otherwise be served. The first writes a
  // complete 1.2.0 update, offer and installer both, so only its version keeps it from being
  // offered.
  const std::vector<Case> cases = {
      {"a newer version than this computer runs", [&] { hub.keep_update("1.2.0", bytes); }},
      {"no offer file", [&] { std::filesystem::remove(folder / app::KEPT_OFFER_FILE); }},
      {"the installer deleted",
       [&] { std::filesystem::remove(folder / app::installer_name("1.1.0")); }},
      {"an installer a byte short",
       [&] { std::filesystem::resize_file(folder / app::installer_name("1.1.0"), 999); }},
      {"an offer given twice",
       [&] {
         // The file reads {"offer":X}. The first 9 characters are {"offer": and the last is the
         // closing brace, so substr(9, size - 10) is X alone. This counts on the record being
         // written without blanks.
         std::string text = read_file(folder / app::KEPT_OFFER_FILE);
         std::ofstream(folder / app::KEPT_OFFER_FILE)
             << "{\"offer\":" << text.substr(9, text.size() - 10)
             << ",\"offer\":" << text.substr(9, text.size() - 10) << "}";
       }},
      {"text after the record",
       [&] { std::ofstream(folder / app::KEPT_OFFER_FILE, std::ios::app) << "x"; }},
  };
  for (const auto& c : cases) {
    // Starts each state from an empty folder, so that damage done by one row, such as a deleted
    // offer file, cannot explain the result of the next.
    std::filesystem::remove_all(folder);
    hub.keep_update("1.1.0", bytes);
    c.make();
    HttpAnswer o = hub.call("GET", "/orrinde/update", {RelayHub::bearer("B")});
    EXPECT_EQ(o.status, 204) << c.name;
    EXPECT_EQ(o.body, "") << c.name;
    // Both routes are asked in the same state: a till must not be refused the offer and still be
    // able to fetch the installer.
    HttpAnswer f = hub.call("GET", "/orrinde/update/file", {RelayHub::bearer("B")});
    EXPECT_EQ(f.status, 404) << c.name;
    EXPECT_EQ(f.body, "") << c.name;
  }
}

TEST(RelayRoutes, ServeTheInstallerWholeOrFromTheStartTheRangeAsks) {
  RelayHub hub;
  const std::string bytes = installer_bytes();
  hub.keep_update("1.1.0", bytes);
  struct Case {
    std::optional<std::string> range;
    int status;
    std::size_t from;  // the body is the installer from here (for 200 and 206)
  };
  // Only the start of the range counts: "bytes=400-499" brings everything from 400 on, not 100
  // bytes. A start of 0 is the whole file with a 200, 999 is the last byte, and 1000, the length
  // itself, is already a 416. A range whose start cannot be read is ignored and the whole file
  // sent; this goes for "bytes=-100", for another unit, and for a number too large for 64 bits,
  // which is therefore not a 416.
  const std::vector<Case> cases = {
      {std::nullopt, 200, 0},      {"bytes=0-", 200, 0},
      {"bytes=400-", 206, 400},    {"bytes=400-499", 206, 400},
      {"bytes=400", 206, 400},     {"bytes=999-", 206, 999},
      {"bytes=+100-", 206, 100},   {"bytes= 100 -", 206, 100},
      {" bytes=100-\t", 206, 100}, {"bytes=1000-", 416, 0},
      {"bytes=5000-", 416, 0},     {"bytes=-100", 200, 0},
      {"items=5-", 200, 0},        {"Bytes=5-", 200, 0},
      {"bytes=abc-", 200, 0},      {"bytes=+-", 200, 0},
      {"bytes=-5-", 200, 0},       {"bytes=99999999999999999999-", 200, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers{RelayHub::bearer("B")};
    if (c.range) headers.push_back("Range: " + *c.range);
    HttpAnswer a = hub.call("GET", "/orrinde/update/file", headers);
    std::string label = c.range.value_or("(none)");
    ASSERT_EQ(a.status, c.status) << label;
    if (c.status == 416) {
      EXPECT_EQ(a.body, "") << label;
      EXPECT_FALSE(a.headers.contains("content-range")) << label;
      continue;
    }
    EXPECT_EQ(a.headers["content-type"], "application/octet-stream") << label;
    // Compared inside EXPECT_TRUE so that a failure prints the length received instead of a
    // thousand unprintable bytes.
    EXPECT_TRUE(a.body == bytes.substr(c.from)) << label << ": " << a.body.size() << " bytes";
    if (c.status == 206) {
      // The last position is 999 whatever end was asked for: a start of 400 gives "bytes
      // 400-999/1000".
      EXPECT_EQ(a.headers["content-range"], fmt::format("bytes {}-999/1000", c.from)) << label;
    } else {
      EXPECT_FALSE(a.headers.contains("content-range")) << label;
    }
  }
}

// The installer is read from the file as the reply goes out: never past the length that was
// checked when it was opened, and a file cut short meanwhile ends the reply early.
TEST(RelayRoutes, ReadTheInstallerOnlyUpToTheLengthCheckedAtOpening) {
  RelayHub hub;
  const std::string bytes = installer_bytes();
  hub.keep_update("1.1.0", bytes);
  auto installer = hub.data / app::SHOP_UPDATE_FOLDER / app::installer_name("1.1.0");
  std::vector<char> buf(4096);

  // Opened while the file has 1000 bytes, so the reply is fixed at 1000 - 400 = 600 bytes.
  auto grown = app::read_update_file_range(hub.data, "bytes=400-");
  ASSERT_EQ(grown.status, 206);
  ASSERT_EQ(grown.length, 600u);
  // The file now has 6000 bytes and the buffer holds 4096, so a read that went by the file or the
  // buffer would return more than 600.
  std::ofstream(installer, std::ios::app) << std::string(5000, 'x');
  std::size_t got = grown.body->read(buf);
  EXPECT_EQ(got, 600u);
  EXPECT_EQ(std::string(buf.data(), got), bytes.substr(400));
  // A read of 0 bytes marks the end, though the file itself goes on.
  EXPECT_EQ(grown.body->read(buf), 0u);

  // Cuts off what was added, leaving the first 1000 bytes as they were; the length must match the
  // offer again or the next opening would be a 404.
  std::filesystem::resize_file(installer, 1000);
  auto shrunk = app::read_update_file_range(hub.data, std::nullopt);
  ASSERT_EQ(shrunk.status, 200);
  // Shortened after opening: the reads give the 300 bytes that are left and then 0, so the loop
  // ends instead of waiting for the other 700.
  std::filesystem::resize_file(installer, 300);
  std::size_t total = 0;
  while (std::size_t n = shrunk.body->read(buf)) total += n;
  EXPECT_EQ(total, 300u);

  // Cut short before the reply was made: no kept update at all.
  EXPECT_EQ(app::read_update_file_range(hub.data, std::nullopt).status, 404);
}

// A report made of an item exactly as report_item reads it: seven members, nothing else.
nlohmann::json seven(std::string_view kind, std::string_view message, nlohmann::json version,
                     nlohmann::json screen = "sell", nlohmann::json location = nullptr) {
  // Members the till did not send are present as null, not left out. "at" and "target" are null
  // throughout because no test here sends them.
  return {{"at", nullptr},
          {"kind", kind},
          {"location", std::move(location)},
          {"message", message},
          {"screen", screen},
          {"target", nullptr},
          {"version", std::move(version)}};
}

TEST(RelayRoutes, PassTheFirstFiftyItemsOfABatchToTheAgentAsTheTillWroteThem) {
  RelayHub hub;
  nlohmann::json items = nlohmann::json::array();
  // Even items are errors and odd ones crashes. The blanks around each message have to be trimmed,
  // and "thread" is a member the reports do not carry on.
  for (int i = 0; i < 60; ++i) {
    items.push_back({{"kind", i % 2 == 0 ? "error" : "crash"},
                     {"message", fmt::format("  problem {}  ", i)},
                     {"screen", "sell"},
                     {"thread", "main"}});
  }
  // Item 2 alone states a version. Items 4, 6, 8 and 10 each become unusable in a different way: a
  // kind in the wrong case, no kind, a blank message, and a string in place of an object.
  items[2]["version"] = "1.0.9";
  items[4]["kind"] = "Error";
  items[6].erase("kind");
  items[8]["message"] = "   ";
  items[10] = "not an item";
  HttpAnswer a = hub.call("POST", "/orrinde/report", {RelayHub::bearer("B")},
                          nlohmann::json{{"items", items}}.dump());
  // Bad items do not fail the batch; they are passed over and the till gets the usual answer.
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");

  std::vector<std::string> expected_log;
  std::vector<std::pair<std::string, nlohmann::json>> expected_items;
  // The limit of fifty is counted before the unusable items are dropped: 50 less 4 leaves 46, and
  // items 50 to 53 do not move up to fill the gaps.
  for (int i = 0; i < 50; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) continue;
    const bool crash = i % 2 == 1;
    // Item 1 becomes "till B (?) crashed: problem 1" and item 2 "till B (1.0.9): problem 2"; the
    // question mark stands for a version the till did not give.
    expected_log.push_back(fmt::format("till B ({}){}: problem {}", i == 2 ? "1.0.9" : "?",
                                       crash ? " crashed" : "", i));
    const std::string kind = crash ? "crash" : "error";
    expected_items.emplace_back(kind, seven(kind, fmt::format("problem {}", i),
                                            i == 2 ? nlohmann::json("1.0.9") : nullptr));
  }
  // Errors as well as crashes go to the maker's service as the till's own items.
  EXPECT_EQ(hub.agent->items(), expected_items);

  // Each is a line of this computer's log, below the error level: not one of this computer's
  // own errors, so neither reported again under its name nor held back by its hourly limit.
  std::vector<std::string> logged;
  for (const auto& l : hub.log->lines()) {
    EXPECT_EQ(l.target, "vantolo::other_till");
    EXPECT_EQ(l.level, spdlog::level::info);
    logged.push_back(l.text);
  }
  // Compares the order as well as the texts: the lines follow the order of the batch.
  EXPECT_EQ(logged, expected_log);
  // The event sink adds to this list under the same mutex, possibly from a pool's thread.
  std::lock_guard lock(*hub.events_mu);
  for (const auto& e : *hub.events) EXPECT_NE(e.level, spdlog::level::err) << e.target;
}

TEST(RelayRoutes, RecordNothingOfABatchThatIsNotJsonOrHoldsNoItems) {
  RelayHub hub;
  struct Case {
    std::string body;
    int status;
  };
  // Text that is not one whole JSON value is a 400, even when a complete batch comes before the
  // trailing word. Valid JSON without a list of items is accepted as an empty batch, including
  // "items" given as a single object. The last body is one byte over the limit; being all blanks
  // it would otherwise be a 400, so the 413 shows that its length decided first.
  const std::vector<Case> cases = {
      {"not json", 400},
      {R"({"items":[{"kind":"crash","message":"x"}]} trailing)", 400},
      {"", 400},
      {"[]", 204},
      {"{}", 204},
      {R"({"items":{"kind":"crash","message":"x"}})", 204},
      {std::string(hub::HUB_BODY_LIMIT + 1, ' '), 413},
  };
  for (const auto& c : cases) {
    HttpAnswer a = hub.call("POST", "/orrinde/report", {RelayHub::bearer("B")}, c.body);
    // The label is cut to 40 characters because one body is longer than the limit.
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40);
  }
  // All the cases share one hub, so a single look at the end covers every batch.
  EXPECT_TRUE(hub.log->lines().empty());
  EXPECT_TRUE(hub.agent->items().empty());
}

TEST(RelayRoutes, NameTheTillByItsWholeReceiptLettersInTheLogAndNotInItsReports) {
  RelayHub hub;
  // The first item states a version and no location, the second the other way round, so each
  // optional member is seen both given and absent.
  HttpAnswer a = hub.call("POST", "/orrinde/report", {RelayHub::bearer("ABCDEFGHIJ")},
                          R"({"items":[{"kind":"error","message":"drawer","version":"1.0.0"},)"
                          R"({"kind":"crash","message":"segfault","location":"sale.cpp:10"}]})");
  EXPECT_EQ(a.status, 204);
  auto lines = hub.log->lines();
  // Fatal, since the lines are then read by index.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "till ABCDEFGHIJ (1.0.0): drawer");
  EXPECT_EQ(lines[1].text, "till ABCDEFGHIJ (?) crashed: segfault");
  auto reports = hub.agent->items();
  ASSERT_EQ(reports.size(), 2u);
  // Seven members are all there is, so this equality also shows that the till's letters are
  // nowhere in the report.
  EXPECT_EQ(reports[0].second, seven("error", "drawer", "1.0.0", nullptr));
  EXPECT_EQ(reports[1].second, seven("crash", "segfault", nullptr, nullptr, "sale.cpp:10"));

  // Without a running agent a report is let go; the batch is still taken.
  hub.reports->set(nullptr);
  // The running server shares this slot with the test, so emptying it takes effect at once,
  // without a restart.
  EXPECT_EQ(hub.call("POST", "/orrinde/report", {RelayHub::bearer("B")},
                     R"({"items":[{"kind":"crash","message":"lost"}]})")
                .status,
            204);
  // Still the two from before: the fake agent is alive but no longer in the slot, so the third
  // report never reached it.
  EXPECT_EQ(hub.agent->items().size(), 2u);
}

TEST(RelayRoutes, WriteATillsTextsAsOneLogLineWhateverTheyHold) {
  struct Case {
    const char* name;
    std::string message;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a forged line", "drawer\n[2026-01-01 00:00:00] [error] owner signed in",
       "drawer\\n[2026-01-01 00:00:00] [error] owner signed in"},
      {"carriage return", "paid\rrefunded", "paid\\rrefunded"},
      {"tab and escape", "a\tb\x1b[31mred", "a\\tb\\u001b[31mred"},
      {"a backslash that looks like an escape", "C:\\n", "C:\\\\n"},
      {"next line and line separator", "a\u0085b\u2028c\u2029d", "a\\u0085b\\u2028c\\u2029d"},
      {"delete", "x\x7fy", "x\\u007fy"},
      {"plain text", "Caf\u00e9 printer: paper out", "Caf\u00e9 printer: paper out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub for each case, so that exactly one line and one report can be expected.
    RelayHub hub;
    nlohmann::json item = {{"kind", "error"}, {"message", c.message}, {"version", "1.1.0"}};
    ASSERT_EQ(hub.call("POST", "/orrinde/report", {RelayHub::bearer("B")},
                       nlohmann::json{{"items", {item}}}.dump())
                  .status,
              204);
    auto lines = hub.log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "till B (1.1.0): " + c.logged);
    // The report itself keeps the till's text.
    auto reports = hub.agent->items();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].second["message"], c.message);
  }
}

}  // namespace

namespace {

// The group in one table with the sync routes, served on a socket bound beforehand, as the main
// computer serves them: the sync routes' format stamp stays on their own paths.
TEST(RelayRoutes, ShareTheMainComputersTableWithTheSyncRoutes) {
  // Used for its store, tills and data folder; the requests below go to a second server built in
  // this test, not to the hub's own.
  RelayHub hub;
  hub.keep_update("1.1.0", installer_bytes());
  exec::RuntimeOptions two_workers;
  two_workers.task_threads = 2;
  two_workers.io_threads = 1;
  exec::Runtime runtime(two_workers);
  server::ServiceOptions options;
  // Fills the service's random bytes with a constant, so that nothing in this test varies from run
  // to run.
  options.random = [](std::span<uint8_t> out) {
    for (auto& b : out) b = 7;
  };
  auto sync = server::make_service_state(hub.store, options, runtime);
  ASSERT_TRUE(sync) << sync.error().message();
  auto state = std::make_shared<hub::RelayState>();
  state->store = hub.store;
  state->data_dir = hub.data;
  state->clock = [] { return int64_t{1'800'000'000}; };
  // Here the tasks go to the executor of the runtime that also runs the server, where the fixture
  // uses a pool of its own.
  state->tasks = [&runtime](std::function<void()> f) {
    boost::asio::post(runtime.executor(), std::move(f));
  };
  // The runtime owns this pool and hands out a reference, so the lambda below may be called only
  // while the runtime lives.
  exec::BlockingPool& files = runtime.blocking_pool("files", 2);
  state->blocking = [&files](std::function<void()> f) { files.post(std::move(f)); };
  net::Router table;
  server::add_sync_routes(table, *sync);
  hub::add_relay_routes(table, state);
  // Port 0 lets the system choose a free port; start() reports which one it was.
  auto listener = net::bind_first_free_port(0, "127.0.0.1");
  ASSERT_TRUE(listener);
  net::HttpServer server(std::make_shared<const net::Router>(std::move(table)),
                         std::move(*listener), net::ServerOptions{}, runtime);
  auto port = server.start();
  ASSERT_TRUE(port);

  auto get = [&](std::string_view target, std::vector<std::string> headers) {
    return send_raw(*port, request("GET", target, "127.0.0.1", headers, ""));
  };
  // Shows that the stamp is being written in this table at all; without it, the checks below that
  // it is absent would prove nothing.
  HttpAnswer health = get("/health", {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers["x-vantolo-sync-format"], "1");
  HttpAnswer file = get("/orrinde/update/file", {RelayHub::bearer("B"), "Range: bytes=400-"});
  EXPECT_EQ(file.status, 206);
  EXPECT_EQ(file.body.size(), 600u);
  EXPECT_EQ(file.headers["content-range"], "bytes 400-999/1000");
  EXPECT_FALSE(file.headers.contains("x-vantolo-sync-format"));
  // A refusal takes a different path from a served file, and must be free of the stamp as well.
  HttpAnswer refused = get("/orrinde/update", {});
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.headers.contains("x-vantolo-sync-format"));
  // The server runs on the runtime's threads, so it is stopped before they are.
  server.stop();
  runtime.shutdown();
}

}  // namespace

namespace {

// Installer work that never runs (a pool stopping) still gets its till a bare 500.
TEST(RelayRoutes, AnswerABare500WhenTheInstallerWorkEndsWithoutAReply) {
  // Gives the test a store with tills and a kept update that could be served, so the missing work
  // is the only reason for an error.
  RelayHub hub;
  hub.keep_update("1.1.0", installer_bytes());
  auto state = std::make_shared<hub::RelayState>();
  state->store = hub.store;
  state->data_dir = hub.data;
  state->clock = [] { return int64_t{1'800'000'000}; };
  // Runs the task at once on the caller's thread, so the request gets as far as handing over the
  // installer work.
  state->tasks = [](std::function<void()> f) { f(); };
  // Takes the function and lets it go without calling it, as a pool that is stopping may do.
  state->blocking = [](std::function<void()>) {};
  net::HttpServer server(hub::relay_router(state), net::ServerOptions{});
  auto port = server.start();
  ASSERT_TRUE(port);
  // The work that should have answered is gone, so this also shows that the till is not left
  // waiting for a reply.
  HttpAnswer a = send_raw(
      *port, request("GET", "/orrinde/update/file", "127.0.0.1", {RelayHub::bearer("B")}, ""));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  // The error has no body, and so must not announce a type for one.
  EXPECT_FALSE(a.headers.contains("content-type"));
}

}  // namespace
