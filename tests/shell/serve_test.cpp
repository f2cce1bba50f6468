// The loopback bridge of `vantolo --serve` over real HTTP: the token and Host guard, the calls
// that reach the dispatcher, and the page with its policy.
#include "shell/serve.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/raw_http.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/window.hpp"

using namespace vantolo::shell;
using vantolo::testing::HttpAnswer;
using vantolo::testing::request;
using vantolo::testing::send_raw;

namespace {

// Each test gets a running server of its own, whose dispatcher records every call and hands it to
// on_call. The record is filled by the dispatcher and read by the test, so both go through mu_.
class ServeBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests never compete for a fixed one; host() and
    // call() read the real one back from the server.
    auto started = ServeServer::start(0, [this](BridgeCall call, ReplyFn reply) {
      {
        // The lock covers the record alone and is released before on_call runs, so a handler that
        // takes its time does not block calls(). The call is copied here because it is moved away
        // just below.
        std::lock_guard lock(mu_);
        calls_.push_back(call);
      }
      // on_call is looked up at each call, so a test can replace it after SetUp. It must do so
      // before its first request, as mu_ does not guard it.
      on_call(std::move(call), std::move(reply));
    });
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
    // without a null check.
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_ = std::move(*started);
  }

  // What the stub dispatcher does with a call; tests replace it.
  std::function<void(BridgeCall, ReplyFn)> on_call = [](BridgeCall call, ReplyFn reply) {
    // Echoes the name and the parsed body, so a test can tell from the answer what arrived. The
    // body has to be JSON, since parse throws on anything else.
    reply(json_reply({{"command", call.name}, {"args", nlohmann::json::parse(call.body)}}));
  };

  std::string host() const { return fmt::format("127.0.0.1:{}", server_->port()); }
  std::string token_header() const { return "x-vantolo-launch: " + server_->token(); }

  // Sends a well-formed call and waits for its answer. The right token is always added, so tests
  // of a missing or wrong one build their request by hand with send_raw.
  HttpAnswer call(std::string_view name, std::string_view body = "{}",
                  std::vector<std::string> extra = {}) {
    extra.push_back(token_header());
    extra.push_back("Content-Type: application/json");
    return send_raw(server_->port(),
                    request("POST", fmt::format("/ipc/{}", name), host(), extra, body));
  }

  // Returns a copy made under the lock, so the caller can look through it while the server goes
  // on.
  std::vector<BridgeCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::unique_ptr<ServeServer> server_;
  std::mutex mu_;
  std::vector<BridgeCall> calls_;
};

TEST_F(ServeBridge, UrlCarriesThePortAndAFreshHexToken) {
  // 64 hex digits are 32 bytes, or 256 bits.
  EXPECT_TRUE(std::regex_match(server_->token(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(server_->url(),
            fmt::format("http://127.0.0.1:{}/?t={}", server_->port(), server_->token()));
  // The fixture's server is still listening, so the second one must get another port. It needs no
  // dispatcher, as nothing calls it.
  auto other = ServeServer::start(0, {});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->token(), server_->token());
  EXPECT_NE((*other)->port(), server_->port());
}

TEST_F(ServeBridge, CallWithTheTokenReachesTheDispatcherAndAnswersItsJson) {
  HttpAnswer a = call("app_status", R"({"limit":5})", {"x-file-name: a%20b.csv"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(a.body),
            (nlohmann::json{{"command", "app_status"}, {"args", {{"limit", 5}}}}));

  auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "app_status");
  EXPECT_EQ(seen[0].body, R"({"limit":5})");
  // The header value arrives as it was sent: "%20" is not decoded on the way to the command.
  EXPECT_EQ(seen[0].headers["x-file-name"], "a%20b.csv");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // The token is the shell's business: it never reaches a command (or a log line).
  EXPECT_EQ(seen[0].headers.count("x-vantolo-launch"), 0u);
}

TEST_F(ServeBridge, LocalhostWithThePortIsAlsoAccepted) {
  std::string body = "{}";
  HttpAnswer a = send_raw(server_->port(), request("POST", "/ipc/touch",
                                                   fmt::format("localhost:{}", server_->port()),
                                                   {token_header()}, body));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(ServeBridge, CallWithoutTheRightTokenOrLoopbackHostIsRefusedBeforeTheDispatcher) {
  const std::string port = std::to_string(server_->port());
  std::string wrong = server_->token();
  // Changes one digit and keeps the length and the hex alphabet, so only a comparison of the value
  // itself can refuse this token.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  struct Case {
    std::string what;
    std::string host;
    std::vector<std::string> headers;
  };
  // Each row breaks one thing: the token rows come with the right host, the host rows with the
  // right token. The 63-digit and 65-digit tokens make sure that neither a prefix nor an extension
  // of the real one passes. A foreign name is refused even though the connection did reach the
  // loopback address.
  const Case cases[] = {
      {"no token", "127.0.0.1:" + port, {}},
      {"wrong token", "127.0.0.1:" + port, {"x-vantolo-launch: " + wrong}},
      {"token cut short",
       "127.0.0.1:" + port,
       {"x-vantolo-launch: " + server_->token().substr(0, 63)}},
      {"token with more", "127.0.0.1:" + port, {"x-vantolo-launch: " + server_->token() + "0"}},
      {"empty token", "127.0.0.1:" + port, {"x-vantolo-launch: "}},
      {"foreign host", "evil.example:" + port, {token_header()}},
      {"rebound name", "attacker.test", {token_header()}},
      {"other port", "127.0.0.1:1", {token_header()}},
      {"host without port", "127.0.0.1", {token_header()}},
      {"no host", "", {token_header()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpAnswer a =
        send_raw(server_->port(), request("POST", "/ipc/app_status", c.host, c.headers, "{}"));
    EXPECT_EQ(a.status, 403);
  }
  EXPECT_TRUE(calls().empty());
}

// Host and token are right here, so the method alone causes the refusal. HTTP wants a 405 to name
// the allowed methods in Allow.
TEST_F(ServeBridge, OtherMethodsOnTheBridgeAre405) {
  for (std::string method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    HttpAnswer a =
        send_raw(server_->port(), request(method, "/ipc/app_status", host(), {token_header()}, ""));
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.headers["allow"], "POST");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServeBridge, ABodyOverTheLimitIs413AndNeverReachesTheDispatcher) {
  // Only the head is sent: the declared length alone must be enough to refuse.
  std::string head =
      fmt::format("POST /ipc/import_preview HTTP/1.1\r\nHost: {}\r\n{}\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n",
                  host(), token_header(), IPC_BODY_LIMIT + 1);
  // One byte over the limit is the smallest length that must be refused. No body follows, so a
  // server that waited for it before deciding would not give this answer.
  HttpAnswer a = send_raw(server_->port(), head);
  EXPECT_EQ(a.status, 413);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServeBridge, ErrorsAndRefusalsAnswer400WithTheirJson) {
  // For a name other than sign_in, reply is destroyed without being called. The server has to
  // notice that and answer by itself, or the request would be left waiting; the test expects a 400
  // whose body is a JSON string.
  on_call = [](BridgeCall call, ReplyFn reply) {
    if (call.name == "sign_in") {
      reply(error_reply({{"code", "wrong_pin"}, {"message", "wrong PIN"}, {"tries_left", 0}}));
    }
    // Any other name is dropped unanswered, as the dispatcher does for a name it does not know.
  };
  HttpAnswer wrong = call("sign_in");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(nlohmann::json::parse(wrong.body)["code"], "wrong_pin");

  HttpAnswer unknown = call("Touch");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.headers["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(unknown.body), "Command Touch not found");
}

TEST_F(ServeBridge, AnAnswerMayComeLaterFromAnotherThread) {
  // Both outlive the handler's use of them, since the threads are joined below. A std::thread
  // destroyed while still joinable would end the whole test program.
  std::vector<std::thread> workers;
  std::mutex workers_mu;
  on_call = [&](BridgeCall call, ReplyFn reply) {
    std::lock_guard lock(workers_mu);
    workers.emplace_back([call = std::move(call), reply = std::move(reply)] {
      reply(json_reply({{"task", call.name}}));
    });
  };
  HttpAnswer a = call("sync_now");
  {
    // The answer can come before the call's emplace_back has finished writing the vector.
    std::lock_guard lock(workers_mu);
    for (auto& w : workers) w.join();
  }
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body), (nlohmann::json{{"task", "sync_now"}}));
}

TEST_F(ServeBridge, StopLetsAnAnswerInFlightFinish) {
  std::promise<ReplyFn> held;
  on_call = [&](BridgeCall, ReplyFn reply) { held.set_value(std::move(reply)); };
  auto answer = std::async(std::launch::async, [&] { return call("make_backup"); });
  // Waits until the request has reached the dispatcher, so that stop() below surely meets a call
  // in flight.
  ReplyFn reply = held.get_future().get();
  // stop() gets its own thread because it may wait for the open answer, which this thread gives
  // only on the next line. Called here directly, it could wait forever. Whether stop() or the
  // reply comes first is left open, and both orders must give a 200.
  std::thread stopper([&] { server_->stop(); });
  reply(json_reply(nullptr));
  stopper.join();
  HttpAnswer a = answer.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null");
}

TEST_F(ServeBridge, GetServesThePageAndItsFilesUnderThePolicy) {
  // Sent without the token header: the guard on /ipc/ does not apply to loading the page. The
  // query is ignored when the file is looked up, so "/?t=..." gives index.html.
  HttpAnswer page =
      send_raw(server_->port(), request("GET", "/?t=" + server_->token(), host(), {}, ""));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html");
  EXPECT_EQ(page.headers["content-security-policy"], std::string(csp));
  EXPECT_EQ(page.body, serve_embedded_asset("/index.html")->bytes);

  HttpAnswer route = send_raw(server_->port(), request("GET", "/sell", host(), {}, ""));
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, page.body);

  std::smatch m;
  // The pattern stops at a quote, so the match stays inside one attribute value. m points into
  // page.body, which therefore has to stay alive and unchanged while m is used.
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("/assets/index-[^\"]+\\.css")));
  HttpAnswer css = send_raw(server_->port(), request("GET", m.str(), host(), {}, ""));
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers["content-type"], "text/css");
  EXPECT_EQ(css.body, serve_embedded_asset(m.str())->bytes);
  EXPECT_TRUE(calls().empty());
}

TEST(ServeConfig, PolicyHasItsFiveDirectivesInOrderAndAllowsTheBridge) {
  EXPECT_EQ(std::string(csp),
            "default-src 'self'; connect-src 'self' vantolo: http://127.0.0.1:*; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:");
}

TEST(ServePort, ParsesOnlyAPortNumber) {
  EXPECT_EQ(parse_port("8080"), 8080);
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  // The whole text must be digits, with no sign, space or trailing character. 65536 is one past
  // the largest port and would wrap to 0 in a uint16_t; the last value is too large even for 32
  // bits.
  for (std::string_view bad : {"", "65536", "-1", "80x", " 80", "+80", "99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_port(bad).has_value());
  }
}

// A folder of the test's own, removed however the test ends; its path is empty when none could
// be made.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, and
    // made holds the real path afterwards.
    std::string made = (std::filesystem::temp_directory_path() / "vantolo-serve-XXXXXX").string();
    if (::mkdtemp(made.data()) != nullptr) path = made;
  }
  ~ScratchDir() {
    // With an error code remove_all reports failure instead of throwing, and an exception leaving
    // a destructor would end the program.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  // A copy would remove the same folder a second time, perhaps while the other one is still in
  // use.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

TEST(ServePort, RemembersAPortAndReadsNoneFromAMissingOrUnreadableFile) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::filesystem::path& dir = scratch.path;
  const auto file = dir / "serve-port";
  EXPECT_FALSE(remembered_port(file).has_value());
  ASSERT_TRUE(remember_port(file, 41234).has_value());
  EXPECT_EQ(remembered_port(file), 41234);
  // "0" is refused here although parse_port accepts it: as a request it means any free port, but
  // it is no port to come back to.
  for (std::string_view bad : {"", "0\n", "70000\n", "port\n", "4123 4\n"}) {
    SCOPED_TRACE(bad);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is read back.
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_FALSE(remembered_port(file).has_value());
  }
}

TEST(ServeStart, APortInUseIsAnIoError) {
  auto first = ServeServer::start(0, {});
  ASSERT_TRUE(first.has_value());
  // The first server is still held, so its port cannot be bound again.
  auto second = ServeServer::start((*first)->port(), {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "internal");
}

// The port kept from the last start is taken now: the page is served on a free one, which is
// kept for the next start, and the caller hears which port was taken and which is served.
TEST(ServeStart, AKeptPortTakenMeanwhileGivesWayAndTheMoveIsTold) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::filesystem::path& dir = scratch.path;
  auto other = ServeServer::start(0, {});
  ASSERT_TRUE(other.has_value());
  const uint16_t taken = (*other)->port();
  const auto file = dir / "serve-port";
  ASSERT_TRUE(remember_port(file, taken).has_value());

  std::vector<std::pair<uint16_t, uint16_t>> moves;
  // Port 0 leaves the choice to run_serve, which tries the port kept in the file first. It returns
  // only after quit_app, and here just the move callback calls that, so the callback both records
  // the move and ends the run.
  const int code = run_serve(0, {}, {}, nullptr, file, {}, [&](uint16_t from, uint16_t to) {
    moves.emplace_back(from, to);
    quit_app();
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].first, taken);
  EXPECT_NE(moves[0].second, taken);
  EXPECT_EQ(remembered_port(file), moves[0].second);

  // Free again at the next start: served there, and no move is told.
  (*other)->stop();
  other->reset();
  moves.clear();
  // The run above replaced the kept port with the one it moved to, so the old port is written
  // again. Otherwise this start would not try it at all.
  ASSERT_TRUE(remember_port(file, taken).has_value());
  // Asked to stop before it serves: it stops once it has.
  const auto stop_at_once = [] {
    quit_app();
    return true;
  };
  const int again = run_serve(0, {}, stop_at_once, nullptr, file, {},
                              [&](uint16_t from, uint16_t to) { moves.emplace_back(from, to); });
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(moves.empty());
}

// Each start keeps its launch token with its port, for this user alone. A page of the last start
// that calls while this one is not ready is closed unanswered, as when nothing listened yet (any
// other token is refused); a start that updates its records then serves the last start's token
// again, so that page gets back in once the till is ready, while a plain start serves a token of
// its own.
TEST(ServeStart, OnlyAStartThatUpdatesItsRecordsServesTheLastStartsTokenAgain) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const auto file = scratch.path / "serve-port";
  const auto tokens = scratch.path / std::string(SERVE_TOKEN_FILE);
  // Reads the port first because the token is looked up by it. A missing port or token gives an
  // empty string, which the size check after the first run would catch.
  const auto kept = [&] {
    const uint16_t port = remembered_port(file).value_or(0);
    return remembered_token(tokens, port).value_or("");
  };
  const auto stop_at_once = [] {
    quit_app();
    return true;
  };
  ASSERT_EQ(run_serve(0, {}, stop_at_once, nullptr, file), 0);
  const std::string first = kept();
  ASSERT_EQ(first.size(), 64u);
  // The mask drops the set-id and sticky bits, so only the read, write and execute bits are
  // compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(std::filesystem::status(tokens).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(
      remembered_token(tokens, static_cast<uint16_t>(remembered_port(file).value_or(0) + 1)))
      << "kept for its own port only";

  std::vector<int> answers;
  // Runs inside run_serve, when the port already accepts connections but the start is not ready
  // yet. Status 0 stands for a connection closed without an answer, so the expected {0, 403} tells
  // last start's token from an unknown one.
  const auto plain = [&] {
    const uint16_t port = *remembered_port(file);
    const std::string host = fmt::format("127.0.0.1:{}", port);
    for (const std::string& token : {first, std::string(64, 'a')})
      answers.push_back(
          send_raw(port,
                   request("POST", "/ipc/app_status", host,
                           {"x-vantolo-launch: " + token, "Content-Type: application/json"}, "{}"))
              .status);
    quit_app();
    return true;
  };
  ASSERT_EQ(run_serve(0, {}, plain, nullptr, file), 0);
  EXPECT_EQ(answers, (std::vector<int>{0, 403})) << "the last start's page, then a stranger";
  const std::string second = kept();
  EXPECT_NE(second, first) << "a plain start serves a token of its own";

  // The note is made during the start itself, before it is ready. That is what makes this run take
  // over the token kept by the plain start, so kept() still gives second afterwards.
  const auto updating = [] {
    note_records_updating();
    quit_app();
    return true;
  };
  ASSERT_EQ(run_serve(0, {}, updating, nullptr, file), 0);
  EXPECT_EQ(kept(), second) << "the start that updated its records serves the last token again";
}

}  // namespace
