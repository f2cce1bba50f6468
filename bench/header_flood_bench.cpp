// A till's round on the till port while 32 connections on the phone port from 36 addresses, served
// by the same two I/O threads and under the main computer's per-address bounds, send HTTP/2 header
// blocks that refer to one 4 KB table entry: the round's time under that flood against the same
// round alone, alternating in one process; min and median of each, and their ratio. The server
// cuts each flooding connection at its budget. The floods: one whose cut connections come back
// after a second (about 1.7 MB/s in all); one whose cut connections come back at once; one that
// pads its blocks out with frames of a type the server does not know, so that it keeps under
// the decoded header bytes' ratio to all it sends (about 5.5 MB/s); and for comparison one that
// only makes TLS handshakes, at once. A round is 20 pushes of 32 KiB, each on a connection of its
// own. Also the program's resident size before the floods, at its highest after a flooded round,
// after they have ended, and once the free heap is given back.
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exec/heap.hpp"
#include "exec/runtime.hpp"
#include "hub/h2_client.hpp"
#include "hub/hub.hpp"
#include "hub/tls.hpp"
#include "net/http_server.hpp"
#include "net/raw_http.hpp"

using namespace vantolo;
namespace vt = vantolo::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROUNDS = 20;
constexpr int PUSHES = 20;
constexpr int FLOODERS = 32;
// Each flooding connection comes from the next of these loopback addresses in turn.
constexpr int FLOOD_ADDRESSES = 36;

// The flooders run on cores of their own, so that the round's time shows the server's work and
// not the flooding clients' (their TLS handshakes above all).
const std::vector<int> SERVER_CORES{2, 3, 4};
const std::vector<int> FLOOD_CORES{5, 6, 7};

void pin_to(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Which flood is on (0, 1, 2, …): each floods from addresses of its own (127.0.1+flood.x), so that
// what the server remembers of one flood's addresses never shows in another's figures.
std::atomic<int> flood_index{0};

// The next flooding connection's address, one of the flood's FLOOD_ADDRESSES in turn.
std::string next_address() {
  static std::atomic<unsigned> n{0};
  return fmt::format("127.0.{}.{}", 1 + flood_index.load(), 1 + n++ % FLOOD_ADDRESSES);
}

// VmRSS of this process, in MB.
double resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double round_ms(uint16_t till_port, const std::string& push) {
  auto began = Clock::now();
  for (int i = 0; i < PUSHES; ++i) {
    int fd = vt::connect_loopback(till_port);
    if (fd >= 0) vt::send_all(fd, push);
    auto a = fd >= 0 ? vt::read_answer(fd) : vt::HttpAnswer{};
    if (fd >= 0) ::close(fd);
    if (a.status != 200) {
      std::fprintf(stderr, "a push was answered %d\n", a.status);
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// How a flood behaves, as its flooders read it while it is on.
struct FloodKind {
  std::atomic<int> pause_ms{0};             // before a cut connection is opened again
  std::atomic<bool> blocks{true};           // false: handshakes alone
  std::atomic<double> bytes_per_second{0};  // the whole flood's pace
  std::atomic<std::size_t> padding{0};      // bytes of unknown frames beside each header block
};

// One flooding connection after another until `stop`: one block that puts the entry in the
// table, then blocks of three references to it, each with its padding, paced to its share of the
// flood.
void flood(uint16_t phone_port, const std::atomic<bool>& on, const std::atomic<bool>& stop,
           const FloodKind& kind, std::atomic<std::size_t>& sent, std::atomic<std::size_t>& cut,
           std::atomic<std::size_t>& refused) {
  pin_to(FLOOD_CORES);
  const std::string pad(3900, 'v');
  while (!stop) {
    if (!on) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    vt::H2Client c(phone_port, "", false, next_address().c_str());
    if (!c.ok()) {
      ++refused;  // and tried again at once
      continue;
    }
    if (!kind.blocks) {
      // Handshakes alone: the connection is dropped as soon as it is made.
      ++cut;
      continue;
    }
    auto began = Clock::now();
    const double share = kind.bytes_per_second / FLOODERS;
    const std::size_t padding = kind.padding;
    // A frame of type 0x21, which no HTTP/2 extension the server takes uses.
    const std::string unknown =
        padding == 0 ? std::string() : vt::h2::frame(0x21, 0, 0, std::string(padding, 'u'));
    uint32_t stream = 1;
    std::string first =
        vt::h2::request_block("GET", "/") + vt::h2::literal("x-pad", pad, true) + "\xbe\xbe";
    c.headers(stream, first, true);
    const std::string block = vt::h2::request_block("GET", "/") + "\xbe\xbe\xbe";
    while (on && !stop && !c.closed()) {
      for (int i = 0; i < 20 && !c.closed(); ++i) {
        stream += 2;
        c.headers(stream, block, true);
        if (!unknown.empty()) c.send(unknown);
      }
      while (c.read_frame(std::chrono::milliseconds(0))) {
      }
      // Paced: this connection's bytes so far at its share of the rate.
      auto due = began + std::chrono::duration<double>(static_cast<double>(c.bytes_sent()) / share);
      std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
    }
    sent += c.bytes_sent();
    if (!c.closed()) continue;
    ++cut;
    // A cut connection is opened again after the pause (none: at once).
    auto again = Clock::now() + std::chrono::milliseconds(kind.pause_ms.load());
    while (on && !stop && Clock::now() < again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

struct Figures {
  double min = 0, median = 0;
};
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

}  // namespace

int main() {
  pin_to(SERVER_CORES);  // the I/O threads and the till's client, made from here, inherit it
  char dir_template[] = "/tmp/vantolo-flood-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  auto tls = hub::load_or_make_shop_certificates(dir, "Kings", {}, std::time(nullptr));
  if (!tls) {
    std::fprintf(stderr, "no certificates: %s\n", tls.error().message().c_str());
    return 1;
  }
  // Two I/O threads serve both ports, as on the main computer.
  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 0, .io_threads = 2});
  net::HttpServer till(
      net::Router{}.add("POST", "/sync/push",
                        [](net::Request req, net::Responder done) {
                          done(net::Response::text(200, std::to_string(req.body.size())));
                        }),
      net::ServerOptions{}, runtime);
  net::ServerOptions phone_options;
  phone_options.tls = tls->config;
  phone_options.max_connections_per_address = hub::CONNECTIONS_PER_ADDRESS;
  phone_options.body_budget_per_address = hub::BODY_BYTES_PER_ADDRESS;
  net::HttpServer phones(net::Router{}.fallback([](net::Request, net::Responder done) {
    done(net::Response::text(200, "page"));
  }),
                         phone_options, runtime);
  auto till_port = till.start();
  auto phone_port = phones.start();
  if (!till_port || !phone_port) {
    std::fprintf(stderr, "could not listen\n");
    return 1;
  }
  const std::string push =
      vt::request("POST", "/sync/push", "127.0.0.1", {}, std::string(32 * 1024, 'p'));

  std::atomic<bool> on{false}, stop{false};
  FloodKind kind;
  std::atomic<std::size_t> sent{0}, cut{0}, refused{0};
  std::vector<std::thread> flooders;
  for (int i = 0; i < FLOODERS; ++i) {
    flooders.emplace_back(flood, *phone_port, std::cref(on), std::cref(stop), std::cref(kind),
                          std::ref(sent), std::ref(cut), std::ref(refused));
  }
  // Each round: alone, then under each flood in turn, the round alone before each.
  struct Mode {
    const char* name;
    int pause_ms;
    bool blocks;
    double bytes_per_second;
    std::size_t padding;
    std::vector<double> ms;
    std::size_t sent = 0, cut = 0, refused = 0;
    double seconds = 0;
  };
  std::vector<double> alone;
  // A block of three references makes the server decode about 11.9 KB: 256 bytes of padding
  // beside it keep that under 64 times what is sent. The last flood tells the handshakes' share
  // apart: connections that only make their handshake and go, at once.
  Mode modes[] = {
      {"of header blocks, cut connections opened again after 1 s", 1000, true, 1.7e6, 0, {}},
      {"of header blocks, cut connections opened again at once", 0, true, 1.7e6, 0, {}},
      {"of header blocks padded out with frames of an unknown type, cut connections opened "
       "again at once",
       0,
       true,
       5.5e6,
       256,
       {}},
      {"of handshakes alone, at once", 0, false, 1.7e6, 0, {}}};
  round_ms(*till_port, push);  // warm
  const double resident_before = resident_mb();
  double resident_highest = resident_before;
  for (int r = 0; r < ROUNDS; ++r) {
    for (Mode& m : modes) {
      alone.push_back(round_ms(*till_port, push));
      kind.pause_ms = m.pause_ms;
      kind.blocks = m.blocks;
      kind.bytes_per_second = m.bytes_per_second;
      kind.padding = m.padding;
      flood_index = static_cast<int>(&m - modes);
      sent = 0;
      cut = 0;
      refused = 0;
      on = true;
      auto began = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood under way
      m.ms.push_back(round_ms(*till_port, push));
      resident_highest = std::max(resident_highest, resident_mb());
      on = false;
      m.seconds += std::chrono::duration<double>(Clock::now() - began).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      m.sent += sent;
      m.cut += cut;
      m.refused += refused;
    }
  }
  stop = true;
  for (auto& t : flooders) t.join();
  // The flood's connections are all gone once its clients are: what the server kept stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double resident_after = resident_mb();
  // What of that is only free heap that the allocator keeps (the clients' threads had arenas of
  // their own) and what is still held.
  exec::give_back_heap();
  const double resident_trimmed = resident_mb();
  till.stop();
  phones.stop();
  runtime.shutdown();
  std::filesystem::remove_all(dir);

  Figures a = figures(alone);
  std::printf("%d rounds of %d pushes of 32 KiB, alternating alone and under each flood of %d "
              "connections from %d addresses\n",
              ROUNDS, PUSHES, FLOODERS, FLOOD_ADDRESSES);
  std::printf("round alone: min %.1f ms, median %.1f ms\n", a.min, a.median);
  for (const Mode& m : modes) {
    Figures f = figures(m.ms);
    std::printf("flood %s: %.2f MB/s sent, %zu connections cut, %zu refused; "
                "round min %.1f ms, median %.1f ms; flood/alone min %.2fx, median %.2fx\n",
                m.name, static_cast<double>(m.sent) / 1e6 / m.seconds, m.cut, m.refused, f.min,
                f.median, f.min / a.min, f.median / a.median);
  }
  std::printf("resident size: before the flood %.1f MB, highest after a flooded round %.1f MB, "
              "after the flood %.1f MB, after the free heap is given back %.1f MB\n",
              resident_before, resident_highest, resident_after, resident_trimmed);
  return 0;
}
