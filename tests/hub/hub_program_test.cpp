// The real program as the shop's main computer, on data folders of its own: a second till joins
// it and cannot remove it, a restart with the till port held moves to the next one, and the
// program ends within the servers' stop bound with connections open. The suite runs in a network
// namespace of its own, so the fixed ports are the test's alone.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "h2_client.hpp"
#include "net/listener.hpp"
#include "net/raw_http.hpp"
#include "support/program.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

using testing::Reply;

// One `vantolo --serve` over a home folder that outlives it, so it can be started again.
class Program : public testing::Program {
 public:
  explicit Program(const std::filesystem::path& home) : testing::Program(home, {VANTOLO_BINARY}) {}

  void sign_in_owner() const {
    Reply status = call("app_status");
    ASSERT_EQ(status.status, 200);
    for (const auto& p : status.value["people"])
      if (p["name"] == "Ama")
        ASSERT_EQ(call("sign_in", {{"userId", p["id"]}, {"pin", "1234"}}).status, 200);
  }
};

TEST(MainComputerProgram, ASecondTillJoinsItButCannotRemoveIt) {
  testing::TempDir a_home, b_home;
  Program a(a_home.path());
  ASSERT_TRUE(a.ready());
  Reply shop = a.set_up_shop();
  ASSERT_EQ(shop.status, 200) << shop.value.dump();
  Reply made = a.call("become_main_computer");
  ASSERT_EQ(made.status, 200) << made.value.dump();
  EXPECT_EQ(made.value["hosting"], true);
  EXPECT_EQ(made.value["running"], true);

  Reply code = a.call("new_pairing_code", {{"pin", "1234"}});
  ASSERT_EQ(code.status, 200) << code.value.dump();
  Program b(b_home.path());
  ASSERT_TRUE(b.ready());
  Reply joined =
      b.call("join_shop",
             {{"url", "127.0.0.1:8787"}, {"code", code.value["code"]}, {"deviceName", "Till 2"}});
  ASSERT_EQ(joined.status, 200) << joined.value.dump();
  b.sign_in_owner();

  Reply devices = b.call("cloud_devices");
  ASSERT_EQ(devices.status, 200) << devices.value.dump();
  std::string a_id;
  for (const auto& d : devices.value)
    if (d["receipt_prefix"] == "A") a_id = d["id"];
  ASSERT_FALSE(a_id.empty()) << devices.value.dump();
  Reply removed = b.call("remove_device", {{"deviceId", a_id}});
  EXPECT_EQ(removed.status, 400) << removed.value.dump();
  EXPECT_EQ(removed.value["message"], "the main computer can't be removed from another device")
      << removed.value.dump();
  // The main computer syncs on, listed live.
  EXPECT_EQ(a.call("sync_now").status, 200);
  Reply listed = a.call("cloud_devices");
  ASSERT_EQ(listed.status, 200);
  for (const auto& d : listed.value) EXPECT_EQ(d["revoked"], false) << d.dump();
}

TEST(MainComputerProgram, RestartsOnTheNextFreePortAndEndsWithinTheStopBound) {
  testing::TempDir home;
  {
    Program first(home.path());
    ASSERT_TRUE(first.ready());
    Reply shop = first.set_up_shop();
    ASSERT_EQ(shop.status, 200) << shop.value.dump();
    ASSERT_EQ(first.call("become_main_computer").status, 200);
  }
  auto held = net::bind_first_free_port(8787);
  ASSERT_TRUE(held && held->port() == 8787);
  Program again(home.path());
  ASSERT_TRUE(again.ready());
  // The phone port is its own: held till port or not, the secure page takes 8443.
  EXPECT_NE(again.log().find("main computer: other tills can connect on port 8788; phones on https "
                             "port Some(8443)"),
            std::string::npos)
      << again.log();
  again.sign_in_owner();
  Reply status = again.call("main_computer");
  EXPECT_EQ(status.value["running"], true) << status.value.dump();
  Reply synced = again.call("sync_status");
  EXPECT_EQ(synced.value["server_url"], "http://127.0.0.1:8788") << synced.value.dump();
  EXPECT_EQ(again.call("sync_now").status, 200);

  // Twenty idle keep-alive connections and a request trickling in hold nothing up.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    int fd = testing::connect_loopback(8788);
    ASSERT_GE(fd, 0);
    testing::send_all(fd, "GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
    char buf[512];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    idle.push_back(fd);
  }
  int trickle = testing::connect_loopback(8788);
  testing::send_all(trickle,
                    "POST /sync/push HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100000\r\n\r\n{");
  std::atomic<bool> trickling{true};
  std::thread dribble([&] {
    while (trickling) {
      testing::send_all(trickle, " ");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto took = again.stop();
  trickling = false;
  dribble.join();
  EXPECT_LT(took, std::chrono::milliseconds(2000 + 2000));
  for (int fd : idle) ::close(fd);
  ::close(trickle);
}

// A phone as the page drives it: a session on the real program's phone port, then commands.
class Phone {
 public:
  explicit Phone(const Program& main)
      : ca_(testing::read_file(main.data() / "tls" / "shop-ca.pem")) {
    auto made = send("/app/session", "");
    token_ = nlohmann::json::parse(made.body, nullptr, false).value("token", "");
  }
  testing::CurlReply call(const std::string& cmd,
                          const nlohmann::json& args = nlohmann::json::object()) {
    return send("/app/call/" + cmd, args.dump());
  }
  std::string code(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(cmd, args);
    if (r.status == 200) return "ok";
    return nlohmann::json::parse(r.body, nullptr, false).value("code", r.error);
  }

 private:
  testing::CurlReply send(const std::string& path, const std::string& body) {
    testing::CurlCall c{
        .method = "POST", .url = "https://localhost:8443" + path, .body = body, .ca_pem = ca_};
    c.http2 = true;
    c.headers = {"content-type: application/json", "x-vantolo-session: " + token_};
    return client_.send(c);
  }
  std::string ca_;
  std::string token_;
  testing::CurlClient client_;
};

// Bodies that trickle in from one device on the Wi-Fi: each connection, from `from`, sends a head
// that promises `length` bytes and all of them but the last 200 at once, then a byte a second
// from a thread of its own until the object goes.
class SlowBodies {
 public:
  SlowBodies(uint16_t port, bool tls, const char* from) : port_(port), from_(from) {
    ::signal(SIGPIPE, SIG_IGN);  // a TLS write to a connection the server closed
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
  }
  ~SlowBodies() {
    stop_ = true;
    if (trickler_.joinable()) trickler_.join();
    for (auto& c : conns_) end(c);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  SlowBodies(const SlowBodies&) = delete;
  SlowBodies& operator=(const SlowBodies&) = delete;

  // Opens `count` of them, each with its head and nearly all its body sent. A TLS connection
  // refused at the handshake (past the address's rate) is tried again, within a bound.
  void open(const std::string& target, std::size_t length, int count) {
    const std::string head =
        "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    const std::string body(length - 200, ' ');
    for (int i = 0, tries = 0; i < count && tries < count * 20; ++tries) {
      Conn c = connect();
      if (c.fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (send(c, head)) send(c, body);
      conns_.push_back(c);
      ++i;
    }
  }
  void trickle() {
    trickler_ = std::thread([this] {
      while (!stop_) {
        for (auto& c : conns_) {
          if (c.fd >= 0 && !send(c, " ")) end(c);
        }
        for (int i = 0; i < 10 && !stop_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

 private:
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
  };
  Conn connect() {
    Conn c{testing::connect_loopback_from(port_, from_), nullptr};
    if (c.fd < 0) return c;
    // Nothing here may wait long on a server that has stopped reading or answering.
    timeval limit{2, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (ctx_) {
      c.ssl = SSL_new(ctx_);
      SSL_set_tlsext_host_name(c.ssl, "localhost");
      SSL_set_fd(c.ssl, c.fd);
      if (SSL_connect(c.ssl) != 1) end(c);
    }
    return c;
  }
  static bool send(Conn& c, std::string_view bytes) {
    while (!bytes.empty() && c.fd >= 0) {
      int n = c.ssl ? SSL_write(c.ssl, bytes.data(),
                                static_cast<int>(std::min<std::size_t>(bytes.size(), 65536)))
                    : static_cast<int>(::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return c.fd >= 0;
  }
  static void end(Conn& c) {
    if (c.ssl) SSL_free(c.ssl);
    if (c.fd >= 0) ::close(c.fd);
    c = Conn{};
  }

  uint16_t port_;
  const char* from_;
  SSL_CTX* ctx_ = nullptr;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::thread trickler_;
};

// The main computer's two ports beside one device on the Wi-Fi that sends 2 MiB bodies a byte
// at a time on 128 connections to each, and fills what is left with smaller ones: the till's
// own round and a phone's sign-in go through.
TEST(MainComputerProgram, ATillAndAPhoneAreServedBesideSlowBodiesFromAnotherDevice) {
  testing::TempDir home;
  Program till(home.path());
  ASSERT_TRUE(till.ready());
  Reply shop = till.set_up_shop();
  ASSERT_EQ(shop.status, 200) << shop.value.dump();
  ASSERT_EQ(till.call("become_main_computer").status, 200);
  const std::string owner = shop.value["user_id"];
  constexpr std::size_t TWO_MIB = std::size_t{2} * 1024 * 1024;

  SlowBodies on_till_port(8787, false, "127.0.0.2");
  on_till_port.open("/app/call/complete_sale", TWO_MIB, 128);
  on_till_port.open("/anything", TWO_MIB, 32);
  on_till_port.open("/v1/register", 64 * 1024, 128);
  SlowBodies on_phone_port(8443, true, "127.0.0.2");
  on_phone_port.open("/app/call/complete_sale", TWO_MIB, 128);
  on_phone_port.open("/", 64 * 1024, 32);
  on_till_port.trickle();
  on_phone_port.trickle();

  Reply round = till.call("sync_now");
  EXPECT_EQ(round.status, 200) << round.value.dump();
  Phone phone(till);
  EXPECT_EQ(phone.code("sign_in", {{"userId", owner}, {"pin", "1234"}}), "ok");
  EXPECT_EQ(phone.code("touch"), "ok");
  Reply again = till.call("sync_now");
  EXPECT_EQ(again.status, 200) << again.value.dump();
}

// HTTP/2 control frames sent for their own sake, each kind on a connection of its own, cut that
// connection once they pass their share of its requests; a page's own use of them, a few per
// request, is never cut, and phones go on.
TEST(MainComputerProgram, ConnectionsFloodingControlFramesAreCut) {
  testing::TempDir home;
  Program till(home.path());
  ASSERT_TRUE(till.ready());
  Reply shop = till.set_up_shop();
  ASSERT_EQ(shop.status, 200) << shop.value.dump();
  ASSERT_EQ(till.call("become_main_computer").status, 200);
  namespace h2 = testing::h2;
  constexpr uint8_t PRIORITY = 2;
  const std::string window_of_one("\0\0\0\1", 4);
  struct Case {
    const char* what;
    std::string frame;
    bool with_requests;  // a request before each frame, as a page makes them
  } cases[] = {
      {"SETTINGS", h2::frame(h2::SETTINGS, 0, 0, ""), false},
      {"PING", h2::frame(h2::PING, 0, 0, std::string(8, 'p')), false},
      {"WINDOW_UPDATE", h2::frame(h2::WINDOW_UPDATE, 0, 0, window_of_one), false},
      {"PRIORITY", h2::frame(PRIORITY, 0, 1, std::string("\0\0\0\0\x10", 5)), false},
      {"a PING and a WINDOW_UPDATE with each request",
       h2::frame(h2::PING, 0, 0, "pingping") + h2::frame(h2::WINDOW_UPDATE, 0, 0, window_of_one),
       true},
  };
  // Each kind from an address of its own: a cut one waits before it may connect again.
  int from = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string address = "127.0.0." + std::to_string(from++);
    testing::H2Client client(8443, "", true, address.c_str());
    ASSERT_TRUE(client.ok());
    // The server's settings, taken: its smaller header table is then in force, and the first
    // header block says so.
    for (;;) {
      auto f = client.read_frame();
      ASSERT_TRUE(f) << "no settings";
      if (f->type == h2::SETTINGS && !(f->flags & h2::ACK)) break;
    }
    uint32_t stream = 1;
    for (int round = 0; round < 9 && !client.closed(); ++round) {
      std::string burst;
      for (int i = 0; i < 100; ++i) {
        if (c.with_requests) {
          std::string block = stream == 1 ? h2::integer(0x20, 5, 1024) : std::string();
          block += h2::request_block("GET", "/health");
          burst += h2::frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, stream, block);
          stream += 2;
        }
        burst += c.frame;
      }
      client.send(burst);
      // What the server says back is read, so its answers never pile up unread. A page waits for
      // its answers before it asks again, so it never holds more streams open than the server
      // allows, however slowly the server runs.
      if (c.with_requests) {
        int ended = 0;
        while (ended < 100) {
          auto f = client.read_frame(std::chrono::seconds(10));
          if (!f) break;
          const bool stream_frame = f->type == h2::HEADERS || f->type == h2::DATA;
          if (f->stream != 0 &&
              ((stream_frame && (f->flags & h2::END_STREAM)) || f->type == h2::RST_STREAM))
            ++ended;
        }
      } else {
        while (client.read_frame(std::chrono::milliseconds(20))) {
        }
      }
    }
    while (!client.closed() && client.read_frame(std::chrono::seconds(2))) {
    }
    EXPECT_EQ(client.closed(), !c.with_requests);
  }
  Phone phone(till);
  EXPECT_EQ(phone.code("sign_in", {{"userId", shop.value["user_id"]}, {"pin", "1234"}}), "ok");
}

// Header blocks that refer again and again to one 4 KB table entry (a few bytes each on the wire,
// kilobytes decoded) cut their connection with GOAWAY (ENHANCE_YOUR_CALM) once its decoded headers
// pass their budget, and that address cannot connect again at once; the till's round and a phone
// from another address go through meanwhile, and the address may connect once it has let its wait
// pass (each time it comes back sooner, the wait starts over).
TEST(MainComputerProgram, AHeaderTableFloodIsCutAndItsAddressWaits) {
  testing::TempDir home;
  Program till(home.path());
  ASSERT_TRUE(till.ready());
  Reply shop = till.set_up_shop();
  ASSERT_EQ(shop.status, 200) << shop.value.dump();
  ASSERT_EQ(till.call("become_main_computer").status, 200);
  namespace h2 = testing::h2;
  const char* flooder = "127.0.0.3";

  // The server's smaller table never acknowledged, so the entry fits the default one.
  testing::H2Client flood(8443, "", false, flooder);
  ASSERT_TRUE(flood.ok());
  flood.headers(1,
                h2::request_block("GET", "/") + h2::literal("x-pad", std::string(3900, 'v'), true) +
                    "\xbe\xbe",
                true);
  const std::string block = h2::request_block("GET", "/") + "\xbe\xbe\xbe";
  std::optional<uint32_t> goaway;
  auto look = [&](std::chrono::milliseconds wait) {
    while (auto f = flood.read_frame(wait)) {
      if (f->type == h2::GOAWAY && f->payload.size() >= 8) {
        auto b = [&](std::size_t i) { return static_cast<uint8_t>(f->payload[i]); };
        goaway = (uint32_t{b(4)} << 24) | (uint32_t{b(5)} << 16) | (uint32_t{b(6)} << 8) | b(7);
      }
    }
  };
  int blocks = 1;
  for (uint32_t stream = 3; blocks < 400 && !flood.closed() && !goaway; stream += 2, ++blocks) {
    flood.headers(stream, block, true);
    if (blocks % 10 == 0) look(std::chrono::milliseconds(20));
  }
  look(std::chrono::seconds(2));
  EXPECT_TRUE(flood.closed());
  constexpr uint32_t ENHANCE_YOUR_CALM = 0xb;
  EXPECT_EQ(goaway, ENHANCE_YOUR_CALM);
  EXPECT_LT(blocks, 100) << "decoded well past its budget before the cut";

  // Its address is refused before any handshake; another goes on.
  testing::H2Client again(8443, "", false, flooder);
  EXPECT_FALSE(again.ok()) << "the cut address connected again at once";
  Reply round = till.call("sync_now");
  EXPECT_EQ(round.status, 200) << round.value.dump();
  Phone phone(till);
  EXPECT_EQ(phone.code("sign_in", {{"userId", shop.value["user_id"]}, {"pin", "1234"}}), "ok");

  bool back = false;
  for (int i = 0; i < 10 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    back = testing::H2Client(8443, "", true, flooder).ok();
  }
  EXPECT_TRUE(back) << "the address was never let back";
}

// A new PIN, reset by the owner or changed by its person, ends that person's phones at once;
// the phone or till that made the change goes on.
TEST(MainComputerProgram, ANewPinSignsOutThePersonsOtherPhones) {
  testing::TempDir home;
  Program till(home.path());
  ASSERT_TRUE(till.ready());
  Reply shop = till.set_up_shop();
  ASSERT_EQ(shop.status, 200) << shop.value.dump();
  ASSERT_EQ(till.call("become_main_computer").status, 200);
  Reply added = till.call("add_person",
                          {{"person", {{"name", "Kofi"}, {"role", "cashier"}, {"pin", "5678"}}}});
  ASSERT_EQ(added.status, 200) << added.value.dump();
  const std::string kofi = added.value.get<std::string>();

  Phone first(till), second(till);
  for (Phone* p : {&first, &second}) {
    ASSERT_EQ(p->code("sign_in", {{"userId", kofi}, {"pin", "5678"}}), "ok");
    ASSERT_EQ(p->code("touch"), "ok");
  }
  ASSERT_EQ(till.call("reset_pin", {{"userId", kofi}, {"pin", "5678"}}).status, 200);
  EXPECT_EQ(first.code("touch"), "signed_out");
  EXPECT_EQ(second.code("touch"), "signed_out");
  EXPECT_EQ(till.call("touch").status, 200);

  for (Phone* p : {&first, &second}) {
    ASSERT_EQ(p->code("sign_in", {{"userId", kofi}, {"pin", "5678"}}), "ok");
  }
  EXPECT_EQ(first.code("change_my_pin", {{"currentPin", "5678"}, {"newPin", "2468"}}), "ok");
  EXPECT_EQ(first.code("touch"), "ok");
  EXPECT_EQ(second.code("touch"), "signed_out");
}

}  // namespace
}  // namespace vantolo
