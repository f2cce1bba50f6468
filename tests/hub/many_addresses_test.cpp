// The real program as the shop's main computer against one device on the shop's Wi-Fi that takes
// many addresses: connections that fill both ports' caps, bodies that fill the body budget, and
// handshakes paced under each address's own rate. Phones and the till go on being served beside
// them. The suite runs in a network namespace of its own, so 127.0.0.0/8 is the test's alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "main_computer_shop.hpp"
#include "net/raw_http.hpp"

namespace vantolo {
namespace {

using testing::Reply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::addresses;
using testing::cash_sale_of;
using testing::median;
using testing::ms_since;
using testing::PHONE_PORT;
using testing::resident_kib;
using testing::SANITIZED;
using testing::TILL_PORT;
using testing::token_of;

SSL_CTX* client_context() {
  ::signal(SIGPIPE, SIG_IGN);  // a TLS write to a connection the server closed
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// A connection from `from` to the port, with short send and receive bounds, TLS when `ctx`.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  bool open(uint16_t port, const std::string& from, SSL_CTX* ctx) {
    fd = testing::connect_loopback_from(port, from.c_str());
    if (fd < 0) return false;
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (ctx != nullptr) {
      ssl = SSL_new(ctx);
      SSL_set_tlsext_host_name(ssl, "localhost");
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) {
        end();
        return false;
      }
    }
    return true;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty() && fd >= 0) {
      int n = ssl ? SSL_write(ssl, bytes.data(),
                              static_cast<int>(std::min<std::size_t>(bytes.size(), 65536)))
                  : static_cast<int>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd >= 0;
  }
  // Sends a request and takes in the whole of its answer (a head with a length): whether it came.
  bool exchange(std::string_view request) {
    if (!send(request)) return false;
    std::string got;
    char b[4096];
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = got.find("content-length: ");
        if (at == std::string::npos) at = got.find("Content-Length: ");
        if (at == std::string::npos || at > end) return true;
        const std::size_t length = std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + length) return got.size() == end + 4 + length;
      }
      const int n = ssl ? SSL_read(ssl, b, sizeof b) : static_cast<int>(::recv(fd, b, sizeof b, 0));
      if (n <= 0) return false;
      got.append(b, static_cast<std::size_t>(n));
    }
  }
  // Whether bytes that came mean the server answered or closed it; a TLS connection may also
  // have been sent only session tickets, which are taken in here.
  bool answered() {
    if (ssl == nullptr) return true;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char b[512];
    const int n = SSL_read(ssl, b, sizeof b);
    const bool only_tickets = n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ;
    ::fcntl(fd, F_SETFL, flags);
    ERR_clear_error();
    return !only_tickets;
  }
  void end() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    ssl = nullptr;
    fd = -1;
    ERR_clear_error();
  }
};

// One device's connections to one port from each of its addresses, kept open: silent ones that
// send nothing (on the phone port: not even a ClientHello), and slow bodies that send a head
// promising `length` bytes to `target` and all of them but the last 100 at once, then a byte a
// second (each after a small call to `first`, answered, when given: as a phone in use would). One
// the server closes or answers is opened again after a wait that doubles while it keeps being
// closed, as a device that keeps reconnecting does.
class Swarm {
 public:
  struct Spec {
    uint16_t port = 0;
    bool tls = false;
    std::vector<std::string> from;
    int silent = 0;
    int bodies = 0;
    std::string target;
    std::string first;  // a call each body's connection makes before it, or none
    std::size_t length = 0;
    std::vector<std::string> headers;  // "name: value", on each body's head
    // Per address: headers of its own (a session token), replacing `headers` when not empty.
    std::vector<std::vector<std::string>> own_headers;
  };

  explicit Swarm(Spec spec) : spec_(std::move(spec)), ctx_(spec_.tls ? client_context() : nullptr) {
    for (std::size_t a = 0; a < spec_.from.size(); ++a) {
      for (int i = 0; i < spec_.silent + spec_.bodies; ++i)
        slots_.push_back(Slot{a, i >= spec_.silent, {}, Clock::now(), 500ms});
    }
    constexpr std::size_t THREADS = 4;
    for (std::size_t t = 0; t < THREADS; ++t) threads_.emplace_back([this, t] { run(t, THREADS); });
  }
  ~Swarm() { stop(); }
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    for (auto& s : slots_) s.conn.end();
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  std::size_t open() const { return open_; }
  // Waits, within a bound, until `n` of its connections are open at once.
  bool wait_open(std::size_t n, std::chrono::seconds bound = 20s) const {
    for (auto until = Clock::now() + bound; Clock::now() < until; std::this_thread::sleep_for(50ms))
      if (open_ >= n) return true;
    return false;
  }

 private:
  struct Slot {
    std::size_t address;
    bool body;
    Conn conn;
    Clock::time_point next;
    std::chrono::milliseconds wait;
    Clock::time_point opened{};
  };

  std::string head(std::size_t address, const std::string& target, std::size_t length) const {
    std::string h = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
                    "\r\n";
    const auto& extra = address < spec_.own_headers.size() && !spec_.own_headers[address].empty()
                            ? spec_.own_headers[address]
                            : spec_.headers;
    for (const auto& line : extra) h += line + "\r\n";
    return h + "\r\n";
  }

  void run(std::size_t first, std::size_t step) {
    const std::string filler(spec_.length > 100 ? spec_.length - 100 : 0, ' ');
    auto trickled = Clock::now();
    std::vector<pollfd> watched;
    std::vector<std::size_t> of;
    auto lost = [&](Slot& s, bool was_open) {
      s.conn.end();
      if (was_open) --open_;
      // One that lasted is opened again soon; one closed at once waits longer each time.
      if (was_open && Clock::now() - s.opened >= 2s) s.wait = 500ms;
      s.next = Clock::now() + s.wait;
      s.wait = std::min<std::chrono::milliseconds>(s.wait * 2, 8s);
    };
    while (!stop_) {
      // One poll for all of this thread's open connections: closed or answered ones go.
      watched.clear();
      of.clear();
      for (std::size_t i = first; i < slots_.size(); i += step) {
        if (slots_[i].conn.fd < 0) continue;
        watched.push_back(pollfd{slots_[i].conn.fd, POLLIN | POLLRDHUP, 0});
        of.push_back(i);
      }
      if (!watched.empty() && ::poll(watched.data(), watched.size(), 0) > 0) {
        for (std::size_t k = 0; k < watched.size(); ++k)
          if ((watched[k].revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0 ||
              (watched[k].revents != 0 && slots_[of[k]].conn.answered())) {
            lost(slots_[of[k]], true);
          }
      }
      const bool trickle = Clock::now() - trickled >= 1s;
      if (trickle) trickled = Clock::now();
      for (std::size_t i = first; i < slots_.size() && !stop_; i += step) {
        Slot& s = slots_[i];
        if (s.conn.fd >= 0) {
          if (trickle && s.body && !s.conn.send(" ")) lost(s, true);
          continue;
        }
        if (Clock::now() < s.next) continue;
        const bool tls_now = spec_.tls && s.body;  // a silent one never starts its handshake
        if (!s.conn.open(spec_.port, spec_.from[s.address], tls_now ? ctx_ : nullptr) ||
            (s.body && !spec_.first.empty() &&
             !s.conn.exchange(head(s.address, spec_.first, 2) + "{}")) ||
            (s.body &&
             !(s.conn.send(head(s.address, spec_.target, spec_.length)) && s.conn.send(filler)))) {
          lost(s, false);
          continue;
        }
        ++open_;
        s.opened = Clock::now();
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  Spec spec_;
  SSL_CTX* ctx_;
  std::vector<Slot> slots_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The real program as the shop's main computer, with an item in stock for the phones to sell.
class ManyAddresses : public ::testing::Test, protected testing::MainComputerShop {
 protected:
  void SetUp() override { open_shop(); }

  using Visit = PhoneVisit;

  // The main computer's own sync round; its time in milliseconds, or -1 when it failed.
  double till_round() {
    const auto began = Clock::now();
    Reply r = main.call("sync_now");
    return r.status == 200 ? ms_since(began) : -1;
  }

  // `visits` phone visits by four phones in turn, each on a connection of its own from an
  // address of its own, with a till round after each `visits / rounds`; the counts served and
  // the rounds' times.
  struct Served {
    int sign_ins = 0;
    int sales = 0;
    std::vector<double> rounds;
    std::vector<double> sign_in_ms;
    std::vector<std::string> failures;  // what each visit that failed was answered
  };
  Served serve(int visits, int rounds) {
    Served s;
    testing::CurlClient phones[4];
    for (int i = 0; i < visits; ++i) {
      Visit v = phone_visit(phones[i % 4], "127.0.1." + std::to_string(i % 4 + 1), &s.failures);
      s.sign_ins += v.signed_in;
      s.sales += v.sold;
      if (v.signed_in) s.sign_in_ms.push_back(v.sign_in_ms);
      if ((i + 1) % std::max(1, visits / rounds) == 0) s.rounds.push_back(till_round());
    }
    return s;
  }
};

// 16 addresses with 32 silent connections each on both ports, then 64 addresses with 24 slow
// bodies and 8 silent connections each: at the caps a newcomer displaces only the addresses that
// hold the most, so the phones' handshakes and the till's round, from addresses that hold few,
// are never the ones to go.
TEST_F(ManyAddresses, ConnectionsFromManyAddressesNeverShutOutPhonesOrTheTill) {
  serve(4, 1);
  struct Phase {
    const char* name;
    int addresses, silent, bodies;
  };
  for (Phase phase : {Phase{"16 addresses of silent connections", 16, 32, 0},
                      Phase{"64 addresses of slow bodies and silent connections", 64, 8, 24}}) {
    SCOPED_TRACE(phase.name);
    // The phones and the till alone first, just before: the rounds carry the phones' sales as
    // they will beside the device.
    Served alone = serve(20, 10);
    ASSERT_EQ(alone.sales, 20);
    ASSERT_GT(median(alone.rounds), 0);
    Swarm till_port({.port = TILL_PORT,
                     .from = addresses(10, phase.addresses),
                     .silent = phase.silent,
                     .bodies = phase.bodies,
                     .target = "/v1/register",
                     .length = 8 * 1024});
    Swarm phone_port({.port = PHONE_PORT,
                      .tls = true,
                      .from = addresses(10, phase.addresses),
                      .silent = phase.silent,
                      .bodies = phase.bodies,
                      .target = "/app/session",
                      .length = 1000});
    // Both ports at their caps before the phones and the till come: 256 connections each, of
    // which at most 64 in their handshake on the phone port.
    EXPECT_TRUE(till_port.wait_open(250)) << till_port.open();
    EXPECT_TRUE(phone_port.wait_open(phase.bodies == 0 ? 60 : 250)) << phone_port.open();
    Served s = serve(20, 10);
    EXPECT_GE(s.sign_ins, 20 * 95 / 100) << "of 20" << testing::listed(s.failures);
    EXPECT_GE(s.sales, 20 * 95 / 100) << "of 20" << testing::listed(s.failures);
    ASSERT_EQ(s.rounds.size(), 10u);
    for (double r : s.rounds) EXPECT_GE(r, 0) << "a till round failed";
    RecordProperty(std::string(phase.name) + ": sign-ins, sales, round alone, round beside (ms)",
                   std::to_string(s.sign_ins) + ", " + std::to_string(s.sales) + ", " +
                       std::to_string(median(alone.rounds)) + ", " +
                       std::to_string(median(s.rounds)));
    // A round crowded out waits seconds for a slot. Short of that, its time beside the device
    // says more about the machine than the program: on two busy cores the device's own
    // reconnecting and trickling takes the cores the round needs (4 ms alone and 54 ms beside,
    // with nothing crowded out), so a second is the bound.
    if (!SANITIZED)
      EXPECT_LE(median(s.rounds), 1000) << "alone " << median(alone.rounds)
                                        << " ms, beside the device " << median(s.rounds) << " ms";
  }
}

// Eight addresses, each signed in (someone there knows the PIN) and holding 19 bodies of 2 MiB
// (within its own 40 MiB). On connections that carried a call of theirs first, the bodies pass the
// phone port's 256 MiB together: the addresses holding the most give way to the phones' calls. On
// connections that never carried one, they hold no more than the 64 MiB such connections may hold
// together. Either way the phones go on selling, and the memory goes back once the bodies do.
TEST_F(ManyAddresses, BodiesFromManyAddressesGiveWayAtTheBudgetAndTheirMemoryGoesBack) {
  serve(2, 1);
  std::this_thread::sleep_for(500ms);
  const std::size_t before = resident_kib(main.pid());
  ASSERT_GT(before, 0u);

  // Each address with a session of its own that someone signed in to.
  const auto from = addresses(20, 8);
  std::vector<std::vector<std::string>> tokens;
  for (const auto& a : from) {
    testing::CurlClient client;
    auto made = phone_post(client, a, "/app/session", "", "");
    std::string token = token_of(made);
    ASSERT_FALSE(token.empty()) << made.status << " " << made.error;
    nlohmann::json who{{"userId", owner}, {"pin", "1234"}};
    auto signed_in =
        phone_post(client, a, "/app/call/sign_in", who.dump(), token, testing::SIGN_IN_WAIT_MS);
    ASSERT_EQ(signed_in.status, 200) << signed_in.body << signed_in.error;
    tokens.push_back({"x-vantolo-session: " + token});
  }
  constexpr std::size_t TWO_MIB = std::size_t{2} * 1024 * 1024;
  struct Case {
    const char* name;
    std::string first;      // the call each connection makes before its body, or none
    std::size_t fills_mib;  // what the program comes to hold more than before, at least
    std::size_t holds_mib;  // and at most, while they keep coming (0: no bound)
  };
  for (const Case& c :
       {Case{"connections that carried a signed-in call", "/app/call/app_status", 192, 0},
        Case{"connections that never carried one", "", 48, 112}}) {
    SCOPED_TRACE(c.name);
    std::size_t most = 0;
    {
      Swarm bodies({.port = PHONE_PORT,
                    .tls = true,
                    .from = from,
                    .bodies = 19,
                    .target = "/app/call/complete_sale",
                    .first = c.first,
                    .length = TWO_MIB,
                    .own_headers = tokens});
      bool full = false;
      for (auto until = Clock::now() + 30s; !full && Clock::now() < until;
           std::this_thread::sleep_for(100ms)) {
        most = std::max(most, resident_kib(main.pid()));
        full = most >= before + c.fills_mib * 1024;
      }
      ASSERT_TRUE(full) << most << " KiB, " << bodies.open() << " bodies";
      Served s = serve(10, 2);
      EXPECT_EQ(s.sign_ins, 10) << testing::listed(s.failures);
      EXPECT_EQ(s.sales, 10) << testing::listed(s.failures);
      for (double r : s.rounds) EXPECT_GE(r, 0) << "a till round failed";
      // The swarm keeps reconnecting as its bodies give way; a while more of it.
      for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(100ms))
        most = std::max(most, resident_kib(main.pid()));
    }
    if (c.holds_mib != 0 && !SANITIZED)
      EXPECT_LE(most, before + c.holds_mib * 1024) << "before " << before << " KiB";
    // Within 10 s of the device's going, the memory its bodies took is the system's again.
    std::size_t after = 0;
    for (auto until = Clock::now() + 10s; Clock::now() < until;
         std::this_thread::sleep_for(250ms)) {
      after = resident_kib(main.pid());
      if (after * 2 <= before * 3) break;
    }
    RecordProperty(std::string(c.name) + ": resident KiB before, at most, after",
                   std::to_string(before) + ", " + std::to_string(most) + ", " +
                       std::to_string(after));
    if (!SANITIZED)
      EXPECT_LE(after * 2, before * 3) << "before " << before << " KiB, after " << after << " KiB";
  }
}

// 64 addresses, each beginning 15 handshakes a second (under its own rate of 16): together they
// begin no more than the server's share of 100 a second and a few of each address's own a
// minute, however long they keep at it, and a phone signs in and sells beside them each time.
TEST_F(ManyAddresses, HandshakesPacedFromManyAddressesStayWithinTheShare) {
  serve(2, 1);
  const auto from = addresses(30, 64);
  std::atomic<bool> stop{false}, paused{false};
  std::atomic<std::size_t> tried{0};  // connections the flood opened in its first 3 s
  std::mutex mu;
  std::vector<Clock::time_point> begun;  // guarded by mu
  std::vector<std::thread> pacers;
  constexpr int THREADS = 8;
  // Before the first connection, so that every handshake finished by a time was begun within it.
  const auto flood_began = Clock::now();
  for (int t = 0; t < THREADS; ++t) {
    pacers.emplace_back([&, t] {
      SSL_CTX* ctx = client_context();
      auto next = Clock::now();
      while (!stop) {
        for (std::size_t a = static_cast<std::size_t>(t); a < from.size() && !stop && !paused;
             a += THREADS) {
          Conn c;
          if (Clock::now() < flood_began + 3s) ++tried;
          if (c.open(PHONE_PORT, from[a], ctx)) {
            std::lock_guard lock(mu);
            begun.push_back(Clock::now());
          }
          c.end();
        }
        next += std::chrono::microseconds(1'000'000 / 15);
        std::this_thread::sleep_until(next);
        if (Clock::now() > next + 1s) next = Clock::now();  // a slow machine: no catching up
      }
      SSL_CTX_free(ctx);
    });
  }
  std::this_thread::sleep_for(3s);
  // A phone's visit on a new connection, with the flood paused and beside it in turn: beside it
  // the share is spent, and the phone's handshakes are only its own address's.
  std::vector<double> alone, beside;
  for (int i = 0; i < 3; ++i) {
    for (bool flood : {false, true}) {
      paused = !flood;
      std::this_thread::sleep_for(flood ? 700ms : 300ms);
      testing::CurlClient phone;
      Visit v = phone_visit(phone, "");
      EXPECT_TRUE(v.signed_in) << (flood ? "beside the flood" : "alone");
      EXPECT_TRUE(v.sold) << (flood ? "beside the flood" : "alone");
      if (v.signed_in) (flood ? beside : alone).push_back(v.sign_in_ms);
    }
  }
  stop = true;
  for (auto& t : pacers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - flood_began).count();

  // Every handshake finished by a time was begun by then, whenever the server got round to it:
  // at most the share's 100 at once and 100 a second, each address's own 4 at once past the
  // share and 4 a minute more, in the first 3 s and over the whole flood. A slow server finishes
  // fewer by then, never more; without the share the addresses would begin 960 a second. The
  // phone's handshakes spend the share too, so the flood's alone stay within it.
  auto allowed_in = [&](double s) { return 100 + 100 * s + from.size() * (4 + 4.0 / 60 * s); };
  std::size_t counted = 0;
  for (auto at : begun) counted += at < flood_began + 3s;
  RecordProperty(
      "connections tried and handshakes finished in the first 3 s (of at most " +
          std::to_string(static_cast<int>(allowed_in(3))) + "), in all over " +
          std::to_string(seconds) + " s (of at most " +
          std::to_string(static_cast<int>(allowed_in(seconds))) + "), sign-in alone, beside (ms)",
      std::to_string(tried) + ", " + std::to_string(counted) + ", " + std::to_string(begun.size()) +
          ", " + std::to_string(median(alone)) + ", " + std::to_string(median(beside)));
  EXPECT_LE(static_cast<double>(counted), allowed_in(3))
      << counted << " handshakes finished in the first 3 s";
  EXPECT_LE(static_cast<double>(begun.size()), allowed_in(seconds))
      << begun.size() << " handshakes finished in " << seconds << " s";
  // How fast the phone's sign-in comes beside the flood is not judged: on a busy machine the
  // flood's own client shares the server's cores, so that time says more about the machine than
  // about the server. What the server promises is the bound above, and the phone served beside it.
}

}  // namespace
}  // namespace vantolo
