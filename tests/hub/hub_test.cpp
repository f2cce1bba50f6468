// The main computer's servers in process: the one route table on the till port, the ports, the
// store across starts, discovery, the stop bound and the join QR code. The suite runs in a network
// namespace of its own, so the fixed ports are this test's alone.
#include "hub/hub.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "hub/discovery.hpp"
#include "hub/hosting.hpp"
#include "hub/tls.hpp"
#include "net/listener.hpp"
#include "net/raw_http.hpp"
#include "server/sync_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A data folder with a key file and the till's database, as the till leaves it.
struct DataFolder {
  // The result is dropped because the tests need only the files this leaves in the folder. `dir`
  // is a member, so it exists before this body runs.
  DataFolder() { (void)testing::make_test_db(dir.path()); }
  TempDir dir;
  const fs::path& path() const { return dir.path(); }
};

// Opens the hub's store in `data`, so the folder must already hold the till's key. Without `code`
// the start is that of a restart, which brings no new registration code.
hub::HubStart hub_start(const fs::path& data, std::optional<std::string> code = std::nullopt) {
  auto store = hub::open_hub_store(data);
  EXPECT_TRUE(store) << (store ? "" : store.error().message());
  net::Router phones;
  // The phone side is a fallback that echoes method and path, so a body starting with "screens"
  // proves that no route of the hub's own took the request.
  phones.fallback(
      [](net::Request req, net::Responder respond) {
        respond(net::Response::text(200, "screens " + req.method + " " + req.path));
      },
      hub::ROUTE_BODY_LIMIT);
  // `tls` is left unset here, and a start without it has no secure port. A test that wants one
  // sets `start.tls` before calling `start_hub`.
  return hub::HubStart{.store = std::move(*store),
                       .shop_id = "shop-1",
                       .shop_name = "Kings",
                       .code = std::move(code),
                       .device_id = "till-a",
                       .phone_routes = std::move(phones),
                       .till_front = {},
                       .data_dir = data};
}

TEST(StartHub, ServesOneTableWhoseSyncRoutesAloneCarryTheFormatAndTheLargeLimit) {
  DataFolder data;
  auto hosting = hub::start_hub(hub_start(data.path(), "ABCDEFGH"));
  ASSERT_TRUE(hosting) << hosting.error().message();
  const uint16_t port = (*hosting)->till_port();
  EXPECT_EQ(port, 8787);
  EXPECT_FALSE((*hosting)->https_port());

  struct Case {
    std::string method, path;
    std::size_t body;
    long status;
    // Whether the reply must carry the sync format header; it is counted, so a header sent twice
    // fails as well.
    bool stamped;
    std::string answer;  // a prefix of the body; empty: not checked
  };
  // 32 MiB is 33,554,432 bytes and 2 MiB is 2,097,152. One byte over gets 413, while a report of
  // exactly 2 MiB passes the size check and is refused with 401 for lack of sign-in.
  const std::size_t sync_limit = 32u * 1024 * 1024, other_limit = 2u * 1024 * 1024;
  const Case cases[] = {
      {"GET", "/health", 0, 200, true, "ok"},
      {"GET", "/sync/push", 0, 405, true, ""},
      {"POST", "/sync/push", sync_limit + 1, 413, true, ""},
      {"POST", "/sync/pull", 2, 401, true, ""},  // no token: refused from the head
      {"POST", "/orrinde/report", other_limit + 1, 413, false, ""},
      {"POST", "/orrinde/report", other_limit, 401, false, ""},
      {"GET", "/shop-certificate.crt", 0, 200, false, "screens GET /shop-certificate.crt"},
      {"PUT", "/", 0, 200, false, "screens PUT /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + std::to_string(c.body));
    // The body is a run of braces and never valid JSON, so each status expected here has to come
    // from the route, the size or the missing token.
    testing::SyncCall call(c.method, c.path, std::string(c.body, '{'));
    testing::SyncReply r = testing::sync_call(port, call);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 100);
    EXPECT_EQ(r.count("x-vantolo-sync-format"), c.stamped ? 1 : 0);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer);
    }
  }
}

TEST(StartHub, TakesTheFirstFreeTillPortOrNamesTheWholeRange) {
  DataFolder data;
  // The listeners keep their ports taken for as long as this vector lives, which is to the end of
  // the test.
  std::vector<net::Listener> held;
  // `bind_first_free_port` may settle on a later port when `p` is taken, so the port is compared
  // to be sure that `p` itself is the one held.
  auto hold = [&](uint16_t p) {
    auto l = net::bind_first_free_port(p);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->port(), p);
    held.push_back(std::move(*l));
  };
  hold(8787);
  {
    // This hub lives only inside the block. Its end frees 8788, which the loop below then has to
    // take for the test.
    auto hosting = hub::start_hub(hub_start(data.path()));
    ASSERT_TRUE(hosting) << hosting.error().message();
    EXPECT_EQ((*hosting)->till_port(), 8788);
  }
  // Nine ports from 8788 to 8796, with 8787 held above, make up the ten of the range.
  for (uint16_t p = 8788; p <= 8796; ++p) hold(p);
  auto refused = hub::start_hub(hub_start(data.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid");
  EXPECT_EQ(refused.error().message(),
            "ports 8787\u20138796 are all in use on this computer: close the other program using "
            "them");
  // Nothing of the failed start runs: discovery's port is free again.
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address stands for all local addresses, so the bind below fails if a responder
  // still holds the port on any of them.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8786);
  EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(udp);
}

// With the shop's certificates but every phone port taken, the main computer serves the tills
// alone and says why phones have no secure page.
TEST(StartHub, WithNoFreePhonePortServesTheTillsAndWarnsOfNoSecurePage) {
  DataFolder data;
  auto tls =
      hub::load_or_make_shop_certificates(data.path(), "Kings", {"10.0.0.7"}, std::time(nullptr));
  ASSERT_TRUE(tls) << tls.error().message();
  std::vector<net::Listener> held;
  // Takes the ten ports the hub may try for phones. One left free would give the hub a secure
  // port, and there would be no warning to check.
  for (uint16_t p = hub::PHONE_PORT; p < hub::PHONE_PORT + 10; ++p) {
    auto l = net::bind_first_free_port(p);
    ASSERT_TRUE(l && l->port() == p) << "port " << p << " is not free for the test";
    held.push_back(std::move(*l));
  }
  auto log = std::make_shared<testing::CaptureSink>();
  // The sink must be in place before the hub starts, since the warning is logged during the start.
  core::set_log_sinks({log});
  hub::HubStart start = hub_start(data.path());
  start.tls = *tls;
  auto hosting = hub::start_hub(std::move(start));
  // The sinks are cleared before the first assertion that could leave the test, so a failure does
  // not leave the capture in place for later tests.
  core::set_log_sinks({});
  ASSERT_TRUE(hosting) << hosting.error().message();
  EXPECT_FALSE((*hosting)->https_port());
  EXPECT_EQ(
      testing::sync_call((*hosting)->till_port(), testing::SyncCall("GET", "/health", "")).status,
      200);
  // Only the hub's own warnings are gathered. Comparing the whole list also fails on a second
  // warning or a repeated one.
  std::vector<std::string> warnings;
  for (const testing::LogLine& line : log->lines())
    if (line.level == spdlog::level::warn && line.target == hub::LOG_TARGET)
      warnings.push_back(line.text);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "main computer: no secure page for phones (ports 8443\u20138452 are all "
                          "in use on this computer: close the other program using them)"});
}

TEST(StartHub, KeepsItsStoreAcrossStartsAndAddsNoCodeOnARestart) {
  DataFolder data;
  // Opens the store afresh for each count, so it reads what was written to disk and not what a
  // running hub remembers.
  auto count_codes = [&] {
    auto store = hub::open_hub_store(data.path());
    EXPECT_TRUE(store);
    auto n = store->query_int("SELECT count(*) FROM hub_registration_codes");
    // A failed query or an empty result gives -1, which no real count can equal.
    return n && *n ? **n : -1;
  };
  // The hub is a temporary that ends with this statement, so it has stopped before the next line
  // opens the same store.
  ASSERT_TRUE(hub::start_hub(hub_start(data.path(), "ABCDEFGH")));
  EXPECT_EQ(count_codes(), 1);
  ASSERT_TRUE(hub::start_hub(hub_start(data.path())));  // the restart: no code, no row
  EXPECT_EQ(count_codes(), 1);

  // The store is encrypted under the till's key, and without the key file nothing opens and no
  // new key is made.
  EXPECT_NE(testing::read_file(data.path() / "hub.db").substr(0, 16),
            std::string("SQLite format 3\0", 16));
  fs::remove(data.path() / "db.key");
  auto keyless = hub::open_hub_store(data.path());
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message(),
            "encryption key error: the database exists but its key file is missing");
  // A new key could not open what the old one encrypted, so a failed open must leave the folder
  // without one.
  EXPECT_FALSE(fs::exists(data.path() / "db.key"));
}

// Sends one datagram to the responder on loopback and answers what came back within the wait.
std::optional<std::string> probe(const std::string& datagram) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The wait is 300,000 microseconds, or 0.3 s. Each probe that rightly gets no answer costs the
  // test that long.
  timeval wait{0, 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8786);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A timeout and a socket error both count as no answer.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(Discovery, AnswersAProbeForAnyShopOrThisShopExactlyAndNothingElse) {
  const std::string id = "0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // 8788 is the till port told in the answer, and 8786 is the port the responder listens on, the
  // one `probe` sends to. The quotes in the name check that the JSON is escaped.
  auto responder = hub::spawn_discovery_responder(id, "Kings \"Best\" Shop", 8788, 8786);
  ASSERT_TRUE(responder.thread);
  const std::string answer =
      R"({"shop_id":"0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","shop_name":"Kings \"Best\" Shop","port":8788})";
  struct Case {
    std::string datagram;
    bool answered;
  };
  // White space around the target is ignored and may be missing after the version, but the id must
  // match in case too. The bare probe is 16 bytes, so 240 spaces bring it to 256, the longest
  // accepted, and one more is refused.
  const Case cases[] = {
      {"VANTOLO-FIND 1 *", true},
      {"VANTOLO-FIND 1*", true},
      {"VANTOLO-FIND 1 " + id, true},
      {"VANTOLO-FIND 1 \t  " + id + " \t\r\n", true},
      {"VANTOLO-FIND 1\u3000" + id + "\u00a0", true},  // Unicode white space counts
      {"VANTOLO-FIND 1", false},
      {"VANTOLO-FIND 1 **", false},
      {"VANTOLO-FIND 1 0193A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", false},
      {"VANTOLO-FIND 1 another-shop", false},
      {"VANTOLO-FIND 2 *", false},
      {"vantolo-find 1 *", false},
      {"VANTOLO-FIND 1 *" + std::string(241, ' '), false},  // 257 bytes
      {"VANTOLO-FIND 1 *" + std::string(240, ' '), true},   // 256 bytes
      {"VANTOLO-FIND 1 * \xff", false},                     // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram.substr(0, 60));
    auto got = probe(c.datagram);
    if (c.answered) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, answer);
    } else {
      EXPECT_FALSE(got) << *got;
    }
  }
  // The flag comes first, because the join waits for a thread that ends only once told to. The
  // port is then free for the next test.
  responder.stop->store(true);
  responder.thread->join();
}

// The answer budget on a clock the test gives: a burst per source, then its steady rate, and a
// bound over all sources that no number of (forged) sources gets past.
TEST(Discovery, AnswersComeInABurstThenAtASteadyRatePerSourceAndInAll) {
  using Clock = hub::AnswerBudget::Clock;
  // A fixed time in place of the real clock, so the results do not depend on how fast the test
  // runs.
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* what;
    uint32_t sources;                // probes come from this many addresses in turn
    int probes;                      // in all
    std::chrono::milliseconds then;  // a later look, from one more probe of the first source
    int answered;                    // of `probes`
    bool later_answered;
  };
  // One source gets its burst of 16 out of 100. Three sources get 3 x 16 = 48, and the first is
  // then refused though the bound of 64 over all is not reached. With 40 sources the first 64
  // probes use it up: the first source had only two answers, for probes 0 and 40, yet is refused
  // until time has passed.
  const std::vector<Case> cases = {
      {"one source", 1, 100, std::chrono::milliseconds(0), 16, false},
      {"one source, a quarter second on", 1, 100, std::chrono::milliseconds(250), 16, true},
      {"three sources", 3, 48, std::chrono::milliseconds(0), 48, false},
      {"many sources", 40, 400, std::chrono::milliseconds(0), 64, false},
      {"forged sources past the table", 5000, 5000, std::chrono::milliseconds(0), 64, false},
      {"many sources, a second on", 40, 400, std::chrono::milliseconds(1000), 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hub::AnswerBudget budget(t0);
    int answered = 0;
    // Probe `i` comes from source `i` modulo the number of sources. All are at `t0`, so nothing is
    // earned back during the loop.
    for (int i = 0; i < c.probes; ++i)
      answered += budget.allow(0x0A000001 + static_cast<uint32_t>(i) % c.sources, t0) ? 1 : 0;
    EXPECT_EQ(answered, c.answered);
    // The table of sources stays within its limit even when 5,000 addresses each send one probe.
    EXPECT_LE(budget.sources(), hub::ANSWER_SOURCES);
    EXPECT_EQ(budget.allow(0x0A000001, t0 + c.then), c.later_answered);
  }
}

// Probes flood the real responder from one address, then from many: the answers that come back
// stay within the bursts plus the steady rates over the time the flood took.
TEST(Discovery, AFloodOfProbesGetsOnlyTheBudgetedAnswers) {
  const std::string id = "0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  auto responder = hub::spawn_discovery_responder(id, std::string(60, 'K'), 8788, 8786);
  ASSERT_TRUE(responder.thread);
  struct Flood {
    const char* what;
    int sources;
    int each;
    double burst, rate;  // the bound that holds
  };
  // Both floods send 2,000 probes (1 x 2000 and 40 x 50), so they differ in the number of sources
  // and in which bound holds them: that of one source, or that over all.
  const std::vector<Flood> floods = {
      {"one source", 1, 2000, hub::ANSWERS_PER_SOURCE_BURST, hub::ANSWERS_PER_SOURCE_EACH_SECOND},
      {"many sources", 40, 50, hub::ANSWERS_BURST, hub::ANSWERS_EACH_SECOND},
  };
  const std::string datagram = "VANTOLO-FIND 1 *";
  for (size_t f = 0; f < floods.size(); ++f) {
    const Flood& flood = floods[f];
    SCOPED_TRACE(flood.what);
    auto start = std::chrono::steady_clock::now();
    std::vector<int> fds;
    for (int s = 0; s < flood.sources; ++s) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(fd, 0);
      // Nothing is read until every probe is sent, so the answers wait in this buffer; with too
      // small a one some would be dropped and not counted.
      int big = 4 * 1024 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      // The flood's number goes into the second byte and the socket's into the last: 0x7F010002 is
      // the first source of the first flood, 0x7F020029 the last of the second. No source of the
      // second flood has spent its own budget in the first.
      from.sin_addr.s_addr = htonl(0x7F000000u | ((f + 1) << 16) | static_cast<uint32_t>(s + 2));
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      fds.push_back(fd);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8786);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < flood.each; ++i)
      for (int fd : fds)
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    // Whatever is answered has come once a look at every socket finds nothing more for a while.
    int answers = 0;
    for (int fd : fds) {
      timeval wait{0, 300'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buf[512];
      while (::recv(fd, buf, sizeof buf, 0) > 0) ++answers;
      ::close(fd);
    }
    // The time includes the quiet waits, at least 12 s for 40 sockets at 0.3 s each, because the
    // budget refills during them too.
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Without this a responder that answers nothing would pass the upper bound below.
    EXPECT_GT(answers, 0);
    EXPECT_LE(answers, flood.burst + flood.rate * seconds + 1)
        << "of " << flood.sources * flood.each << " probes in " << seconds << " s";
  }
  responder.stop->store(true);
  responder.thread->join();
}

TEST(StartHub, EndsWithinItsStopBoundWithIdleConnectionsAndATricklingRequest) {
  DataFolder data;
  auto hosting = hub::start_hub(hub_start(data.path()));
  ASSERT_TRUE(hosting) << hosting.error().message();
  const uint16_t port = (*hosting)->till_port();
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    testing::send_all(fd, "GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
    char buf[512];
    // An answer proves that the server has taken the connection up, not just left it in the listen
    // backlog.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // answered; the connection stays open
    idle.push_back(fd);
  }
  int trickle = testing::connect_loopback(port);
  // The head promises 1,000 bytes and one is sent. At one more every 100 ms the body needs about
  // 100 s, so it cannot complete before the stop is measured.
  testing::send_all(trickle,
                    "POST /sync/push HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                    "Content-Length: 1000\r\n\r\n{");
  std::atomic<bool> trickling{true};
  std::thread dribble([&] {
    while (trickling) {
      testing::send_all(trickle, " ");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  // Resets the owning pointer inside the result, which destroys the hub. The call returns only
  // when that is done, so its length is the time the stop took.
  hosting->reset();
  const auto took = std::chrono::steady_clock::now() - before;
  // The trickle ends only after the measurement, so it lasts through the whole stop. The join
  // comes before the close, as the thread still writes to that descriptor.
  trickling = false;
  dribble.join();
  EXPECT_LT(took, hub::STOP_BOUND + std::chrono::milliseconds(1500));
  // The test's ends are closed only now, so the hub had to stop while its clients still held their
  // connections open.
  for (int fd : idle) ::close(fd);
  ::close(trickle);
  EXPECT_LT(testing::connect_loopback(port), 0);  // nothing listens any more
}

// Runs a command line and answers its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A command that cannot be run gives an empty string, as does one that prints nothing. The exit
  // status is not reported, so callers must check the output.
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(JoinQr, DrawsTheJoinAddressSoAScannerReadsItBack) {
  TempDir dir;
  struct Case {
    std::string address, code, text;
  };
  const Case cases[] = {
      {"https://10.0.0.2:8443/", "ABCDEFGH", "https://10.0.0.2:8443/"},
      {"http://192.168.1.5:8787///", "", "http://192.168.1.5:8787/"},
      {"192.168.1.5:8787", "K7M2PQ9X", "http://192.168.1.5:8787/?join=K7M2PQ9X"},
      {"192.168.1.5:8787", "", "http://192.168.1.5:8787/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.code);
    EXPECT_EQ(hub::join_text(c.address, c.code), c.text);
    auto svg = hub::join_qr(c.address, c.code);
    ASSERT_TRUE(svg) << svg.error().message();
    EXPECT_TRUE(svg->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "))
        << svg->substr(0, 80);
    EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
    const fs::path file = dir.path() / "code.svg", png = dir.path() / "code.png";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the converter reads it.
    std::ofstream(file) << *svg;
    run("rsvg-convert -o " + png.string() + " " + file.string());
    // In a PNG the width and height are two big-endian 32-bit numbers at bytes 16 to 23, so the
    // first 24 bytes are enough.
    const std::string size = run("python3 -c \"import struct;d=open('" + png.string() +
                                 "','rb').read(24);print(*struct.unpack('>II',d[16:24]))\"");
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%d %d", &w, &h), 2) << size;
    EXPECT_GE(w, 220);
    EXPECT_EQ(w, h);
    // The scanner ends what it read with a newline, hence the one added to the expected text.
    EXPECT_EQ(run("zbarimg --quiet --raw " + png.string()), c.text + "\n");
  }
  // Even the largest QR code holds at most 7,089 digits, so 8,000 cannot fit and must give an
  // error, not a cut-off code.
  auto too_long = hub::join_qr(std::string(8000, '7'), "");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().starts_with("could not make the QR code: "))
      << too_long.error().message();
}

}  // namespace
}  // namespace vantolo
