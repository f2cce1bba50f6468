// The identity file, the address rule, base64url, signatures and the JSON post.
#include "agent/identity.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "agent/fakes.hpp"
#include "net/http_server.hpp"
#include "support/file_modes.hpp"

namespace vantolo::agent {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Checks what the identity code promises to the service and to the disk. The first tests feed text
// through the encoder and the address rule alone. The identity tests work in temporary folders and
// compare files byte for byte, which is why the helper here reads in binary; it gives an empty
// string for a file it can't open. The post tests use real loopback connections: a normal server,
// and a raw socket for a reply that is cut off midway.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Base64Url, EncodesAndRefusesTheMalformed) {
  std::vector<uint8_t> zeros32(32, 0);
  // 32 bytes are 256 bits, and 256 / 6 rounds up to 43 characters when no padding is added.
  EXPECT_EQ(base64url_encode(zeros32).size(), 43u);
  EXPECT_EQ(base64url_decode("AA"), std::vector<uint8_t>{0});
  EXPECT_EQ(base64url_decode(""), std::vector<uint8_t>{});
  // "AB" leaves 4 spare bits of value 1, where "AA" leaves zeros, so taking both would give one
  // byte two spellings. "AAAAA" ends in a lone character, 6 bits, too few for a byte. The others
  // hold padding, the ordinary base64 alphabet or a space.
  for (const char* bad : {"AB", "AAAAA", "AA==", "AA+/", "A A"})
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto text = base64url_encode(all);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(base64url_decode(text), all);
}

TEST(PostOfficeUrl, PlainHttpOnlyToThisComputer) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  https://post.example.org//  ", "https://post.example.org"},
      {"post.example.org", "https://post.example.org"},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://post.example.org:8443/v/", "https://post.example.org:8443/v"},
      {"https://post example.org", std::nullopt},
      {"HTTPS://post.example.org", std::nullopt},
      {"http://post.example.org", std::nullopt},
      {"", std::nullopt},
      {"   /", std::nullopt},
      // A prefix test would send these in clear to any host.
      {"http://localhost.example.org", std::nullopt},
      {"http://127.0.0.1.example.org", std::nullopt},
      {"http://localhost@example.org", std::nullopt},
      {"http://localhost:", std::nullopt},
      {"http://localhost:8080x", std::nullopt},
      {"http://localhost", "http://localhost"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:4321/", "http://127.0.0.1:4321"},
      {"http://127.0.0.1/base/", "http://127.0.0.1/base"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_post_office_url(c.in), c.out) << c.in;
}

TEST(Identity, NewFileIsSecretAndWellFormed) {
  TempDir dir;
  testing::OpenUmask open_umask;
  auto loaded = load_or_create_identity(dir.path() / "data");
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_TRUE(loaded->is_new);
  const fs::path file = dir.path() / "data" / IDENTITY_FILE;
  EXPECT_EQ(testing::mode_of(file), 0600u);
  const std::string text = read_all(file);
  // The ordered type keeps the fields as the file has them; plain json would sort them and hide a
  // change of order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "public_key", "secret_key", "seq",
                                            "registered_at_url", "pending_done", "disconnected",
                                            "interval_secs", "last_checkin", "last_version"}));
  EXPECT_EQ(j["seq"], 0);
  EXPECT_EQ(j["pending_done"], nlohmann::json::array());
  EXPECT_TRUE(j["registered_at_url"].is_null());
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(std::regex_match(
      j["install_id"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The same file loads again, not new, with the same keys.
  auto again = load_or_create_identity(dir.path() / "data");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->identity.secret_key, loaded->identity.secret_key);
  // The key signs what the service checks with the public half; an empty body too.
  auto key = load_signing_key(loaded->identity.secret_key);
  ASSERT_TRUE(key);
  auto pk = base64url_decode(loaded->identity.public_key);
  for (std::string body : {std::string(""), std::string(R"({"seq":1})")}) {
    auto sig_text = sign_body(*key, body);
    // 64 signature bytes are 512 bits, and 512 / 6 rounds up to 86 characters.
    EXPECT_EQ(sig_text.size(), 86u);
    auto sig = base64url_decode(sig_text);
    EXPECT_EQ(crypto_sign_verify_detached(sig->data(),
                                          reinterpret_cast<const uint8_t*>(body.data()),
                                          body.size(), pk->data()),
              0);
  }
}

TEST(Identity, NewFileCarriesTheGivenVersionAndAKeptFileIsLeftAsItIs) {
  TempDir dir;
  auto made = load_or_create_identity(dir.path(), "1.4.0");
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(made->is_new);
  EXPECT_EQ(made->identity.last_version, "1.4.0");
  const std::string text = read_all(dir.path() / IDENTITY_FILE);
  EXPECT_EQ(nlohmann::json::parse(text)["last_version"], "1.4.0");
  // Compared as text, so a difference in spacing or field order fails too.
  EXPECT_EQ(text, made->identity.to_file_text());
  // Loading the kept file neither writes it nor takes the new version.
  auto kept = load_or_create_identity(dir.path(), "1.5.0");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->is_new);
  EXPECT_EQ(kept->identity.last_version, "1.4.0");
  EXPECT_EQ(read_all(dir.path() / IDENTITY_FILE), text);
}

TEST(Identity, RejectedFileIsSetAsideAndReplaced) {
  auto good = [] {
    TempDir d;
    return load_or_create_identity(d.path())->identity;
  }();
  auto other = [] {
    TempDir d;
    return load_or_create_identity(d.path())->identity;
  }();
  auto with = [&](auto change) {
    auto j = nlohmann::ordered_json::parse(good.to_file_text());
    change(j);
    return j.dump(2);
  };
  // The first case swaps in a public key that is well formed by itself but belongs to another
  // secret key. Ids of 7 and of 65 characters are refused as well. The rest lack a field, repeat
  // one or aren't JSON.
  const std::string cases[] = {
      with([&](auto& j) { j["public_key"] = other.public_key; }),
      with([](auto& j) { j["install_id"] = "1234567"; }),
      with([](auto& j) { j["install_id"] = std::string(65, 'a'); }),
      with([](auto& j) { j.erase("seq"); }),
      R"({"install_id":"x","install_id":"y"})",
      "not json",
  };
  for (const auto& text : cases) {
    TempDir dir;
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the load.
    std::ofstream(dir.path() / IDENTITY_FILE) << text;
    auto loaded = load_or_create_identity(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->is_new) << text;
    EXPECT_NE(loaded->identity.install_id, good.install_id);
    // The refused text is kept unchanged under the other name, so nothing in it is lost when the
    // new file takes its place.
    EXPECT_EQ(read_all(dir.path() / IDENTITY_BAD_FILE), text);
  }
  // An extra field loads and is dropped at the next save.
  TempDir dir;
  std::ofstream(dir.path() / IDENTITY_FILE) << with([](auto& j) { j["extra"] = 1; });
  auto loaded = load_or_create_identity(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->is_new);
  ASSERT_TRUE(loaded->identity.save(dir.path()));
  EXPECT_EQ(read_all(dir.path() / IDENTITY_FILE).find("extra"), std::string::npos);
}

// Content that was read and found bad may be replaced, but a failed read says nothing about the
// content. Making a new identity then could throw away a good key, so the load fails and leaves
// what is there in place.
TEST(Identity, ReadErrorFailsTheStartAndKeepsTheFile) {
  TempDir dir;
  // A name that exists but cannot be read as a file.
  fs::create_directory(dir.path() / IDENTITY_FILE);
  std::ofstream(dir.path() / IDENTITY_FILE / "inside") << "kept";
  auto loaded = load_or_create_identity(dir.path());
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(fs::is_directory(dir.path() / IDENTITY_FILE));
  EXPECT_EQ(read_all(dir.path() / IDENTITY_FILE / "inside"), "kept");
  EXPECT_FALSE(fs::exists(dir.path() / IDENTITY_BAD_FILE));
}

class PostJson : public ::testing::Test {
 protected:
  net::HttpClient client{net::ClientOptions{std::chrono::milliseconds(10'000)}};
};

TEST_F(PostJson, AnyStatusIsAReplyAndOverLongBodiesReadEmpty) {
  net::Router router;
  router.add("POST", "/500", [](net::Request, net::Responder done) {
    // The byte 0xff is never valid in UTF-8, and the reply is expected to hold U+FFFD in its
    // place.
    done(net::Response::text(500, "broken \xff here"));
  });
  router.add("POST", "/big", [](net::Request, net::Responder done) {
    // 11 MiB is 11,534,336 bytes, which is past what post_json keeps: the status still arrives,
    // with an empty body.
    done(net::Response::text(200, std::string(11 * 1024 * 1024, 'x')));
  });
  router.add("POST", "/echo", [](net::Request r, net::Responder done) {
    std::string head;
    // Written in the order received, so the test can see that content-type comes before the
    // caller's own header.
    for (auto& [k, v] : r.fields) head += k + "=" + v + ";";
    done(net::Response::text(200, head + "|" + r.body));
  });
  net::HttpServer server(std::move(router), {});
  auto port = server.start();
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  auto r500 = post_json(client, base + "/500", "{}", {});
  ASSERT_TRUE(std::holds_alternative<PostReply>(r500));
  EXPECT_EQ(std::get<PostReply>(r500).status, 500);
  EXPECT_EQ(std::get<PostReply>(r500).body, "broken \uFFFD here");

  auto big = post_json(client, base + "/big", "{}", {});
  ASSERT_TRUE(std::holds_alternative<PostReply>(big));
  EXPECT_EQ(std::get<PostReply>(big).status, 200);
  EXPECT_EQ(std::get<PostReply>(big).body, "");

  auto echo = post_json(client, base + "/echo", R"({"a":1})", {{"X-Install", "abc"}});
  ASSERT_TRUE(std::holds_alternative<PostReply>(echo));
  const auto& text = std::get<PostReply>(echo).body;
  EXPECT_NE(text.find("content-type=application/json;"), std::string::npos) << text;
  EXPECT_LT(text.find("content-type="), text.find("x-install=abc;"));
  EXPECT_TRUE(text.ends_with(R"(|{"a":1})"));

  server.stop();
  auto none = post_json(client, base + "/echo", "{}", {});
  ASSERT_TRUE(std::holds_alternative<std::string>(none));
  EXPECT_TRUE(std::get<std::string>(none).starts_with("can't reach the post office: "));
}

// A reply whose head came but whose body broke off is a reply (empty text), not "no reply".
TEST_F(PostJson, BodyThatBreaksOffStillAnswersItsStatus) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is 0, so the system picks a free one and getsockname reads it back below.
  // Listening starts before the client is called, so the connection can wait in the queue until
  // the thread accepts it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(listener, 1);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    // Promises 1000 bytes and sends the 5 of "short" before closing, so 995 never come.
    std::string head = "HTTP/1.1 503 Busy\r\nContent-Length: 1000\r\n\r\nshort";
    (void)::send(c, head.data(), head.size(), 0);
    ::close(c);
  });
  auto r = post_json(client, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x",
                     "{}", {});
  // Joined before the ASSERT below, which leaves the function when it fails; a std::thread
  // destroyed unjoined ends the program.
  server.join();
  ::close(listener);
  ASSERT_TRUE(std::holds_alternative<PostReply>(r));
  EXPECT_EQ(std::get<PostReply>(r).status, 503);
  EXPECT_EQ(std::get<PostReply>(r).body, "");
}

}  // namespace
}  // namespace vantolo::agent
