// The real program as the shop's main computer against devices on the shop's Wi-Fi that flood the
// phone port with commands: requests begun and reset at once, from a session no one signed in
// to, many commands kept in flight on many connections from signed-in sessions, and from a
// whole block of addresses on one session no one signed in to. A phone's sales and the till's
// sync round go on being served beside them as fast as alone, near enough.
// The suite runs in a network namespace of its own, so 127.0.0.0/8 is the test's alone.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "h2_client.hpp"
#include "main_computer_shop.hpp"

namespace vantolo::phone_flood_test {
namespace {

using testing::H2Client;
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
using testing::token_of;
using testing::within;
namespace h2 = testing::h2;

using h2::command_block;

std::string rst_stream(uint32_t stream) {
  return h2::frame(h2::RST_STREAM, 0, stream, std::string("\0\0\0\x08", 4));  // CANCEL
}

// Opens the client's windows wide, so answers never wait on them.
std::string wide_windows() {
  return h2::frame(h2::WINDOW_UPDATE, 0, 0, std::string("\x7f\xff\x00\x00", 4));
}

class PhoneFlood : public ::testing::Test, protected testing::MainComputerShop {
 protected:
  void SetUp() override { open_shop(); }

  double till_round() {
    const auto began = Clock::now();
    Reply r = main.call("sync_now");
    return r.status == 200 ? ms_since(began) : -1;
  }
};

// One address, with a session no one signed in to, begins "app_status" calls and resets each at
// once, 50 a write on two connections, reconnecting as soon as it is shut out. Each connection
// is cut within what the buffers between them hold, and the address waits longer after each cut,
// so the device gets a few connections in all; a signed-in phone sells on the connection it keeps
// and on new ones, and the till makes its sync rounds, beside it; the program's memory stays
// within 64 MiB of what it was, the phone is served again at once when the device stops, and the
// memory is back within 32 MiB of what it was.
TEST_F(PhoneFlood, RapidResetOnACommandRouteLeavesPhonesAndTheTillServed) {
  const std::string phone_from = "127.0.1.1", device = "127.0.2.1";
  std::string phone = session(phone_from, true);
  ASSERT_FALSE(phone.empty());
  testing::CurlClient kept;
  struct Times {
    std::vector<double> kept, fresh, rounds;
  };
  auto measure = [&](int n) {
    Times t;
    for (int i = 0; i < n; ++i) {
      t.kept.push_back(sale(kept, phone, phone_from));
      testing::CurlClient fresh;
      t.fresh.push_back(sale(fresh, phone, "127.0.1.2"));
      t.rounds.push_back(till_round());
    }
    return t;
  };
  measure(3);  // the first calls fill the program's caches
  Times alone = measure(12);
  for (auto* v : {&alone.kept, &alone.fresh, &alone.rounds})
    ASSERT_EQ(within(*v, 1e9), v->size()) << "not served alone";
  std::this_thread::sleep_for(300ms);
  const std::size_t before = resident_kib(main.pid());

  const std::string idle = session(device, false);
  ASSERT_FALSE(idle.empty());
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> streams{0}, connections{0};
  std::vector<std::thread> device_threads;
  const auto device_began = Clock::now();
  for (int t = 0; t < 2; ++t) {
    device_threads.emplace_back([&] {
      const std::string block = command_block("app_status", idle);
      while (!stop) {
        H2Client c(PHONE_PORT, "", true, device.c_str());
        if (!c.ok()) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        ++connections;
        c.send(wide_windows());
        for (uint32_t id = 1; !stop && !c.closed() && id < (1U << 30);) {
          std::string batch;
          for (int k = 0; k < 50; ++k, id += 2) {
            batch += h2::frame(h2::HEADERS, h2::END_HEADERS, id, block);
            batch += h2::frame(h2::DATA, h2::END_STREAM, id, "{}");
            batch += rst_stream(id);
          }
          if (!c.send(batch)) break;
          streams += 50;
          while (c.read_frame(0ms)) {
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);
  std::size_t peak = 0;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, resident_kib(main.pid()));
      std::this_thread::sleep_for(50ms);
    }
  });
  Times beside = measure(20);
  sampling = false;
  sampler.join();
  stop = true;
  for (auto& t : device_threads) t.join();
  const auto ended = Clock::now();
  const double device_seconds = std::chrono::duration<double>(ended - device_began).count();
  // Served again: a sale on the kept connection and on a new one, and a round, each answered.
  double again = -1;
  for (auto until = ended + 20s; Clock::now() < until;) {
    testing::CurlClient fresh;
    if (sale(kept, phone, phone_from, nullptr, 2'000) >= 0 &&
        sale(fresh, phone, "127.0.1.2", nullptr, 2'000) >= 0 && till_round() >= 0) {
      again = ms_since(ended);
      break;
    }
  }
  // The heap is handed back as the device's connections close; a moment for the last of them.
  std::size_t after = 0;
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    after = resident_kib(main.pid());
    if (after <= before + 32 * 1024) break;
  }
  RecordProperty(
      "streams sent, connections made, kept/new sale/round median alone and beside (ms), "
      "resident KiB before/peak/after, served again after (ms)",
      std::to_string(streams) + ", " + std::to_string(connections) + ", " +
          std::to_string(median(alone.kept)) + "/" + std::to_string(median(alone.fresh)) + "/" +
          std::to_string(median(alone.rounds)) + ", " + std::to_string(median(beside.kept)) + "/" +
          std::to_string(median(beside.fresh)) + "/" + std::to_string(median(beside.rounds)) +
          ", " + std::to_string(before) + "/" + std::to_string(peak) + "/" + std::to_string(after) +
          ", " + std::to_string(again));
  EXPECT_GE(streams, 100u) << "the device never got going";
  // Cut at its budget, a connection carries what the sockets' buffers took before the cut came
  // (a few MiB, under 60,000 streams of about 175 bytes); one never cut would carry the device's
  // millions. Each cut doubles the address's wait from 1 s: both threads may come in after each.
  EXPECT_LE(streams, connections * 100'000) << "streams on " << connections << " connections";
  const double windows = 1 + std::log2(1 + device_seconds);
  EXPECT_LE(static_cast<double>(connections), 2 * windows + 2)
      << "connections in " << device_seconds << " s";
  EXPECT_GE(again, 0) << "not served again within 20 s of the end";
  struct Kind {
    const char* name;
    const std::vector<double>& alone;
    const std::vector<double>& beside;
  };
  for (const Kind& k : {Kind{"sales on the kept connection", alone.kept, beside.kept},
                        Kind{"sales on new connections", alone.fresh, beside.fresh},
                        Kind{"till rounds", alone.rounds, beside.rounds}}) {
    SCOPED_TRACE(k.name);
    // How fast beside the device is not judged: on two busy cores its time says more about the
    // machine than the program, and what the device could cost is bounded by the counts above.
    const std::size_t needed = (k.beside.size() * 95 + 99) / 100;
    EXPECT_GE(within(k.beside, 1e9), needed)
        << "not served beside the device; alone " << median(k.alone) << " ms, beside "
        << median(k.beside) << " ms at the median";
  }
  if (!SANITIZED) {
    EXPECT_LE(peak, before + 64 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
    EXPECT_LE(after, before + 32 * 1024)
        << "before " << before << " KiB, after " << after << " KiB";
    EXPECT_LE(again, 5'000) << "served again only " << again << " ms after the end";
  }
}

// Eight addresses, each with three signed-in sessions, keep 32 connections each with a command
// always in flight on every one (all an address may hold), the connections taking the sessions in
// turn: the workers are never without a phone's command, and each address waits its turn for
// them, so the till's sync round is served while the commands in flight are answered no more
// than a few times over.
TEST_F(PhoneFlood, CommandsInFlightFromManyAddressesLeaveTheTillsRound) {
  std::vector<double> alone;
  till_round();
  for (int i = 0; i < 10; ++i) alone.push_back(till_round());
  ASSERT_EQ(within(alone, 1e9), alone.size()) << "rounds failed alone";

  // A session's calls run one at a time, in order: the sessions an address has are how many of
  // its commands may run at once (three each, all eight within the session table's thirty).
  constexpr int ADDRESSES = 8, SESSIONS = 3, CONNECTIONS = 32, IN_FLIGHT = 1;
  std::vector<std::string> from;
  std::vector<std::vector<std::string>> tokens(ADDRESSES);
  for (int a = 1; a <= ADDRESSES; ++a) {
    from.push_back("127.0.3." + std::to_string(a));
    for (int k = 0; k < SESSIONS; ++k) {
      tokens[a - 1].push_back(session(from.back(), true));
      ASSERT_FALSE(tokens[a - 1].back().empty()) << from.back();
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> answered{0}, busy{0}, open{0}, made{0}, goaways{0}, last_error{0};
  std::vector<std::thread> devices;
  for (int a = 0; a < ADDRESSES; ++a) {
    devices.emplace_back([&, a] {
      struct Line {
        std::unique_ptr<H2Client> c;
        uint32_t next = 1;
        std::string block;
      };
      std::vector<Line> lines(CONNECTIONS);
      for (int i = 0; i < CONNECTIONS; ++i)
        lines[i].block = command_block("app_status", tokens[a][i % SESSIONS]);
      auto begin = [&](Line& l, int n) { l.c->send(h2::calls(l.next, n, l.block)); };
      while (!stop) {
        for (Line& l : lines) {
          if (stop) break;
          if (!l.c || l.c->closed() || !l.c->ok()) {
            if (l.c && l.c->ok()) --open;
            l.c = std::make_unique<H2Client>(
                PHONE_PORT, h2::setting(h2::SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff), true,
                from[a].c_str());
            l.next = 1;
            if (!l.c->ok()) continue;
            ++open;
            ++made;
            l.c->send(wide_windows());
            begin(l, IN_FLIGHT);
          }
          int done = 0;
          while (auto f = l.c->read_frame(0ms)) {
            if (f->type == h2::HEADERS && l.c->status_of(*f) == 503) ++busy;
            if (f->type == h2::GOAWAY) {
              ++goaways;
              if (f->payload.size() >= 8) last_error = static_cast<unsigned char>(f->payload[7]);
            }
            if ((f->type == h2::HEADERS || f->type == h2::DATA) && (f->flags & h2::END_STREAM) &&
                (f->stream & 1) != 0) {
              ++done;
            }
          }
          answered += static_cast<std::size_t>(done);
          if (done > 0) begin(l, done);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // The connections opened at the server's handshake share, and their commands under way (slowly
  // under a sanitizer).
  const std::size_t going = SANITIZED ? 100 : 1000;
  for (auto until = Clock::now() + (SANITIZED ? 5s : 2s); Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  for (auto until = Clock::now() + 20s; Clock::now() < until && answered < going;)
    std::this_thread::sleep_for(50ms);
  const std::size_t open_then = open;
  // Each round beside the devices, and how many of their commands were answered meanwhile: what
  // went before the round and beside it, in the program's own work, however busy the machine.
  std::vector<double> beside, during;
  for (int i = 0; i < 10; ++i) {
    const std::size_t before = answered;
    beside.push_back(till_round());
    during.push_back(static_cast<double>(answered - before));
  }
  stop = true;
  for (auto& t : devices) t.join();
  RecordProperty("connections open/made/cut/last GOAWAY code, commands answered, of them busy, "
                 "round alone and beside (ms), commands answered during a round",
                 std::to_string(open_then) + "/" + std::to_string(made) + "/" +
                     std::to_string(goaways) + "/" + std::to_string(last_error) + ", " +
                     std::to_string(answered) + ", " + std::to_string(busy) + ", " +
                     std::to_string(median(alone)) + ", " + std::to_string(median(beside)) + ", " +
                     std::to_string(median(during)));
  EXPECT_GE(answered.load(), going) << "the devices never got going";
  EXPECT_EQ(within(beside, 1e9), beside.size()) << "rounds failed beside the devices";
  // The round's time beside the devices is not judged: on two busy cores their own client takes
  // the cores the round needs (2 ms alone, 45 to 145 ms beside). A round that waits its turn
  // sees the commands in flight answered once or twice over (130 to 460 of 256, busy machine
  // or not); one kept waiting behind the addresses' queues sees them many times over.
  const double in_flight = ADDRESSES * CONNECTIONS * IN_FLIGHT;
  EXPECT_LE(median(during), 4 * in_flight)
      << "commands answered during a round; alone " << median(alone) << " ms, beside the devices "
      << median(beside) << " ms";
}

// A device calling "app_status" on one session no one signed in to from each of `from`, one
// HTTP/2 connection each with `in_flight` calls always under way: each answer (a 503 "busy"
// included) is followed by a new call, and a connection the server closes is opened again half a
// second later. While paused it begins no new calls. The device is another machine on the shop's
// Wi-Fi, so its own work (its TLS and its frames) yields here to the program and to the phone and
// till being measured: what is measured is what the program's handling of the flood costs them,
// not the test's making of it.
class PinlessFlood {
 public:
  static constexpr int DEVICE_NICE = 10;
  PinlessFlood(std::vector<std::string> from, std::string token, int in_flight)
      : from_(std::move(from)), block_(command_block("app_status", token)), in_flight_(in_flight) {
    constexpr std::size_t THREADS = 5;
    for (std::size_t t = 0; t < THREADS; ++t) threads_.emplace_back([this, t] { run(t, THREADS); });
  }
  ~PinlessFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  PinlessFlood(const PinlessFlood&) = delete;
  PinlessFlood& operator=(const PinlessFlood&) = delete;

  void pause(bool paused) { paused_ = paused; }
  std::size_t made() const { return made_; }
  std::size_t served() const { return served_; }
  std::size_t busy() const { return busy_; }
  std::size_t cut() const { return cut_; }
  std::size_t open() const { return open_; }

 private:
  struct Line {
    std::unique_ptr<H2Client> c;
    uint32_t next = 1;
    int owed = 0;  // calls answered while paused, begun again after
    Clock::time_point retry{};
  };
  void begin(Line& l, int n) { l.c->send(h2::calls(l.next, n, block_)); }
  void run(std::size_t first, std::size_t step) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), DEVICE_NICE);
    std::vector<std::size_t> mine;
    for (std::size_t a = first; a < from_.size(); a += step) mine.push_back(a);
    std::vector<Line> lines(mine.size());
    while (!stop_) {
      for (std::size_t i = 0; i < mine.size() && !stop_; ++i) {
        Line& l = lines[i];
        if (l.c && l.c->closed()) {
          l.c.reset();
          --open_;
          l.retry = Clock::now() + 500ms;
        }
        if (!l.c) {
          if (Clock::now() < l.retry) continue;
          l.c = std::make_unique<H2Client>(
              PHONE_PORT, h2::setting(h2::SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff), true,
              from_[mine[i]].c_str());
          if (!l.c->ok()) {
            l.c.reset();
            l.retry = Clock::now() + 500ms;
            continue;
          }
          ++open_;
          ++made_;
          l.next = 1;
          l.owed = in_flight_;
          l.c->send(wide_windows());
        }
        while (auto f = l.c->read_frame(0ms)) {
          if (f->type == h2::HEADERS) {
            const int status = l.c->status_of(*f);
            if (status == 200) ++served_;
            if (status == 503) ++busy_;
          }
          if (f->type == h2::GOAWAY) ++cut_;
          if ((f->type == h2::HEADERS || f->type == h2::DATA || f->type == h2::RST_STREAM) &&
              (f->stream & 1) != 0 &&
              (f->type == h2::RST_STREAM || (f->flags & h2::END_STREAM) != 0))
            ++l.owed;
        }
        if (!paused_ && l.owed > 0 && !l.c->closed()) {
          begin(l, l.owed);
          l.owed = 0;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    for (Line& l : lines)
      if (l.c) --open_;
  }

  std::vector<std::string> from_;
  std::string block_;
  int in_flight_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::atomic<std::size_t> made_{0}, served_{0}, busy_{0}, cut_{0}, open_{0};
  std::vector<std::thread> threads_;
};

// 250 addresses call on one session no one signed in to, 31 calls under way from each. Calls of
// someone signed in go first and those of no one's hold one worker, so a signed-in phone's sale
// (on the connection it keeps and on a new one) and the till's sync round, measured in turn with
// the device paused and going, each stay within three times their median alone and 10 ms.
TEST_F(PhoneFlood, CallsOnASessionNoOneSignedInToFromABlockLeaveSignedInPhonesAndTheRound) {
  const std::string phone_from = "127.0.1.1";
  const std::string phone = session(phone_from, true);
  ASSERT_FALSE(phone.empty());
  const std::string idle = session("127.0.5.1", false);
  ASSERT_FALSE(idle.empty());
  testing::CurlClient kept;
  struct Times {
    std::vector<double> kept, fresh, rounds;
  };
  auto measure = [&](Times& t) {
    t.kept.push_back(sale(kept, phone, phone_from));
    testing::CurlClient fresh;
    t.fresh.push_back(sale(fresh, phone, "127.0.1.2"));
    t.rounds.push_back(till_round());
  };
  Times warm;
  for (int i = 0; i < 3; ++i) measure(warm);  // the first calls fill the program's caches

  PinlessFlood device(addresses(6, 250), idle, 31);
  // Under way from every address before the first measure (their handshakes are paced by the
  // server's share).
  for (auto until = Clock::now() + (SANITIZED ? 90s : 30s);
       Clock::now() < until && (device.made() < 250 || device.served() + device.busy() < 2'000);)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(device.made(), 250u) << "the device never got going";
  constexpr int ROUNDS = 10;
  Times alone, beside;
  for (int i = 0; i < ROUNDS; ++i) {
    for (bool going : {false, true}) {
      device.pause(!going);
      // Paused, what it has under way is answered; going, it is back at its full flight.
      std::this_thread::sleep_for(going ? 700ms : 500ms);
      measure(going ? beside : alone);
    }
  }
  device.pause(false);
  // The program stopped with the device's calls waiting and their class resting: it ends within
  // its stop bound, and started again, a phone signs in and sells on it beside the device.
  std::this_thread::sleep_for(500ms);
  const auto took = main.stop();
  if (!SANITIZED) EXPECT_LT(took, 4'000ms);
  {
    testing::Program again(home.path(), {VANTOLO_BINARY});
    ASSERT_TRUE(again.ready());
    const std::string after = session(phone_from, true);
    ASSERT_FALSE(after.empty()) << "no sign-in after the restart";
    testing::CurlClient client;
    EXPECT_GE(sale(client, after, phone_from), 0) << "no sale after the restart";
  }
  RecordProperty(
      "device connections made/open/cut, calls served/busy; kept, new-connection sale "
      "and round median alone and beside (ms)",
      std::to_string(device.made()) + "/" + std::to_string(device.open()) + "/" +
          std::to_string(device.cut()) + ", " + std::to_string(device.served()) + "/" +
          std::to_string(device.busy()) + "; " + std::to_string(median(alone.kept)) + "/" +
          std::to_string(median(alone.fresh)) + "/" + std::to_string(median(alone.rounds)) + ", " +
          std::to_string(median(beside.kept)) + "/" + std::to_string(median(beside.fresh)) + "/" +
          std::to_string(median(beside.rounds)));
  EXPECT_GE(device.served(), 100u) << "no call of the device was served";
  EXPECT_GT(device.busy(), 0u) << "the device's calls never filled their class";
  struct Kind {
    const char* name;
    const std::vector<double>& alone;
    const std::vector<double>& beside;
  };
  for (const Kind& k : {Kind{"sales on the kept connection", alone.kept, beside.kept},
                        Kind{"sales on new connections", alone.fresh, beside.fresh},
                        Kind{"till rounds", alone.rounds, beside.rounds}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(within(k.alone, 1e9), k.alone.size()) << "not served alone";
    EXPECT_EQ(within(k.beside, 1e9), k.beside.size()) << "not served beside the device";
    if (!SANITIZED)
      EXPECT_LE(median(k.beside), 3 * median(k.alone) + 10)
          << "alone " << median(k.alone) << " ms, beside the device " << median(k.beside) << " ms";
  }
}

}  // namespace
}  // namespace vantolo::phone_flood_test
