// The HTTP sync transport against a scripted service on loopback: every outcome of its answer
// table, what each request carries, and two calls at once.
#include "sync/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/scripted_server.hpp"

namespace vantolo::sync {
namespace {

using namespace std::chrono_literals;
using core::AppError;
using testing::http_reply;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::SeenRequest;

constexpr const char* MAIN = "can't reach the main computer right now (is it on, with Vantolo "
                             "open, on the same Wi-Fi?)";
// Only the beginning of a message: the cause follows it, so the cases that use it compare a
// prefix.
constexpr const char* UNEXPECTED = "the cloud sent something unexpected: ";

ScriptedReply json_reply(int status, const std::string& body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  return ScriptedReply{http_reply(status, body, std::move(headers))};
}

// kRegister is built from kToken. Globals in one source file are initialized in the order they are
// defined, so kToken has to stay above it.
const std::string kToken(64, 'a');
const std::string kRegister = R"({"token":")" + kToken + R"("})";

TEST(SyncTransport, AnswersEachOutcomeOfItsTable) {
  // Internal is free to mark success because no case expects a real error of that kind.
  struct Case {
    const char* name;
    ScriptedReply reply;
    AppError::Kind kind;  // Internal stands for "no error: the record"
    std::string text;     // exact, or the beginning when `prefix`
    bool prefix = false;
    uint32_t tries_left = 0;
  };
  // The length of the whole reply is needed to cut it inside the body. The JSON is 10 + 64 + 2 =
  // 76 characters, so size() - 4 lets the head and 72 of them through before the pause.
  const std::string whole = http_reply(200, kRegister);
  // The format cases fix how the header is read. " 1 " and "+1" count as 1, while "-1", "1.0" and
  // 4294967296, one more than 32 bits can hold, do not stop the record from being accepted. Format
  // 2 is refused before the body is parsed, which is why that body need not be JSON. On an error
  // reply the service's own message wins over the format.
  const std::vector<Case> cases = {
      {"record", json_reply(200, kRegister), AppError::Kind::Internal, ""},
      {"extra key", json_reply(200, R"({"x":[1],"token":")" + kToken + R"("})"),
       AppError::Kind::Internal, ""},
      {"format 1 between spaces", json_reply(200, kRegister, {{"X-Vantolo-Sync-Format", " 1 "}}),
       AppError::Kind::Internal, ""},
      {"format +1", json_reply(200, kRegister, {{"x-vantolo-sync-format", "+1"}}),
       AppError::Kind::Internal, ""},
      {"format -1 reads as absent", json_reply(200, kRegister, {{"x-vantolo-sync-format", "-1"}}),
       AppError::Kind::Internal, ""},
      {"format 1.0", json_reply(200, kRegister, {{"x-vantolo-sync-format", "1.0"}}),
       AppError::Kind::Internal, ""},
      {"format beyond 32 bits",
       json_reply(200, kRegister, {{"x-vantolo-sync-format", "4294967296"}}),
       AppError::Kind::Internal, ""},
      {"format 2", json_reply(200, "not even json", {{"x-vantolo-sync-format", "2"}}),
       AppError::Kind::Invalid, "This till has an older Vantolo than the main computer", true},
      {"format 0", json_reply(200, kRegister, {{"x-vantolo-sync-format", "0"}}),
       AppError::Kind::Invalid, "The main computer has an older Vantolo than this till", true},
      {"error reply with format 2",
       json_reply(400, R"({"code":"invalid","message":"missing shop or device"})",
                  {{"x-vantolo-sync-format", "2"}}),
       AppError::Kind::Invalid, "missing shop or device"},
      {"update needed", json_reply(426, R"({"code":"update_needed","message":"Update, please"})"),
       AppError::Kind::Invalid, "Update, please"},
      {"pin locked", json_reply(429, R"({"code":"pin_locked","message":"wait a while"})"),
       AppError::Kind::Invalid, "wait a while"},
      {"wrong pin", json_reply(403, R"({"code":"wrong_pin","message":"dropped"})"),
       AppError::Kind::WrongPin, "wrong PIN"},
      {"device removed", json_reply(401, R"({"code":"device_removed","message":"gone"})"),
       AppError::Kind::Disconnected, "gone"},
      {"unknown device", json_reply(401, R"({"code":"unknown_device","message":"who"})"),
       AppError::Kind::Disconnected, "who"},
      {"html error page", json_reply(502, "<html>bad gateway</html>"), AppError::Kind::Offline,
       "the cloud answered with an error"},
      {"204 empty", ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n"}, AppError::Kind::Offline,
       UNEXPECTED, true},
      {"missing token", json_reply(200, "{}"), AppError::Kind::Offline,
       std::string(UNEXPECTED) + "Failed to read JSON: missing field `token`", true},
      {"trailing text", json_reply(200, kRegister + " x"), AppError::Kind::Offline, UNEXPECTED,
       true},
      {"no head in time", ScriptedReply{whole, 2000ms}, AppError::Kind::Offline,
       "no connection to the cloud right now"},
      {"body stops", ScriptedReply{whole, 0ms, whole.size() - 4, 2000ms}, AppError::Kind::Offline,
       std::string(UNEXPECTED) + "Operation timed out", true},
      {"error body stops",
       ScriptedReply{http_reply(500, R"({"code":"internal","message":"x"})"), 0ms, 50, 2000ms},
       AppError::Kind::Offline, "the cloud answered with an error"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server and transport, so a reply still paused from one case cannot
    // reach the next.
    ScriptedServer server([&](const SeenRequest&) { return c.reply; });
    // The limit of 300 ms is well under the scripted pauses of 2000 ms, so a stalled case ends by
    // the transport's timeout and not by the server finishing its reply.
    HttpSyncTransport transport(300ms);
    // The cloud's words: a lower-case "http://" address is a main computer's.
    auto r = transport.register_device("HTTP://127.0.0.1:" + std::to_string(server.port()),
                                       core::RegisterRequest{"C", "s", "S", "d", "D", "A"});
    // Success cases stop here, because the checks below read an error that such a result does not
    // hold.
    if (c.kind == AppError::Kind::Internal) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
      EXPECT_EQ(r->token, kToken) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().debug();
    if (c.prefix) {
      EXPECT_TRUE(r.error().message().starts_with(c.text)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
    // The scripted wrong_pin reply carries no count of tries, and the error then reports 0. Its
    // text is "wrong PIN" whatever message the service sent.
    if (c.kind == AppError::Kind::WrongPin) {
      EXPECT_EQ(r.error().tries_left(), 0u);
    }
  }
}

// What a main computer answers that cannot be read is said of the main computer, never of the
// cloud; a cloud service at such an address is named the cloud again by its link's kind.
TEST(SyncTransport, AMainComputersAnswerThatDoesNotReadIsNeverSaidOfTheCloud) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string text;  // the beginning
  };
  const std::string whole = http_reply(200, kRegister);
  const std::vector<Case> cases = {
      {"html error page", json_reply(502, "<html>bad gateway</html>"),
       "the main computer answered with an error"},
      {"error body stops",
       ScriptedReply{http_reply(500, R"({"code":"internal","message":"x"})"), 0ms, 50, 2000ms},
       "the main computer answered with an error"},
      {"missing token", json_reply(200, "{}"),
       "the main computer sent something unexpected: Failed to read JSON: missing field `token`"},
      {"body stops", ScriptedReply{whole, 0ms, whole.size() - 4, 2000ms},
       "the main computer sent something unexpected: Operation timed out"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const SeenRequest&) { return c.reply; });
    HttpSyncTransport transport(300ms);
    // This is the same call as in the test above, but with the server's plain base address, so the
    // messages speak of the main computer.
    auto r = transport.register_device(server.base(),
                                       core::RegisterRequest{"C", "s", "S", "d", "D", "A"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Offline) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << c.name << ": " << r.error().message();
    // The check above covers only the beginning of the message; this one searches all of it,
    // including the cause at the end.
    EXPECT_EQ(r.error().message().find("cloud"), std::string::npos) << c.name;
    // in_cloud_words changes who is named and keeps the rest: "the main computer answered with an
    // error" becomes "the cloud answered with an error". The kind stays Offline. The expected text
    // is made by cutting off the first 18 characters and putting "the cloud " in front.
    const AppError cloud = in_cloud_words(r.error());
    EXPECT_EQ(cloud.kind(), AppError::Kind::Offline) << c.name;
    EXPECT_EQ(cloud.message(),
              "the cloud " + r.error().message().substr(std::string("the main computer ").size()))
        << c.name;
  }
}

TEST(SyncTransport, NoReplyNamesTheMainComputerOnlyForALowerCaseHttpAddress) {
  uint16_t port;
  {
    // The server lives only inside this block. Its port is remembered, and by the time the calls
    // are made the server that listened there is gone.
    ScriptedServer gone([](const SeenRequest&) { return ScriptedReply{}; });
    port = gone.port();
  }
  HttpSyncTransport transport(300ms);
  std::string host = "127.0.0.1:" + std::to_string(port);
  // Both calls go to the same host and port, since the case of a URL scheme makes no difference to
  // where it leads. The wording can therefore differ only because of how the address is spelled.
  auto main = transport.devices("http://" + host, kToken);
  auto cloud = transport.devices("HTTP://" + host, kToken);
  ASSERT_FALSE(main);
  ASSERT_FALSE(cloud);
  EXPECT_EQ(main.error().kind(), AppError::Kind::Offline);
  EXPECT_EQ(main.error().message(), MAIN);
  EXPECT_EQ(cloud.error().kind(), AppError::Kind::Offline);
  EXPECT_EQ(cloud.error().message(), "no connection to the cloud right now");
}

TEST(SyncTransport, SendsEachRequestToItsPathWithItsHeadersInOrder) {
  // The handler matches the end of the path because the calls below use different base addresses.
  // Anything that is neither devices nor push gets the pull answer.
  ScriptedServer server([](const SeenRequest& req) {
    if (req.target.ends_with("/v1/devices"))
      return json_reply(
          200, R"([{"id":"b","name":"B","receipt_prefix":"B","revoked":false},)"
               R"({"id":"a","name":"A","receipt_prefix":"A","last_seen":5,"revoked":true}])");
    if (req.target.ends_with("/sync/push"))
      return json_reply(200, R"({"accepted":1,"kept":0,"conflicts":[],"rejected":[]})");
    return json_reply(200, R"({"rows":[],"next":9,"more":false})");
  });
  HttpSyncTransport transport;
  // Trailing slashes on the address must not double up in the path: "///" still gives
  // "/v1/devices". A path of its own is kept in front, so "/base" gives "/base/sync/pull".
  auto devices = transport.devices(server.base() + "///", kToken);
  ASSERT_TRUE(devices) << devices.error().debug();
  ASSERT_EQ(devices->size(), 2u);
  // "b" comes before "a" in the reply and must do so in the result: the list keeps the service's
  // order.
  EXPECT_EQ((*devices)[0].id, "b");
  EXPECT_EQ((*devices)[1].last_seen, 5);
  core::PushRequest push;
  push.rows.push_back(core::Row{"shops", {{"id", "s"}}});
  ASSERT_TRUE(transport.push(server.base() + "/", kToken, push));
  auto pull = transport.pull(server.base() + "/base", kToken, core::PullRequest{3, 1000, {}});
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->next, 9);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Keeps only the headers the transport is answerable for, in the order they were sent, and drops
  // those the HTTP library adds. Names are compared exactly, so a change of case would show as a
  // missing header.
  auto ours = [](const SeenRequest& r) {
    std::vector<std::string> out;
    for (const auto& [n, v] : r.headers)
      if (n == "Authorization" || n == "x-vantolo-sync-format" || n == "Content-Type")
        out.push_back(n + ": " + v);
    return out;
  };
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/devices");
  // The GET has no body and therefore no Content-Type; the push further down has one.
  EXPECT_EQ(ours(seen[0]), (std::vector<std::string>{"Authorization: Bearer " + kToken,
                                                     "x-vantolo-sync-format: 1"}));
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].target, "/sync/push");
  EXPECT_EQ(ours(seen[1]),
            (std::vector<std::string>{"Authorization: Bearer " + kToken, "x-vantolo-sync-format: 1",
                                      "Content-Type: application/json"}));
  EXPECT_EQ(seen[1].body, R"({"rows":[{"table":"shops","data":{"id":"s"}}]})");
  EXPECT_EQ(seen[2].target, "/base/sync/pull");
  // The empty third field of the PullRequest is left out of the JSON altogether.
  EXPECT_EQ(seen[2].body, R"({"since":3,"limit":1000})");
}

TEST(SyncTransport, RegisterAndRedeemSendNoToken) {
  // The results are thrown away because only the requests matter, so any answer will do.
  ScriptedServer server([](const SeenRequest&) { return json_reply(500, "{}"); });
  HttpSyncTransport transport;
  (void)transport.register_device(server.base(), core::RegisterRequest{});
  (void)transport.redeem(server.base(), core::RedeemRequest{"C", "d", "D"});
  for (const auto& r : server.requests())
    for (const auto& [n, v] : r.headers) EXPECT_NE(n, "Authorization") << r.target;
  // This also proves that both calls arrived: the loop above would pass with no requests at all,
  // while at(1) throws if there is no second one.
  EXPECT_EQ(server.requests().at(1).target, "/v1/pairing/redeem");
}

TEST(SyncTransport, TwoCallsAtOnceEachGetTheirOwnAnswer) {
  ScriptedServer server([](const SeenRequest& req) {
    // Takes the one character after the first colon, so {"since":4,"limit":1} gives "4". This
    // works only while the test uses single-digit cursors.
    std::string since = req.body.substr(req.body.find(':') + 1, 1);
    // Echoing the cursor as "next" ties each answer to its request, and the 300 ms wait keeps the
    // first call open while the second starts.
    return ScriptedReply{http_reply(200, R"({"rows":[],"next":)" + since + R"(,"more":false})"),
                         300ms};
  });
  HttpSyncTransport transport;
  // Each thread writes its own result and the test reads them only after both joins, so no lock is
  // needed.
  core::Result<core::PullResponse> a, b;
  std::thread ta([&] { a = transport.pull(server.base(), kToken, core::PullRequest{4, 1, {}}); });
  std::thread tb([&] { b = transport.pull(server.base(), kToken, core::PullRequest{7, 1, {}}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->next, 4);
  EXPECT_EQ(b->next, 7);
}

}  // namespace
}  // namespace vantolo::sync
