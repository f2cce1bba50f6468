// A busy Saturday at the main computer: 40 people on 35 phones (five phones shared by two people
// each), 10 of the phones behind one address (the shop's router, 127.0.3.1) and the rest each at
// an address of its own. Each phone works visits as Chromium does after its idle close: one
// connection a visit (HTTP/1.1, by the tests' own phone), kept for the visit's calls (a session,
// the sign-in screen's app_status, the person's PIN, a one-line cash sale and the sign-out) and
// closed after them, then 5 s before the next; its TLS session is the newest ticket the main
// computer sent, used once (by the visit's connection) and so gone when that handshake fails, after
// which the phone makes a full one. Through the real hub on its real phone port, with its routes
// and certificates as the program starts them, over a shop of 50,000 items and 1,000,000 stock
// movements.
//
// Cases: no attack, and each thing a device at the phones' shared address can do without their TLS
// sessions (TLS churn by 8 threads, one HTTP/2 connection cut for abuse every 2 s, 32 slow sign-in
// bodies, sessions with a first call by 8 threads, 32 connections held 2.5 s, 32 wrong-PIN
// sign-ins in flight on one HTTP/2 connection, a known phone's copied pass looped by 4 threads).
// Each case runs twice in turn, the known phones' rule on (the program's way) and off (the
// baseline: `HostingOptions::known_phones` false), the order swapped from case to case, each side
// on a fresh start of the hub over the same records (so the phones' tickets come through the
// restart as they do in a shop). Before each side every phone makes one visit that signs in and
// sells, unmeasured, tried again until it does.
//
// Printed per case and side, for the phones behind the shared address and for the others:
// sign-ins refused (no session or not 200) or slower than 2 s from the visit's start, sales
// refused, median and p99 sign-in and sale time, and how many of the visits' connections resumed
// their TLS session; then off/on ratios of the shared phones' p99s.
//
// Usage: known_phones_bench [SECONDS [CASE]] (600 s a case and side, and every case, unless given;
// CASE: the cases whose name holds it). It binds the phone
// port 8443 and addresses of 127.0.0.0/8: run it in a network namespace of its own,
//   tests/hub/in_netns build/bench/known_phones_bench 60
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "address_attacks.hpp"
#include "app/people/staff.hpp"
#include "bench_run.hpp"
#include "commands/dispatcher.hpp"
#include "curl_call.hpp"
#include "generated_shop.hpp"
#include "hub/hosting.hpp"
#include "platform/files.hpp"
#include "support/sale_body.hpp"
#include "ticket_phone.hpp"

namespace {

using namespace vantolo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace vt = vantolo::testing;
namespace attacks = vantolo::testing::attacks;
using bench::fail;

constexpr int PHONES = 35;
constexpr int PEOPLE = 40;
constexpr int SHARED_PHONES = 10;
constexpr const char* SHARED = "127.0.3.1";
constexpr auto THINK = 5s;
constexpr double SLOW_MS = 2'000;
constexpr long WAIT_MS = 10'000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Person {
  std::string id, pin, name;
};
struct Item {
  std::string id;
  int64_t price = 0;
};

// What the phones of one group saw in one side of a case.
struct Tally {
  std::size_t visits = 0, sign_ins_refused = 0, sign_ins_slow = 0, sales = 0, sales_refused = 0;
  std::size_t handshakes = 0, resumed = 0;  // of the visits' connections
  std::vector<double> sign_in_ms, sale_ms;
  std::vector<std::string> failures;  // the first few
  void add(const Tally& o) {
    visits += o.visits;
    sign_ins_refused += o.sign_ins_refused;
    sign_ins_slow += o.sign_ins_slow;
    sales += o.sales;
    sales_refused += o.sales_refused;
    handshakes += o.handshakes;
    resumed += o.resumed;
    sign_in_ms.insert(sign_in_ms.end(), o.sign_in_ms.begin(), o.sign_in_ms.end());
    sale_ms.insert(sale_ms.end(), o.sale_ms.begin(), o.sale_ms.end());
    for (const auto& f : o.failures)
      if (failures.size() < 4) failures.push_back(f);
  }
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Phone {
  std::unique_ptr<vt::TicketPhone> browser;
  std::map<std::string, std::string> cookies;  // as the server set them: what a copy of it holds
  std::string from;
  int index = 0;
  std::vector<int> people;  // whose phone it is, in turn
  int turn = 0;
};

class Shop {
 public:
  std::string ca;
  uint16_t port = 0;

  // One visit of `phone`, counted in `t`.
  void visit(Phone& phone, Tally& t, const std::vector<Person>& people,
             const std::vector<Item>& items, std::mt19937_64& rng) {
    const Person& who = people[phone.people[phone.turn++ % phone.people.size()]];
    vt::TicketPhone& browser = *phone.browser;
    // The visit's connection, opened by its first call and again by a call after one that found
    // it gone, as a browser does; each finished handshake counted, and whether it resumed.
    bool open = false;
    auto post = [&](const std::string& path, const std::string& body, const std::string& token) {
      if (!open) {
        if (!browser.open()) return vt::PhoneReply{};
        open = true;
        ++t.handshakes;
        if (browser.resumed()) ++t.resumed;
      }
      vt::PhoneReply r = browser.post(path, body, token, static_cast<int>(WAIT_MS));
      if (r.status == 0) open = false;
      auto set = r.headers.find("set-cookie");
      if (set != r.headers.end()) {
        std::string pair = set->second.substr(0, set->second.find(';'));
        std::size_t eq = pair.find('=');
        if (eq != std::string::npos) phone.cookies[pair.substr(0, eq)] = pair.substr(eq + 1);
      }
      return r;
    };
    struct Closed {
      vt::TicketPhone& browser;
      ~Closed() { browser.close(); }
    } closed{browser};
    auto failed = [&](const char* what, const vt::PhoneReply& r) {
      if (t.failures.size() < 4)
        t.failures.push_back(fmt::format("{} {} {} (phone {}, {})", what, r.status,
                                         r.status == 0 ? "no connection" : r.body.substr(0, 120),
                                         phone.index, who.name));
    };
    ++t.visits;
    const auto began = Clock::now();
    auto made = post("/app/session", "", "");
    auto json = nlohmann::json::parse(made.body, nullptr, false);
    const std::string token = json.is_object() ? json.value("token", "") : "";
    if (token.empty()) {
      ++t.sign_ins_refused;
      failed("session", made);
      return;
    }
    auto screen = post("/app/call/app_status", "{}", token);
    if (screen.status != 200) {
      ++t.sign_ins_refused;
      failed("app_status", screen);
      return;
    }
    auto signed_in = post("/app/call/sign_in",
                          nlohmann::json{{"userId", who.id}, {"pin", who.pin}}.dump(), token);
    const double sign_in_ms = ms_since(began);
    if (signed_in.status != 200) {
      ++t.sign_ins_refused;
      failed("sign_in", signed_in);
      return;
    }
    t.sign_in_ms.push_back(sign_in_ms);
    if (sign_in_ms > SLOW_MS) ++t.sign_ins_slow;
    const Item& item = items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
    ++t.sales;
    const auto sold_at = Clock::now();
    auto sold = post("/app/call/complete_sale",
                     vt::cash_sale(bench::uuid(), item.id, item.price).dump(), token);
    if (sold.status != 200) {
      ++t.sales_refused;
      failed("sale", sold);
    } else {
      t.sale_ms.push_back(ms_since(sold_at));
    }
    post("/app/call/sign_out", "{}", token);
  }
};

// What a case's device runs at the shared address, on `threads` threads.
struct Attack {
  const char* name;
  int threads;
  std::function<void(const std::atomic<bool>& stop)> run;
};

struct SideResult {
  Tally shared, elsewhere;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  if (seconds <= 0) fail("usage: known_phones_bench [SECONDS]");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  bench::GeneratedShop shop(bench::ShopShape{50'000, 1'000'000, 1, 20, false});
  shop.checkpoint();
  std::vector<Item> items;
  {
    auto g = shop.shared().lock();
    for (std::size_t i = 0; i < 200 && i < shop.item_ids().size(); ++i) {
      const std::string& id = shop.item_ids()[i];
      auto price =
          g.conn().query_int(fmt::format("SELECT sell_price FROM items WHERE id = '{}'", id));
      if (!price || !*price) fail("no price for an item");
      items.push_back({id, **price});
    }
  }
  std::vector<Person> people;
  for (int i = 0; i < PEOPLE; ++i) {
    const std::string pin = fmt::format("{:04d}", (3'571 + i * 97) % 10'000);
    auto id =
        app::add_person(shop.till(), {fmt::format("Cashier {}", i + 1), app::Role::Cashier, pin});
    if (!id) fail("add_person: " + id.error().message());
    people.push_back({*id, pin, fmt::format("Cashier {}", i + 1)});
  }
  // Whose wrong PINs the device sends: her lock is hers alone.
  auto esi = app::add_person(shop.till(), {"Esi", app::Role::Cashier, "5678"});
  if (!esi) fail("add_person: " + esi.error().message());
  const std::string guess = nlohmann::json{{"userId", *esi}, {"pin", "0000"}}.dump();

  std::vector<std::unique_ptr<Phone>> phones;
  for (int p = 0; p < PHONES; ++p) {
    auto phone = std::make_unique<Phone>();
    phone->index = p;
    phone->from = p < SHARED_PHONES ? SHARED : fmt::format("127.0.4.{}", p + 1);
    phone->people.push_back(p);
    // The last five people share the first five phones behind the router and elsewhere.
    if (PHONES + p < PEOPLE) phone->people.push_back(PHONES + p);
    phones.push_back(std::move(phone));
  }

  Shop main_computer;
  auto start = [&](bool rule) {
    hub::HostingOptions hosting;
    hosting.phone_dispatch = &commands::dispatch_phone_reply;
    hosting.lan_addresses = [] { return std::vector<std::string>{}; };
    hosting.known_phones = rule;
    auto till_port = hub::start_hosting(shop.till(), std::string("BENCHCODE"), hosting);
    if (!till_port) fail(till_port.error().message());
    app::Services& services = shop.shared().services();
    std::lock_guard lock(services.hosting_mu);
    auto* running = services.hosting.get();
    if (!running || !running->https_port()) fail("the main computer has no phone port");
    main_computer.port = *running->https_port();
    auto ca = platform::read_whole_file(shop.dir() / "tls" / "shop-ca.pem");
    if (!ca) fail("no shop certificate");
    main_computer.ca = *ca;
    // The tests' phone calls the phone port the program takes first.
    if (main_computer.port != 8443) fail("the phone port is not 8443");
    // Made once: a phone's tickets are kept across the main computer's restarts, as Chromium's.
    for (auto& phone : phones)
      if (!phone->browser) phone->browser = std::make_unique<vt::TicketPhone>(*ca, phone->from);
  };
  // A session at the shared address, not signed in: what the device calls on.
  auto device_session = [&]() {
    vt::CurlClient c;
    vt::CurlCall call{.method = "POST",
                      .url = fmt::format("https://localhost:{}/app/session", main_computer.port),
                      .ca_pem = main_computer.ca};
    call.from = SHARED;
    auto r = c.send(call);
    auto json = nlohmann::json::parse(r.body, nullptr, false);
    return json.is_object() ? json.value("token", "") : std::string();
  };

  std::string idle, device, copied_pass;
  const uint16_t& port = main_computer.port;
  const std::vector<Attack> cases = {
      {"no attack", 0, [](const std::atomic<bool>&) {}},
      {"TLS churn by 8 threads", 8,
       [&](const std::atomic<bool>& stop) { attacks::churn(stop, port, SHARED); }},
      {"an HTTP/2 connection cut for abuse every 2 s", 1,
       [&](const std::atomic<bool>& stop) {
         attacks::cut_every_two_seconds(stop, port, SHARED, idle);
       }},
      {"32 slow sign-in bodies", 32,
       [&](const std::atomic<bool>& stop) {
         attacks::slow_sign_in_body(stop, port, SHARED, device, guess);
       }},
      {"sessions with a first call by 8 threads", 8,
       [&](const std::atomic<bool>& stop) {
         attacks::sessions_that_call(stop, port, SHARED, main_computer.ca);
       }},
      {"32 connections held 2.5 s", 32,
       [&](const std::atomic<bool>& stop) { attacks::hold(stop, port, SHARED); }},
      {"32 sign-ins in flight on one HTTP/2 connection", 1,
       [&](const std::atomic<bool>& stop) {
         attacks::keep_in_flight(stop, port, SHARED, attacks::sign_in_block(device, guess.size()),
                                 guess, 32);
       }},
      {"a copied pass looped by 4 threads", 4,
       [&](const std::atomic<bool>& stop) {
         attacks::sessions_that_call(stop, port, SHARED, main_computer.ca, copied_pass);
       }},
  };

  std::printf("%d people on %d phones, %d behind %s; a visit, then %lld s; %d s a case and side\n",
              PEOPLE, PHONES, SHARED_PHONES, SHARED, static_cast<long long>(THINK.count()),
              seconds);
  std::fflush(stdout);
  std::map<std::string, std::map<bool, SideResult>> results;
  int order = 0;
  const std::string only = argc > 2 ? argv[2] : "";
  for (const auto& c : cases) {
    if (std::string(c.name).find(only) == std::string::npos) continue;
    const bool first = order++ % 2 == 0;
    for (bool rule : {first, !first}) {
      start(rule);
      // One visit each that signs in and sells, unmeasured: the phones known again where the rule
      // is on. 35 pages opened in the same instant are more new sessions than the main computer
      // holds before anyone signs in, so a phone whose visit failed tries again a moment later,
      // as its person would, until it has signed in; one that never does is said so.
      {
        std::vector<std::thread> warm;
        std::atomic<int> unknown{0};
        for (int p = 0; p < PHONES; ++p) {
          warm.emplace_back([&, p] {
            std::mt19937_64 rng(static_cast<uint64_t>(p) + 77);
            for (int tries = 0; tries < 20; ++tries) {
              Tally t;
              main_computer.visit(*phones[p], t, people, items, rng);
              if (t.sign_ins_refused == 0 && t.sales_refused == 0) return;
              std::this_thread::sleep_for(500ms + 20ms * p);
            }
            ++unknown;
          });
        }
        for (auto& t : warm) t.join();
        if (unknown > 0)
          std::printf("  %d phones never signed in before the side\n", unknown.load());
      }
      idle = device_session();
      device = device_session();
      copied_pass.clear();
      for (const auto& [name, value] : phones[0]->cookies)
        copied_pass += (copied_pass.empty() ? "cookie: " : "; ") + name + "=" + value;

      std::atomic<bool> stop{false};
      std::vector<std::thread> attacker;
      for (int t = 0; t < c.threads; ++t) attacker.emplace_back([&] { c.run(stop); });
      if (c.threads > 0) std::this_thread::sleep_for(1500ms);
      const auto end = Clock::now() + std::chrono::seconds(seconds);
      std::vector<Tally> seen(PHONES);
      std::vector<std::thread> working;
      for (int p = 0; p < PHONES; ++p) {
        working.emplace_back([&, p] {
          std::mt19937_64 rng(static_cast<uint64_t>(p) + 1);
          // Staggered over the think time, as phones in a shop are not in step.
          std::this_thread::sleep_for(THINK * p / PHONES);
          while (Clock::now() < end) {
            main_computer.visit(*phones[p], seen[p], people, items, rng);
            std::this_thread::sleep_for(THINK);
          }
        });
      }
      for (auto& t : working) t.join();
      stop = true;
      for (auto& t : attacker) t.join();
      hub::stop_hosting(shop.shared());
      SideResult& r = results[c.name][rule];
      for (int p = 0; p < PHONES; ++p) (p < SHARED_PHONES ? r.shared : r.elsewhere).add(seen[p]);
      std::printf("  %s, rule %s: done\n", c.name, rule ? "on" : "off");
      std::fflush(stdout);
    }
  }

  auto line = [](const char* group, const Tally& t) {
    std::printf("    %-9s visits %5zu  sign-ins refused %4zu, over 2 s %4zu  sales refused %4zu  "
                "sign-in median %7.1f p99 %7.1f ms  sale median %6.1f p99 %7.1f ms  "
                "resumed %zu of %zu\n",
                group, t.visits, t.sign_ins_refused, t.sign_ins_slow, t.sales_refused,
                quantile(t.sign_in_ms, 0.5), quantile(t.sign_in_ms, 0.99), quantile(t.sale_ms, 0.5),
                quantile(t.sale_ms, 0.99), t.resumed, t.handshakes);
    for (const auto& f : t.failures) std::printf("      e.g. %s\n", f.c_str());
  };
  auto ratio = [](double off, double on) { return on > 0 ? off / on : 0.0; };
  for (const auto& c : cases) {
    if (!results.contains(c.name)) continue;
    const SideResult& on = results[c.name][true];
    const SideResult& off = results[c.name][false];
    std::printf("%s\n  rule on\n", c.name);
    line("shared", on.shared);
    line("elsewhere", on.elsewhere);
    std::printf("  rule off\n");
    line("shared", off.shared);
    line("elsewhere", off.elsewhere);
    const double on_bad = static_cast<double>(on.shared.sign_ins_refused + on.shared.sign_ins_slow);
    const double off_bad =
        static_cast<double>(off.shared.sign_ins_refused + off.shared.sign_ins_slow);
    std::printf("  shared phones off/on: sign-ins refused or over 2 s %.0f/%.0f, sign-in p99 "
                "%.2fx, sale p99 %.2fx, sign-in median %.2fx\n",
                off_bad, on_bad,
                ratio(quantile(off.shared.sign_in_ms, 0.99), quantile(on.shared.sign_in_ms, 0.99)),
                ratio(quantile(off.shared.sale_ms, 0.99), quantile(on.shared.sale_ms, 0.99)),
                ratio(quantile(off.shared.sign_in_ms, 0.5), quantile(on.shared.sign_in_ms, 0.5)));
  }
  curl_global_cleanup();
  return 0;
}
