// The real program as the shop's main computer with its phone port at the connection cap: a device
// on the shop's Wi-Fi holds two HTTP/2 connections from each address of a whole /24 (or two), each
// with calls in flight on a session no one signed in to, and keeps opening them again as they
// close. A signed-in phone's new connections from its own address, over either protocol, and new
// phones' sign-ins are served beside it. The suite runs in a network namespace of its own, so
// 127.0.0.0/8 is the test's alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "h2_client.hpp"
#include "main_computer_shop.hpp"

namespace vantolo::phone_slots_test {
namespace {

using testing::H2Client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::addresses;
using testing::cash_sale_of;
using testing::listed;
using testing::PHONE_PORT;
using testing::SANITIZED;
using testing::token_of;
namespace h2 = testing::h2;

// A device's HTTP/2 connections to the phone port, `per_address` from each of its addresses, each
// keeping `in_flight` "app_status" calls on `token` under way (a new one begun as each is
// answered); one the server closes, or that could not be opened, is opened again after half a
// second.
class CallFlood {
 public:
  CallFlood(std::vector<std::string> from, int per_address, int in_flight, std::string token)
      : from_(std::move(from)), in_flight_(in_flight),
        block_(h2::command_block("app_status", token)) {
    for (std::size_t a = 0; a < from_.size(); ++a)
      for (int i = 0; i < per_address; ++i) lines_.push_back(Line{a});
    constexpr std::size_t THREADS = 8;
    for (std::size_t t = 0; t < THREADS; ++t) threads_.emplace_back([this, t] { run(t, THREADS); });
  }
  ~CallFlood() { stop(); }
  CallFlood(const CallFlood&) = delete;
  CallFlood& operator=(const CallFlood&) = delete;

  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    lines_.clear();
  }
  std::size_t open() const { return open_; }
  std::size_t made() const { return made_; }
  std::size_t answered() const { return answered_; }
  // Waits, within a bound, until `n` of its connections are open and `calls` calls answered.
  bool wait_going(std::size_t n, std::size_t calls, std::chrono::seconds bound) const {
    for (auto until = Clock::now() + bound; Clock::now() < until; std::this_thread::sleep_for(50ms))
      if (open_ >= n && answered_ >= calls) return true;
    return false;
  }

 private:
  struct Line {
    std::size_t address;
    std::unique_ptr<H2Client> c;
    uint32_t next = 1;
    Clock::time_point again{};
  };

  void begin(Line& l, int n) { l.c->send(h2::calls(l.next, n, block_)); }

  void run(std::size_t first, std::size_t step) {
    while (!stop_) {
      for (std::size_t i = first; i < lines_.size() && !stop_; i += step) {
        Line& l = lines_[i];
        if (l.c && (l.c->closed() || !l.c->ok())) {
          l.c.reset();
          --open_;
          l.again = Clock::now() + 500ms;
        }
        if (!l.c) {
          if (Clock::now() < l.again) continue;
          auto c = std::make_unique<H2Client>(
              PHONE_PORT, h2::setting(h2::SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff), true,
              from_[l.address].c_str());
          if (!c->ok()) {
            l.again = Clock::now() + 500ms;
            continue;
          }
          l.c = std::move(c);
          l.next = 1;
          ++open_;
          ++made_;
          l.c->send(h2::frame(h2::WINDOW_UPDATE, 0, 0, std::string("\x7f\xff\x00\x00", 4)));
          begin(l, in_flight_);
        }
        int done = 0;
        while (auto f = l.c->read_frame(0ms)) {
          if ((f->type == h2::HEADERS || f->type == h2::DATA) && (f->flags & h2::END_STREAM) &&
              (f->stream & 1) != 0) {
            ++done;
          }
        }
        answered_ += static_cast<std::size_t>(done);
        if (done > 0) begin(l, done);
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::vector<std::string> from_;
  int in_flight_;
  std::string block_;
  std::vector<Line> lines_;
  std::atomic<std::size_t> open_{0}, made_{0}, answered_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class PhoneSlots : public ::testing::Test, protected testing::MainComputerShop {
 protected:
  void SetUp() override { open_shop(); }

  // A sale on session `token` from `from`, on a connection of its own over HTTP/1.1 or HTTP/2:
  // whether it was served (what failed added to `failures`).
  bool sale_on_new(const std::string& token, const std::string& from, bool http2,
                   std::vector<std::string>& failures) {
    testing::CurlClient client;
    testing::CurlCall c{
        .method = "POST",
        .url = "https://localhost:" + std::to_string(PHONE_PORT) + "/app/call/complete_sale",
        .headers = {"content-type: application/json", "x-vantolo-session: " + token},
        .body = cash_sale_of(soda).dump(),
        .ca_pem = ca};
    c.http2 = http2;
    c.timeout_ms = 10'000;
    c.from = from;
    auto r = client.send(c);
    if (r.status == 200) return true;
    failures.push_back(std::string(http2 ? "h2 " : "http/1.1 ") + std::to_string(r.status) + " " +
                       r.body + r.error);
    return false;
  }
};

// Two HTTP/2 connections from each of 250 addresses, then of 500, every one with calls in flight
// on a session no one signed in to, hold the port at its cap. A phone that signed in and sold
// keeps its connection and sells on it, and each of its new connections from its own address,
// over HTTP/1.1 and HTTP/2, is served, before and after its kept connection has gone; new phones,
// each from an address of its own, sign in and sell.
TEST_F(PhoneSlots, AtTheCapSignedInPhonesAndNewPhonesTakeTheDevicesPlaces) {
  const std::string anonymous = session("127.0.70.1", false);
  ASSERT_FALSE(anonymous.empty());
  struct Phase {
    const char* name;
    std::vector<int> blocks;
    int phone_block;
  };
  for (const Phase& phase :
       {Phase{"250 addresses", {71}, 72}, Phase{"500 addresses", {73, 74}, 75}}) {
    SCOPED_TRACE(phase.name);
    std::vector<std::string> from;
    for (int b : phase.blocks)
      for (auto& a : addresses(b, 250)) from.push_back(a);
    // The phone, signed in and selling on the connection it keeps, before the device comes.
    const std::string phone = "127.0." + std::to_string(phase.phone_block) + ".1";
    const std::string token = session(phone, true);
    ASSERT_FALSE(token.empty());
    auto kept = std::make_unique<testing::CurlClient>();
    std::vector<std::string> failures;
    ASSERT_GE(sale(*kept, token, phone, &failures), 0) << listed(failures);

    CallFlood flood(from, 2, 8, anonymous);
    // The port full of the device's connections, their calls answered, before the phones come.
    EXPECT_TRUE(flood.wait_going(240, 2000, SANITIZED ? 120s : 40s))
        << flood.open() << " open, " << flood.answered() << " answered";
    constexpr int ROUNDS = 20;
    // The phone goes on selling on its kept connection all the while (a page's calls keep it busy
    // more often than not), until half way, when the connection goes, as one that idled out
    // does: its address then holds nothing, and its next connections are served all the same.
    std::atomic<bool> keep_selling{true};
    std::atomic<int> kept_sales{0}, kept_tries{0};
    std::thread seller([&] {
      std::vector<std::string> mine;
      while (keep_selling) {
        ++kept_tries;
        kept_sales += sale(*kept, token, phone, &mine) >= 0;
      }
      failures.insert(failures.end(), mine.begin(), mine.end());
    });
    int h1 = 0, h2c = 0, sign_ins = 0, sales = 0;
    std::vector<std::string> round_failures;
    for (int i = 0; i < ROUNDS; ++i) {
      if (i == ROUNDS / 2) {
        keep_selling = false;
        seller.join();
        kept.reset();
      }
      const std::size_t before = round_failures.size();
      h1 += sale_on_new(token, phone, false, round_failures);
      h2c += sale_on_new(token, phone, true, round_failures);
      for (std::size_t k = before; k < round_failures.size(); ++k)
        round_failures[k] = "round " + std::to_string(i) + ": " + round_failures[k];
      testing::CurlClient fresh;
      const std::string newcomer =
          "127.0." + std::to_string(phase.phone_block) + "." + std::to_string(i + 2);
      auto v = phone_visit(fresh, newcomer, &round_failures, 300ms);
      sign_ins += v.signed_in;
      sales += v.sold;
    }
    failures.insert(failures.end(), round_failures.begin(), round_failures.end());
    const std::size_t answered = flood.answered(), made = flood.made(), open = flood.open();
    flood.stop();
    RecordProperty(std::string(phase.name) +
                       ": device open/made/answered; kept-connection sales, new HTTP/1.1 "
                       "and HTTP/2 connections' sales of 20, new phones' sign-ins and sales of 20",
                   std::to_string(open) + "/" + std::to_string(made) + "/" +
                       std::to_string(answered) + "; " + std::to_string(kept_sales) + " of " +
                       std::to_string(kept_tries) + ", " + std::to_string(h1) + ", " +
                       std::to_string(h2c) + ", " + std::to_string(sign_ins) + ", " +
                       std::to_string(sales));
    EXPECT_GE(made, 400u) << "the device never filled the port";
    EXPECT_GE(kept_sales, kept_tries * 95 / 100) << listed(failures);
    EXPECT_GE(h1, ROUNDS * 95 / 100) << "new HTTP/1.1 connections" << listed(failures);
    EXPECT_GE(h2c, ROUNDS * 95 / 100) << "new HTTP/2 connections" << listed(failures);
    EXPECT_GE(sign_ins, ROUNDS * 95 / 100) << "new phones" << listed(failures);
    EXPECT_GE(sales, ROUNDS * 95 / 100) << "new phones" << listed(failures);
    // Put away signed out, so the next phase's phones find room in the session table.
    testing::CurlClient last;
    phone_post(last, phone, "/app/call/sign_out", "{}", token);
  }
}

}  // namespace
}  // namespace vantolo::phone_slots_test
