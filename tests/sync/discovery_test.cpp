// Finding the main computer: the adapter filter, the order of LAN addresses, reading answers
// from a responder stand-in on loopback, and a round that follows a moved main computer only
// to a service that knows this till.
#include "sync/discovery.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "sync_fixture.hpp"

namespace vantolo::sync::test {
namespace {

using namespace std::chrono_literals;

// Checks how a till finds its main computer on the local network and what a sync round does with
// the answer. The first tests give adapter names and addresses straight to the filter and the
// ordering, as host-order numbers made by ip. The later ones start a Responder, a UDP socket
// served by its own thread, and point the search at its port. The last group links a till to a
// service, makes that service unreachable and runs a round whose search goes through a Responder,
// so the round has to fail once before it looks.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

TEST(Discovery, TheAdapterFilterKeepsOnlyPrivateAddressesOfRealAdapters) {
  struct Case {
    const char* name;
    const char* address;
    bool kept;
  };
  const Case cases[] = {
      {"eth0", "192.168.1.20", true},
      {"wlp2s0", "10.0.0.5", true},
      {"enp3s0", "172.16.0.1", true},
      {"enp3s0", "172.31.255.1", true},
      {"enp3s0", "172.32.0.1", false},
      {"eth0", "172.15.0.1", false},
      {"eth0", "100.64.0.1", false},
      {"eth0", "169.254.1.1", false},
      {"eth0", "8.8.8.8", false},
      {"lo", "127.0.0.1", false},
      {"vEthernet (WSL)", "172.20.0.1", false},
      {"VirtualBox Host-Only Network", "192.168.56.1", false},
      {"VMware Network Adapter VMnet1", "192.168.10.1", false},
      {"Hyper-V Virtual Ethernet", "10.1.0.1", false},
      {"Loopback Pseudo-Interface", "10.1.0.2", false},
      {"OpenVPN TAP", "10.1.0.3", false},
      {"Tailscale", "10.1.0.4", false},
      {"ZeroTier One", "10.1.0.5", false},
      {"Hamachi", "10.1.0.6", false},
      {"docker0", "172.17.0.1", false},
      {"br-1a2b3c", "172.18.0.1", false},
      {"veth12ab", "10.2.0.1", false},
      {"virbr0", "192.168.122.1", false},
      {"vboxnet0", "192.168.56.1", false},
      {"vmnet8", "192.168.100.1", false},
      {"tun0", "10.8.0.1", false},
      {"tap0", "10.8.0.2", false},
      {"wg0", "10.8.0.3", false},
      {"ztabcdef", "10.8.0.4", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_lan_address(c.name, ip(c.address), 0xffffff00u), c.kept)
        << c.name << " " << c.address;
}

TEST(Discovery, LanAddressesPutThe192GroupFirstEachAscendingWithoutRepeats) {
  EXPECT_EQ(order_lan_addresses({ip("10.0.0.5"), ip("192.168.1.20"), ip("10.0.0.1"),
                                 ip("192.168.1.20"), ip("192.168.0.9")}),
            (std::vector<std::string>{"192.168.0.9", "192.168.1.20", "10.0.0.1", "10.0.0.5"}));
  EXPECT_EQ(order_lan_addresses({ip("192.168.1.20"), ip("10.0.0.5")}),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
}

// Answers every probe on 127.0.0.1 with the given datagrams, in order.
class Responder {
 public:
  // With port 0 the system picks a free port, and getsockname reads it back into port_, so several
  // responders can run without agreeing on numbers.
  explicit Responder(std::vector<std::string> answers, uint16_t port = 0,
                     uint32_t address = INADDR_LOOPBACK)
      : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Receiving gives up after 50 ms, so the loop gets to read stop_ even when no probe comes.
    // Without it the destructor's join could wait forever.
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started in the constructor's body because the thread uses mu_ and probes_, which are
    // declared after thread_; by now every member exists.
    thread_ = std::thread([this] {
      char buf[256];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        {
          // The probe is recorded before its answers go out, so a test that has received an answer
          // will find the probe in probes(). The lock is released before sending.
          std::lock_guard lk(mu_);
          probes_.emplace_back(buf, static_cast<size_t>(n));
        }
        for (const auto& a : answers_)
          ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  }
  ~Responder() {
    // The order matters: the thread uses fd_ until it is joined, so the socket is closed last.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> probes() {
    // Returns a copy made under the lock, since the thread may be adding to the list meanwhile.
    std::lock_guard lk(mu_);
    return probes_;
  }
  DiscoveryOptions options(std::vector<std::string> lan = {}) const {
    DiscoveryOptions o;
    o.port = port_;
    o.destinations = std::vector<std::string>{"127.0.0.1"};
    // Long enough that a loaded machine's responder thread still answers inside it.
    o.window = 1000ms;
    // The lambda holds its own copy of lan, so the options stay usable after this call returns.
    o.lan_addresses = [lan] { return lan; };
    return o;
  }

 private:
  std::vector<std::string> answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> probes_;
};

TEST(Discovery, ReadsEachAnswerStrictlyAndListsEachShopOnceInArrivalOrder) {
  // Two of the eight answers count: the first, whose extra key is ignored, and the array form for
  // s5. The others lack a port, give 65536 (one above the highest port), have text after the
  // object, repeat a key or are not JSON. The last one names s1 again, and the first answer for a
  // shop wins, so port 8787 stays.
  Responder responder({R"({"shop_id":"s1","shop_name":"One","port":8787,"extra":[1]})",
                       R"({"shop_id":"s2","shop_name":"Two"})",
                       R"({"shop_id":"s3","shop_name":"Three","port":65536})",
                       R"({"shop_id":"s4","shop_name":"Four","port":1} x)",
                       R"({"shop_id":"s6","shop_id":"s6","shop_name":"Twice","port":1})",
                       R"(not json)", R"(["s5","Five",9000])",
                       R"({"shop_id":"s1","shop_name":"One again","port":1})"});
  // The steady clock is not moved by changes to the system time. The lower bound of 980 ms leaves
  // 20 ms of slack under the 1000 ms window.
  auto start = std::chrono::steady_clock::now();
  auto found = discover_main_computers(std::nullopt, responder.options());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(found, (std::vector<DiscoveredShop>{{"s1", "One", "127.0.0.1:8787"},
                                                {"s5", "Five", "127.0.0.1:9000"}}));
  // The whole window is listened to, and the call ends with it (the bound only catches a wait
  // that is not the window's).
  EXPECT_GE(took, 980ms);
  EXPECT_LT(took, 10'000ms);
  // A search without a shop id sends an asterisk in its place, and sends one probe to the one
  // destination.
  EXPECT_EQ(responder.probes(), std::vector<std::string>{"VANTOLO-FIND 1 *"});

  // A loopback answer is listed under this computer's first LAN address.
  auto mine = discover_main_computers("shop-x", responder.options({"192.168.1.20", "10.0.0.5"}));
  // Has to stop the test here, because the next line reads the first element.
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine[0].address, "192.168.1.20:8787");
  EXPECT_EQ(responder.probes().back(), "VANTOLO-FIND 1 shop-x");
}

// Inside a network namespace that holds only `lo`: the real destinations and port, the real
// adapter list (nothing accepted), a responder on the discovery port.
TEST(Discovery, InANamespaceWithOnlyLoopbackTheRealProbeFindsTheLocalMainComputer) {
  // This test runs in two processes. The outer one finds the variable unset and starts the same
  // program in a new namespace with it set; the child takes this branch, and the return keeps it
  // from starting another.
  if (std::getenv("VANTOLO_IN_NETNS")) {
    Responder responder({R"({"shop_id":"s1","shop_name":"One","port":8787})"}, DISCOVERY_PORT,
                        INADDR_ANY);
    // With no LAN address to put in its place, the loopback address stays in the result below.
    EXPECT_TRUE(lan_addresses().empty());
    auto found = discover_main_computers("s1");
    EXPECT_EQ(found, (std::vector<DiscoveredShop>{{"s1", "One", "127.0.0.1:8787"}}));
    ASSERT_FALSE(responder.probes().empty());
    EXPECT_EQ(responder.probes().front(), "VANTOLO-FIND 1 s1");
    return;
  }
  // The main computer's suite runs wholly in namespaces like this one, so where they are missing
  // this test fails with the reason rather than pass without having run.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The -r flag makes the user root inside the namespace, which bringing lo up needs, and -n gives
  // it a network of its own. Because of exec, the exit status is the test program's. The filter
  // spells out this test's name, so the two must change together.
  std::string cmd = "VANTOLO_IN_NETNS=1 unshare -rn sh -c 'ip link set lo up && exec " + self +
                    " --gtest_filter=Discovery.InANamespaceWithOnlyLoopbackTheRealProbeFindsTheLoc"
                    "alMainComputer' 2>&1";
  std::string out;
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr) << "could not start the namespaced run: " << std::strerror(errno);
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, child)) out.append(chunk, n);
  // The output is read to its end first, so the child can't block on a full pipe while this waits
  // for it.
  const int status = ::pclose(child);
  ASSERT_EQ(status, 0) << "the probe inside a network namespace of its own did not pass (unshare "
                          "-rn needs unprivileged user and network namespaces):\n"
                       << out;
  // A filter that matches no test also exits with 0, so the status alone would not show that the
  // child ran this one.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(Discovery, NoAnswerGivesAnEmptyListAfterTheWindow) {
  Responder responder({});
  auto found = discover_main_computers(std::nullopt, responder.options());
  EXPECT_TRUE(found.empty());
  // The probe did reach the responder, so the empty list comes from its silence and not from a
  // search that was never sent.
  EXPECT_EQ(responder.probes().size(), 1u);
}

// A till linked to the service on loopback, whose service then moves to another port.
struct MovedMainComputer {
  testing::Hub hub;
  Till till;
  std::string old_url;
  MovedMainComputer() {
    till.set_up_shop();
    till.link(hub, till.shop_id, "A");
    // A round that works before the move ties later failures to the move. EXPECT is used because
    // ASSERT returns from the function, which a constructor doesn't allow.
    EXPECT_TRUE(till.round());
    old_url = *till.state("server_url");
  }
  // The lambda keeps a reference, so the responder must outlive the returned options. The shop id
  // comes from the round, which lets a test read it back from the probe.
  RoundOptions follow(Responder& responder) {
    return RoundOptions{[&responder](const std::optional<std::string>& shop) {
      return discover_main_computers(shop, responder.options());
    }};
  }
  std::string answer(const std::string& shop, uint16_t port) {
    return nlohmann::json{{"shop_id", shop}, {"shop_name", "Kings"}, {"port", port}}.dump();
  }
};

TEST(Rediscovery, AMovedMainComputerThatKnowsThisTillIsFollowedAndTheRoundRetried) {
  MovedMainComputer m;
  server::ServiceOptions options;
  options.clock = [&m] { return m.hub.now(); };
  options.random = platform::fill_random;
  // Runs on the same store as the old service, so it knows this till's token, and starts while the
  // old one still holds its port.
  auto moved = server::SyncService::start(m.hub.store, options);
  ASSERT_TRUE(moved);
  // With the old address dead, the round's first try fails, and that sets off the search.
  m.hub.service->stop();
  Responder responder({m.answer(m.till.shop_id, (*moved)->port())});
  // Gives the round something to push, so the count below shows that the retry did real work at
  // the new address.
  m.till.item("Soap", 5);

  auto r = m.till.round(m.follow(responder));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_GT(r->pushed, 0u);
  EXPECT_EQ(m.till.state("server_url"), "http://127.0.0.1:" + std::to_string((*moved)->port()));
  // The failed first try leaves no error behind once the retry succeeds.
  EXPECT_EQ(m.till.state("last_error"), std::nullopt);
  EXPECT_EQ(responder.probes(), std::vector<std::string>{"VANTOLO-FIND 1 " + m.till.shop_id});
}

TEST(Rediscovery, AnAnswerForAnotherShopOrAServiceThatDoesNotKnowTheTokenChangesNothing) {
  MovedMainComputer m;
  testing::Hub stranger;
  // The same shop id on a separate service: in the second case the answer matches the shop, and
  // the unknown token is what must turn the till away.
  stranger.register_shop(m.till.shop_id, "someone-else");
  m.hub.service->stop();
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"another shop's service", m.answer("another-shop", stranger.port())},
      {"a service without this till's token", m.answer(m.till.shop_id, stranger.port())},
  };
  for (const auto& c : cases) {
    // A new responder for each case keeps the probe count per case, while the till is shared, as
    // each case must leave its address unchanged.
    Responder responder({c.answer});
    auto r = m.till.round(m.follow(responder));
    ASSERT_FALSE(r) << c.name;
    // The round reports being offline, as if no answer had come, and not whatever the other
    // service replied.
    EXPECT_EQ(r.error().kind(), core::AppError::Kind::Offline) << c.name;
    EXPECT_EQ(m.till.state("server_url"), m.old_url) << c.name;
    EXPECT_EQ(m.till.state("last_error"), r.error().message()) << c.name;
    EXPECT_EQ(responder.probes().size(), 1u) << c.name;
  }
}

TEST(Rediscovery, ATillLinkedToTheCloudNeverLooksForAMainComputer) {
  Till till;
  // The https address sets this till apart from the ones above, which are linked over http. The
  // round has to fail here, as failure is what starts a search for those.
  till.set_state("server_url", "https://127.0.0.1:1");
  till.set_state("token", "t");
  bool looked = false;
  auto r = till.round(RoundOptions{[&](const std::optional<std::string>&) {
    looked = true;
    return std::vector<DiscoveredShop>{};
  }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no connection to the cloud right now");
  EXPECT_FALSE(looked);
}

}  // namespace
}  // namespace vantolo::sync::test
