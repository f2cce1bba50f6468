// The real program as the shop's main computer, with eight phones that signed in before behind one
// address, each visit on a connection of its own as a phone makes after its idle close; at that
// address a device does what anyone there could without those phones' own TLS sessions, and the
// phones still sign in and sell, as a new phone at another address does.
// The phones stay known across a restart of the main computer, with the device at their address
// at it from the moment the program is back.
// The suite runs in a network namespace of its own, so 127.0.0.0/8 is the test's alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "address_attacks.hpp"
#include "curl_call.hpp"
#include "h2_client.hpp"
#include "hub/hub.hpp"
#include "main_computer_shop.hpp"

namespace vantolo::known_phones_test {
namespace {

using testing::H2Client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::median;
using testing::ms_since;
using testing::PHONE_PORT;
namespace attacks = testing::attacks;
namespace h2 = testing::h2;

constexpr const char* SHARED = "127.0.3.1";  // the router the phones and the device are behind
constexpr int PHONES = 8;

class KnownPhones : public ::testing::Test, protected testing::MainComputerShop {
 protected:
  void SetUp() override {
    open_shop();
    for (auto& p : phones) p.keep_cookies();
    newcomer = add_person("Kofi", "2468");
  }

  // A new cashier with `pin`: their id.
  std::string add_person(const std::string& name, const std::string& pin) {
    auto added =
        main.call("add_person", {{"person", {{"name", name}, {"role", "cashier"}, {"pin", pin}}}});
    EXPECT_EQ(added.status, 200) << added.body;
    return added.value.is_string() ? added.value.get<std::string>() : added.value.value("id", "");
  }

  struct Visit {
    bool done = false;
    double sign_in_ms = 0;
    std::string failed;
  };
  // A session, its sign-in screen, the owner's PIN, a sale and the sign-out, each on a new
  // connection from `from`.
  Visit visit(testing::CurlClient& phone, const std::string& from, const std::string& user = {},
              const std::string& pin = "1234") {
    Visit v;
    auto post = [&](const std::string& path, const std::string& body, const std::string& token) {
      return phone_post(phone, from, path, body, token, testing::SIGN_IN_WAIT_MS, true);
    };
    const auto began = Clock::now();
    auto made = post("/app/session", "", "");
    const std::string token = testing::token_of(made);
    if (token.empty()) {
      v.failed = "session " + std::to_string(made.status) + made.error;
      return v;
    }
    // The sign-in screen asks how the shop is before the PIN is typed.
    auto screen = post("/app/call/app_status", "{}", token);
    if (screen.status != 200) {
      v.failed = "sign-in screen " + std::to_string(screen.status) + screen.error;
      return v;
    }
    nlohmann::json who{{"userId", user.empty() ? owner : user}, {"pin", pin}};
    auto signed_in = post("/app/call/sign_in", who.dump(), token);
    v.sign_in_ms = ms_since(began);
    if (signed_in.status != 200) {
      v.failed = "sign_in " + std::to_string(signed_in.status) + signed_in.error;
      return v;
    }
    auto sold = post("/app/call/complete_sale", testing::cash_sale_of(soda).dump(), token);
    if (sold.status != 200) {
      v.failed = "sale " + std::to_string(sold.status) + sold.error;
      return v;
    }
    post("/app/call/sign_out", "{}", token);
    v.done = true;
    return v;
  }

  struct Round {
    std::size_t done = 0, visits = 0, newcomers_done = 0;
    double sign_in_median = 0;
    std::vector<std::string> failed;
  };
  // `rounds` visits of every known phone, and one of a phone new at another address each round.
  Round rounds(int n) {
    Round r;
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      for (auto& p : phones) {
        Visit v = visit(p, SHARED);
        ++r.visits;
        if (v.done) {
          ++r.done;
          times.push_back(v.sign_in_ms);
        } else {
          r.failed.push_back(v.failed);
        }
      }
      testing::CurlClient stranger;
      // Another person's: a person's places are bounded, and the eight are the owner's.
      if (visit(stranger, "127.0.4." + std::to_string(i + 1), newcomer, "2468").done)
        ++r.newcomers_done;
    }
    r.sign_in_median = median(times);
    return r;
  }

  // What a device at the phones' address keeps doing, on threads of its own until stopped.
  struct Attack {
    const char* name;
    int threads;
    std::function<void(const std::atomic<bool>& stop, const std::string& idle)> run;
  };

  // Each phone signs in once (from then on the main computer knows it), then visits alone and
  // beside each attack in turn.
  void beside_each(std::initializer_list<Attack> attacks) {
    for (auto& p : phones) ASSERT_TRUE(visit(p, SHARED).done);
    Round alone = rounds(1);
    ASSERT_EQ(alone.done, alone.visits) << testing::listed(alone.failed);
    const std::string idle = session(SHARED, false);
    ASSERT_FALSE(idle.empty());
    for (const auto& attack : attacks) {
      std::atomic<bool> stop{false};
      std::vector<std::thread> device;
      for (int t = 0; t < attack.threads; ++t) device.emplace_back([&] { attack.run(stop, idle); });
      std::this_thread::sleep_for(1500ms);
      Round beside = rounds(3);
      stop = true;
      for (auto& t : device) t.join();
      RecordProperty(attack.name, std::to_string(beside.done) + " of " +
                                      std::to_string(beside.visits) + ", sign-in median " +
                                      std::to_string(beside.sign_in_median) + " ms (alone " +
                                      std::to_string(alone.sign_in_median) + " ms)");
      EXPECT_GE(beside.done * 100, beside.visits * 95)
          << attack.name << ": " << beside.done << " of " << beside.visits
          << testing::listed(beside.failed);
      EXPECT_EQ(beside.newcomers_done, 3u) << attack.name;
      // How fast they sign in beside it is recorded above, not asserted: the device's threads take
      // the same cores as the server, so a busy machine slows both sides alike. The known phones
      // bench measures the speed, rule on and off in the same run; what this test holds is that
      // nothing the device does at their address refuses or cuts the phones' visits.
      // The device's cuts and rate at that address are past before the next attack begins.
      std::this_thread::sleep_for(2s);
    }
  }

  // A wrong PIN for a cashier of the shop: her lock after wrong PINs is hers, and leaves the
  // owner's sign-ins on new phones to the test.
  std::string wrong_pin() {
    return nlohmann::json{{"userId", add_person("Esi", "5678")}, {"pin", "0000"}}.dump();
  }

  testing::CurlClient phones[PHONES];
  std::string newcomer;  // the person who signs in on a new phone each round
};

void churn(const std::atomic<bool>& stop, const std::string&) {
  attacks::churn(stop, PHONE_PORT, SHARED);
}

void cut_every_two_seconds(const std::atomic<bool>& stop, const std::string& idle) {
  attacks::cut_every_two_seconds(stop, PHONE_PORT, SHARED, idle);
}

void hold(const std::atomic<bool>& stop, const std::string&) {
  attacks::hold(stop, PHONE_PORT, SHARED);
}

TEST_F(KnownPhones, SignInAndSellWhateverTheirAddressDoes) {
  beside_each({
      {"TLS connections churned by 8 threads", 8, churn},
      {"an HTTP/2 connection cut for abuse every 2 s", 1, cut_every_two_seconds},
      {"32 connections held 2.5 s", 32, hold},
  });
}

// The device at their address keeps the phones' command queue as full as one address may.
TEST_F(KnownPhones, SignInAndSellWhileTheirAddressKeepsCallsWaiting) {
  const std::string device = session(SHARED, false);
  ASSERT_FALSE(device.empty());
  const std::string guess = wrong_pin();
  beside_each({
      {"32 wrong-PIN sign-ins in flight on one HTTP/2 connection", 1,
       [&](const std::atomic<bool>& stop, const std::string&) {
         attacks::keep_in_flight(stop, PHONE_PORT, SHARED,
                                 attacks::sign_in_block(device, guess.size()), guess, 32);
       }},
      {"32 app_status calls in flight on one HTTP/2 connection", 1,
       [&](const std::atomic<bool>& stop, const std::string& idle) {
         attacks::keep_in_flight(stop, PHONE_PORT, SHARED, h2::command_block("app_status", idle),
                                 "{}", 32);
       }},
      // Each sends a sign-in's body a byte every 200 ms, on a connection of its own.
      {"32 slow sign-in bodies", 32,
       [&](const std::atomic<bool>& stop, const std::string&) {
         attacks::slow_sign_in_body(stop, PHONE_PORT, SHARED, device, guess);
       }},
  });
}

// Sessions taken at their address, each making its first call at once, by 8 threads.
TEST_F(KnownPhones, SignInAndSellWhileTheirAddressTakesSessionsThatCall) {
  beside_each({
      {"sessions with a first call by 8 threads", 8,
       [&](const std::atomic<bool>& stop, const std::string&) {
         attacks::sessions_that_call(stop, PHONE_PORT, SHARED, ca);
       }},
  });
}

// A connection from the phones' address whose ClientHello has not been read yet may be a known
// phone's: at the address's connection cap the device there, connecting again and again, makes
// room among its own busy connections (bodies on their way), never by ending that one.
TEST_F(KnownPhones, ConnectionBeforeItsHelloOutlastsItsAddresssBusyOnesAtTheCap) {
  const std::string device = session(SHARED, false);
  ASSERT_FALSE(device.empty());
  const std::string guess = wrong_pin();
  std::vector<std::unique_ptr<H2Client>> busy;
  auto open_busy = [&] {
    auto c = std::make_unique<H2Client>(PHONE_PORT, "", true, SHARED);
    const bool sending = c->ok() &&
                         c->headers(1, attacks::sign_in_block(device, guess.size()), false) &&
                         c->data(1, guess.substr(0, 1), false);
    busy.push_back(std::move(c));
    return sending;
  };
  // All but one of the address's connections, each with a sign-in body on its way.
  for (std::size_t i = 0; i + 1 < hub::CONNECTIONS_PER_ADDRESS; ++i) ASSERT_TRUE(open_busy());
  // A phone's connection, its ClientHello still to come: the last place of the address's share.
  const int phone = testing::connect_loopback_from(PHONE_PORT, SHARED);
  ASSERT_GE(phone, 0);
  std::this_thread::sleep_for(300ms);
  // The device connects again past the cap.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(open_busy());
  pollfd p{phone, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 0) << "the phone's connection was closed before its hello";
  for (auto& c : busy) c->ping();
  std::size_t cut = 0;
  for (const auto until = Clock::now() + 5s; cut < 4 && Clock::now() < until;) {
    cut = 0;
    for (auto& c : busy) {
      while (!c->closed() && c->read_frame(5ms)) {
      }
      if (c->closed()) ++cut;
    }
  }
  EXPECT_GE(cut, 4u) << "the device's own connections made room";
  ::close(phone);
}

// Connections from each of `from` in turn, 4,000 a second (as a device a shop's Wi-Fi carries
// makes them), each sending `first` (maybe nothing) once it is open and then nothing more, held
// until 64 newer ones of its thread's are; by 4 threads until stopped. Each is opened without
// waiting for it, so that one a full backlog keeps waiting never holds up the others. How many
// were open is added to `opened`.
void silent_holds(const std::atomic<bool>& stop, const std::vector<std::string>& from,
                  const std::string& first, std::atomic<std::size_t>& opened) {
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      struct Held {
        int fd;
        bool open;
      };
      std::deque<Held> held;
      std::vector<pollfd> watched;
      const auto began = Clock::now();
      for (std::size_t k = t, n = 0; !stop; k += 4, ++n) {
        std::this_thread::sleep_until(began + n * 1ms);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        sockaddr_in local{}, to{};
        local.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, from[k % from.size()].c_str(), &local.sin_addr);
        to.sin_port = htons(PHONE_PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS)) {
          ::close(fd);
          continue;
        }
        held.push_back({fd, false});
        if (held.size() > 64) {
          ::close(held.front().fd);
          held.pop_front();
        }
        // Those now open are counted and say their first bytes.
        watched.clear();
        for (const auto& h : held)
          if (!h.open) watched.push_back(pollfd{h.fd, POLLOUT, 0});
        if (::poll(watched.data(), watched.size(), 0) <= 0) continue;
        std::size_t w = 0;
        for (auto& h : held) {
          if (h.open) continue;
          if ((watched[w++].revents & POLLOUT) == 0) continue;
          h.open = true;
          ++opened;
          if (!first.empty()) ::send(h.fd, first.data(), first.size(), MSG_NOSIGNAL);
        }
      }
      for (const auto& h : held) ::close(h.fd);
    });
  }
  for (auto& t : threads) t.join();
}

// A device with a /24 of addresses keeps the phone port's handshakes at their cap with
// connections that never say their hello (nothing at all, the first byte of one, part of one):
// each is judged at its hello, so they give way to one another and never to a phone's handshake,
// and the known phones behind their router, visiting all at once, sell on every visit, as a new
// phone does.
TEST_F(KnownPhones, SignInAndSellBesideSilentConnectionsFromABlockAtTheHandshakeCap) {
  for (auto& p : phones) ASSERT_TRUE(visit(p, SHARED).done);
  const auto block = testing::addresses(5, 254);
  struct Case {
    const char* name;
    std::string first;
  };
  for (const Case& c :
       {Case{"nothing", ""}, Case{"a first byte", "\x16"},
        Case{"part of a ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> opened{0};
    std::thread device([&] { silent_holds(stop, block, c.first, opened); });
    std::this_thread::sleep_for(1500ms);
    const auto began = Clock::now();
    const std::size_t before = opened;
    // Every known phone at once, three visits each, and a new phone's visit beside them.
    std::vector<Visit> seen(PHONES * 3);
    std::vector<std::thread> working;
    for (int p = 0; p < PHONES; ++p) {
      working.emplace_back([&, p] {
        for (int i = 0; i < 3; ++i)
          seen[static_cast<std::size_t>(p * 3 + i)] = visit(phones[p], SHARED);
      });
    }
    testing::CurlClient stranger;
    const bool newcomer_done = visit(stranger, "127.0.4.9", newcomer, "2468").done;
    for (auto& t : working) t.join();
    const double rate = static_cast<double>(opened - before) * 1000 / ms_since(began);
    stop = true;
    device.join();
    std::size_t done = 0;
    std::vector<std::string> failed;
    for (const auto& v : seen) {
      if (v.done) {
        ++done;
      } else {
        failed.push_back(v.failed);
      }
    }
    RecordProperty(std::string("beside ") + c.name,
                   std::to_string(done) + " of " + std::to_string(seen.size()) + " at " +
                       std::to_string(static_cast<int>(rate)) + " connections a second");
    EXPECT_EQ(done, seen.size()) << "at " << rate << " connections a second"
                                 << testing::listed(failed);
    EXPECT_TRUE(newcomer_done);
    // The phones' rate at their address is theirs again before the next case.
    std::this_thread::sleep_for(2s);
  }
}

// The main computer restarted: the phones that signed in before it are known from their first
// byte after it (their tickets still open and name places the records still hold), while a
// device at their address churns TLS connections by 8 threads from the moment it is back.
TEST_F(KnownPhones, StayKnownAcrossARestartBesideAFloodAtTheirAddress) {
  for (auto& p : phones) ASSERT_TRUE(visit(p, SHARED).done);
  main.stop();
  testing::Program again(home.path(), {VANTOLO_BINARY});
  ASSERT_TRUE(again.ready());
  // The phone port back, looked at from an address of its own.
  const auto began = Clock::now();
  while (!H2Client(PHONE_PORT, "", true, "127.0.9.1").ok() && Clock::now() - began < 60s)
    std::this_thread::sleep_for(50ms);
  std::atomic<bool> stop{false};
  std::vector<std::thread> device;
  for (int t = 0; t < 8; ++t) device.emplace_back([&] { churn(stop, ""); });
  std::this_thread::sleep_for(1500ms);
  Round beside = rounds(3);
  stop = true;
  for (auto& t : device) t.join();
  RecordProperty("after the restart", std::to_string(beside.done) + " of " +
                                          std::to_string(beside.visits) + ", sign-in median " +
                                          std::to_string(beside.sign_in_median) + " ms");
  EXPECT_GE(beside.done * 100, beside.visits * 95)
      << beside.done << " of " << beside.visits << testing::listed(beside.failed);
  EXPECT_EQ(beside.newcomers_done, 3u);
  if (!testing::SANITIZED) EXPECT_LE(beside.sign_in_median, 600.0);
}

}  // namespace
}  // namespace vantolo::known_phones_test
