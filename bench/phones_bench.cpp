// Thirty phones on the main computer's secure port at once, in a shop of 5,000 items and 200,000
// stock movements: each phone has its own session, signed in, and works a closed loop for 60 s
// (a turn, then 1 s of thought): a 3-line complete_sale and sales_today each turn, list_items
// every tenth. Half of them ask for HTTP/2 by ALPN and the rest for HTTP/1.1; the protocol each
// was served is printed. In the same run the till's own window works the same turns through its
// loopback bridge (its one client, a turn every 100 ms, so its p99 rests on enough calls): that
// is the baseline each phone command's p99 is set against.
//
// Printed: min, median and p99 per command on each road (and of the time to the answer's first
// byte, which tells waiting from sending) and the phone/bridge ratios; targets p99
// at most 100 ms and at most 2x the bridge's. Checked (the bench fails otherwise): every call
// answered 200 (so no 5xx), one sale per complete_sale with the id it was sent, no receipt number
// twice among the answers or in the database.
//
// Usage: phones_bench [SECONDS [PHONES]] (60 s and 30 phones unless given).
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.hpp"
#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "exec/runtime.hpp"
#include "generated_shop.hpp"
#include "hub/hosting.hpp"
#include "hub/hub.hpp"
#include "shell/bridge.hpp"
#include "shell/serve.hpp"
#include "support/sale_body.hpp"

namespace {

using namespace vantolo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::fail;
using bench::uuid;
using core::Json;

constexpr size_t ITEMS = 5'000;
constexpr size_t MOVEMENTS = 200'000;
constexpr int PHONES_DEFAULT = 30;
constexpr auto THINK = std::chrono::milliseconds(1'000);
constexpr auto TILL_THINK = std::chrono::milliseconds(100);
constexpr int LIST_EVERY = 10;
constexpr double TARGET_MS = 100.0;
constexpr double TARGET_RATIO = 2.0;
const char* const COMMANDS[] = {"complete_sale", "sales_today", "list_items"};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  long status = 0;
  long version = 0;          // CURL_HTTP_VERSION_1_1 or _2_0, as served
  double first_byte_ms = 0;  // from the request's start to the answer's first byte
  std::string body;
  std::string error;
};

// One client's connection, kept alive between calls as a phone's browser keeps it.
class Client {
 public:
  Client(std::string base, std::string ca_file, bool http2)
      : base_(std::move(base)), ca_file_(std::move(ca_file)), h_(curl_easy_init()) {
    if (!h_) fail("curl_easy_init");
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION,
                     http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!ca_file_.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(h_, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 30'000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
  }
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply post(const std::string& path, const std::vector<std::string>& headers,
             const std::string& body) {
    Reply r;
    curl_slist* list = nullptr;
    list = curl_slist_append(list, "content-type: application/json");
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    const std::string url = base_ + path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    CURLcode code = curl_easy_perform(h_);
    curl_slist_free_all(list);
    if (code != CURLE_OK) {
      r.error = curl_easy_strerror(code);
      return r;
    }
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &r.version);
    curl_off_t first = 0;
    curl_easy_getinfo(h_, CURLINFO_STARTTRANSFER_TIME_T, &first);
    r.first_byte_ms = static_cast<double>(first) / 1000.0;
    return r;
  }

 private:
  std::string base_;
  std::string ca_file_;
  CURL* h_;
};

// How a client reaches a command: the phone route with its session header, or the till's
// bridge with its launch token.
struct Road {
  std::string prefix;  // "/app/call/" or "/ipc/"
  std::string header;  // "x-vantolo-session: ..." or "x-vantolo-launch: ..."
};

// What one client saw: each command's times and every answer that must be checked.
struct Seen {
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, std::vector<double>> first_byte_ms;
  std::vector<std::string> receipts;
  size_t sales_sent = 0;
  size_t wrong_sale = 0;  // an answer for another id than the one sent
  std::map<long, size_t> statuses;
  std::vector<std::string> failures;  // the first few, for the report
  std::map<long, size_t> versions;
};

struct Item {
  std::string id;
  int64_t price = 0;
};

Json sale_of(const std::vector<Item>& items, std::mt19937_64& rng, const std::string& id) {
  std::uniform_int_distribution<size_t> pick(0, items.size() - 1);
  Json lines = Json::array();
  std::set<size_t> taken;
  while (taken.size() < 3) taken.insert(pick(rng));
  for (size_t i : taken) lines.push_back(testing::sale_line<Json>(items[i].id, items[i].price));
  return testing::cash_sale_of_lines<Json>(id, std::move(lines));
}

// One timed call; a failure is counted and kept, never fatal in the middle of the run. Only an
// answer asked for is parsed: the clients share the server's cores, and parsing every list
// would weigh on the server's figures.
Json timed(Client& c, const Road& road, const std::string& cmd, const Json& args, Seen& seen,
           bool record, bool parse = false) {
  auto t0 = Clock::now();
  Reply r = c.post(road.prefix + cmd, {road.header}, args.dump());
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ++seen.statuses[r.status];
  ++seen.versions[r.version];
  if (r.status != 200) {
    if (seen.failures.size() < 5)
      seen.failures.push_back(
          fmt::format("{} answered {} {}{}", cmd, r.status, r.error, r.body.substr(0, 200)));
    return nullptr;
  }
  if (record) {
    seen.ms[cmd].push_back(ms);
    seen.first_byte_ms[cmd].push_back(r.first_byte_ms);
  }
  if (!parse) return true;
  auto parsed = core::parse_json(r.body);
  return parsed ? *parsed : Json();
}

// A client's closed loop until `end`: a turn, then `think`.
void work(Client& c, const Road& road, const std::vector<Item>& items, Clock::time_point start,
          Clock::time_point end, std::chrono::milliseconds think, uint64_t seed, Seen& seen) {
  std::mt19937_64 rng(seed);
  std::this_thread::sleep_until(start);
  for (int turn = 0; Clock::now() < end; ++turn) {
    const std::string id = uuid();
    ++seen.sales_sent;
    Json sold = timed(c, road, "complete_sale", sale_of(items, rng, id), seen, true, true);
    if (sold.is_object()) {
      if (sold.value("id", "") != id) ++seen.wrong_sale;
      seen.receipts.push_back(sold.value("receipt_no", ""));
    }
    timed(c, road, "sales_today", Json::object(), seen, true);
    if ((turn + 1) % LIST_EVERY == 0) timed(c, road, "list_items", Json::object(), seen, true);
    std::this_thread::sleep_until(Clock::now() + think);
  }
}

struct Figures {
  size_t n = 0;
  double min = 0, median = 0, p99 = 0;
};

Figures figures_of(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return Figures{ms.size(), ms.front(), at(0.5), at(0.99)};
}

// The till's bridge as the program wires it: JSON text becomes the argument object.
void bridge_call(commands::Dispatcher& dispatcher, shell::BridgeCall call, shell::ReplyFn reply) {
  commands::Call c;
  c.name = call.name;
  c.headers = std::move(call.headers);
  if (call.body.empty()) {
    c.body = Json::object();
  } else {
    auto parsed = core::parse_json(call.body);
    if (!parsed) return reply(shell::refusal_reply("the command's arguments are not JSON"));
    c.body = std::move(*parsed);
  }
  const std::string name = c.name;
  bool handled = dispatcher.dispatch_command(std::move(c), [reply](commands::Answer a) {
    shell::BridgeReply r;
    r.status = a.ok ? 200 : 400;
    if (a.raw) {
      r.content_type = a.raw->content_type;
      r.body = std::string(a.raw->view());
    } else {
      r.body = a.value.dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace);
    }
    reply(std::move(r));
  });
  if (!handled) reply(shell::command_not_found(name));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int PHONES = argc > 2 ? std::atoi(argv[2]) : PHONES_DEFAULT;
  if (seconds <= 0 || PHONES <= 0 || PHONES > PHONES_DEFAULT)
    fail("usage: phones_bench [SECONDS [PHONES]]");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto made0 = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{ITEMS, MOVEMENTS, 1, 20, false});
  shop.checkpoint();
  std::printf("shop of %zu items and %zu movements made in %.1f s\n", ITEMS, MOVEMENTS,
              std::chrono::duration<double>(Clock::now() - made0).count());

  // The main computer as the program starts it, phones' routes and certificates included.
  hub::HostingOptions hosting;
  hosting.phone_dispatch = &commands::dispatch_phone_reply;
  hosting.lan_addresses = [] { return std::vector<std::string>{}; };
  auto till_port = hub::start_hosting(shop.till(), std::string("BENCHCODE"), hosting);
  if (!till_port) fail(till_port.error().message());
  uint16_t https_port = 0;
  {
    app::Services& services = shop.shared().services();
    std::lock_guard lock(services.hosting_mu);
    auto* running = services.hosting.get();
    if (!running || !running->https_port()) fail("the main computer has no phone port");
    https_port = *running->https_port();
  }
  const std::string ca_file = (shop.dir() / "tls" / "shop-ca.pem").string();

  // The till's window: its dispatcher over the till's App and the loopback bridge.
  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 4, .io_threads = 2});
  commands::Dispatcher dispatcher(commands::command_table(), runtime);
  dispatcher.state().manage(std::shared_ptr<app::App>(std::shared_ptr<void>{}, &shop.till()));
  auto bridge = shell::ServeServer::start(
      0,
      [&dispatcher](shell::BridgeCall call, shell::ReplyFn reply) {
        bridge_call(dispatcher, std::move(call), std::move(reply));
      },
      {}, &runtime);
  if (!bridge) fail(bridge.error().message());
  Client till(fmt::format("http://127.0.0.1:{}", (*bridge)->port()), "", false);
  const Road till_road{"/ipc/", fmt::format("{}: {}", shell::LAUNCH_HEADER, (*bridge)->token())};

  // The prices the sell screen would put on the lines.
  std::vector<Item> items;
  {
    Seen warm;
    Json listed = timed(till, till_road, "list_items", Json::object(), warm, false, true);
    if (!listed.is_array() || listed.size() != ITEMS) fail("list_items over the bridge failed");
    for (const auto& i : listed) items.push_back({i["id"], i["sell_price"]});
  }

  // Each phone: its own session, signed in as the owner, before the clock starts.
  const std::string secure = fmt::format("https://localhost:{}", https_port);
  std::vector<std::unique_ptr<Client>> phones;
  std::vector<Road> roads;
  for (int p = 0; p < PHONES; ++p) {
    phones.push_back(std::make_unique<Client>(secure, ca_file, p % 2 == 0));
    Reply made = phones.back()->post("/app/session", {}, "");
    if (made.status != 200) fail(fmt::format("session: {} {}", made.status, made.error));
    auto token = core::parse_json(made.body);
    if (!token) fail("session: " + made.body);
    roads.push_back({"/app/call/", "x-vantolo-session: " + (*token)["token"].get<std::string>()});
    Seen warm;
    Json who = timed(*phones.back(), roads.back(), "sign_in",
                     Json{{"userId", shop.owner_id()}, {"pin", "1234"}}, warm, false, true);
    if (!who.is_object()) fail("sign_in: " + (warm.failures.empty() ? "" : warm.failures[0]));
  }

  // Staggered over the first second, as phones in a shop are not in step.
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<Seen> seen(PHONES + 1);
  std::vector<std::thread> threads;
  for (int p = 0; p < PHONES; ++p) {
    threads.emplace_back([&, p] {
      work(*phones[p], roads[p], items, start + THINK * p / PHONES, end, THINK,
           static_cast<uint64_t>(p) + 1, seen[p]);
    });
  }
  threads.emplace_back(
      [&] { work(till, till_road, items, start, end, TILL_THINK, 1000, seen[PHONES]); });
  for (auto& t : threads) t.join();

  // Every answer checked against the database before anything stops.
  size_t sent = 0, wrong = 0, answered_sales = 0;
  std::map<long, size_t> statuses, phone_versions_h2, phone_versions_h1;
  std::vector<std::string> receipts, failures;
  std::map<std::string, std::vector<double>> phone_ms, till_ms, phone_first, till_first;
  // The phones' times by the protocol each half asked for.
  std::map<std::string, std::vector<double>> asked_h2_ms, asked_h1_ms;
  for (int c = 0; c <= PHONES; ++c) {
    const Seen& s = seen[c];
    sent += s.sales_sent;
    wrong += s.wrong_sale;
    answered_sales += s.receipts.size();
    receipts.insert(receipts.end(), s.receipts.begin(), s.receipts.end());
    failures.insert(failures.end(), s.failures.begin(), s.failures.end());
    for (auto [code, n] : s.statuses) statuses[code] += n;
    auto& into = c == PHONES ? till_ms : phone_ms;
    for (const auto& [cmd, v] : s.ms) into[cmd].insert(into[cmd].end(), v.begin(), v.end());
    if (c < PHONES) {
      auto& half = c % 2 == 0 ? asked_h2_ms : asked_h1_ms;
      for (const auto& [cmd, v] : s.ms) half[cmd].insert(half[cmd].end(), v.begin(), v.end());
    }
    auto& first = c == PHONES ? till_first : phone_first;
    for (const auto& [cmd, v] : s.first_byte_ms)
      first[cmd].insert(first[cmd].end(), v.begin(), v.end());
    if (c < PHONES) {
      auto& versions = c % 2 == 0 ? phone_versions_h2 : phone_versions_h1;
      for (auto [v, n] : s.versions) versions[v] += n;
    }
  }
  int64_t stored = 0, stored_receipts = 0;
  {
    auto g = shop.shared().lock();
    auto count = [&](const char* sql) -> int64_t {
      auto n = g.conn().query_int(sql);
      return n && *n ? **n : -1;
    };
    stored = count("SELECT COUNT(*) FROM sales");
    stored_receipts = count("SELECT COUNT(DISTINCT receipt_no) FROM sales");
  }
  (*bridge)->stop();
  hub::stop_hosting(shop.shared());
  runtime.shutdown();

  const std::set<std::string> distinct(receipts.begin(), receipts.end());
  size_t not_200 = 0, server_errors = 0;
  for (auto [code, n] : statuses) {
    if (code != 200) not_200 += n;
    if (code >= 500) server_errors += n;
  }

  auto versions_text = [](const std::map<long, size_t>& v) {
    std::string out;
    for (auto [version, n] : v) {
      const char* name = version == CURL_HTTP_VERSION_2_0   ? "HTTP/2"
                         : version == CURL_HTTP_VERSION_1_1 ? "HTTP/1.1"
                                                            : "none";
      out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, name);
    }
    return out;
  };
  std::printf("%d phones for %d s (a turn, then %lld ms), the till beside them (a turn every "
              "%lld ms)\n",
              PHONES, seconds, static_cast<long long>(THINK.count()),
              static_cast<long long>(TILL_THINK.count()));
  std::printf("phones asking for HTTP/2 were served: %s\n",
              versions_text(phone_versions_h2).c_str());
  std::printf("phones asking for HTTP/1.1 were served: %s\n",
              versions_text(phone_versions_h1).c_str());
  bool all_met = true;
  for (const char* cmd : COMMANDS) {
    Figures ph = figures_of(phone_ms[cmd]), br = figures_of(till_ms[cmd]);
    const double ratio = br.p99 > 0 ? ph.p99 / br.p99 : 0;
    const bool met = ph.p99 <= TARGET_MS && ratio <= TARGET_RATIO;
    all_met = all_met && met;
    std::printf("%-13s phones (%5zu calls): min %6.2f  median %6.2f  p99 %7.2f ms\n", cmd, ph.n,
                ph.min, ph.median, ph.p99);
    std::printf("%-13s bridge (%5zu calls): min %6.2f  median %6.2f  p99 %7.2f ms\n", "", br.n,
                br.min, br.median, br.p99);
    Figures h2 = figures_of(asked_h2_ms[cmd]), h1 = figures_of(asked_h1_ms[cmd]);
    std::printf("%-13s phones asking for HTTP/2: median %.2f p99 %.2f ms; for HTTP/1.1: median "
                "%.2f p99 %.2f ms\n",
                "", h2.median, h2.p99, h1.median, h1.p99);
    Figures phf = figures_of(phone_first[cmd]), brf = figures_of(till_first[cmd]);
    std::printf("%-13s first byte: phones median %.2f p99 %.2f ms; bridge median %.2f p99 %.2f "
                "ms\n",
                "", phf.median, phf.p99, brf.median, brf.p99);
    std::printf("%-13s phone/bridge: min %.2fx  median %.2fx  p99 %.2fx  (p99 <= %.0f ms and <= "
                "%.0fx: %s)\n",
                "", ph.min / br.min, ph.median / br.median, ratio, TARGET_MS, TARGET_RATIO,
                met ? "met" : "NOT met");
  }
  std::printf("sales sent %zu, answered %zu, stored %lld; answers for another id %zu; receipt "
              "numbers %zu answered, %zu distinct, %lld distinct stored\n",
              sent, answered_sales, static_cast<long long>(stored), wrong, receipts.size(),
              distinct.size(), static_cast<long long>(stored_receipts));
  std::printf("answers not 200: %zu (5xx: %zu)\n", not_200, server_errors);
  for (const auto& f : failures) std::printf("  %s\n", f.c_str());
  std::printf("targets: %s\n", all_met ? "met" : "NOT met");

  // Before the run the shop held no sales; each one sent is stored once, with its own number.
  if (server_errors != 0 || not_200 != 0) fail("some calls were not answered 200");
  if (wrong != 0 || answered_sales != sent || stored != static_cast<int64_t>(sent))
    fail("not one sale per request");
  if (distinct.size() != receipts.size() || stored_receipts != stored)
    fail("a receipt number was given twice");
  curl_global_cleanup();
  return 0;
}
