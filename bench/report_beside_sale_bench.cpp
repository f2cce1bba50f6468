// A sale while a year's report runs, against a sale with nothing else running, through the real
// command path: HTTP on the loopback bridge, the bridge's command thread and the dispatcher, as
// the program wires them. The shop has 50,000 items, 1,000,000 movements and a year of sales
// (365,000), every day closed. Rounds alternate the two states, and which of the two goes first
// swaps every round; in the "beside" state a second client asks for the year's report back to
// back through its own connection for the whole block, so the block's sales meet every part of
// the report's run. Warm cache: one report and one block of sales run untimed first. Prints
// min, p50, p99 and the max of each state, their ratios and how many sales overlapped a report.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/money/close.hpp"
#include "app/stock/stock.hpp"
#include "bridge_page.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "exec/runtime.hpp"
#include "generated_sales.hpp"
#include "generated_shop.hpp"
#include "shell/bridge.hpp"
#include "shell/serve.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 8;           // each round one block of each state
constexpr size_t BLOCK_SALES = 60;  // sales per block

struct Quantiles {
  double min = 0, p50 = 0, p99 = 0, max = 0;
};

Quantiles quantiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return Quantiles{ms.front(), at(0.5), at(0.99), ms.back()};
}

[[noreturn]] void stop_bench(const std::string& why) { throw std::runtime_error(why); }

size_t keep_reply(char* data, size_t size, size_t n, void* to) {
  static_cast<std::string*>(to)->append(data, size * n);
  return size * n;
}

// One page's connection to the bridge: POST /ipc/<name> with the launch token.
class BridgePage {
 public:
  explicit BridgePage(const shell::ServeServer& server)
      : base_(fmt::format("http://127.0.0.1:{}/ipc/", server.port())),
        token_(fmt::format("{}: {}", shell::LAUNCH_HEADER, server.token())) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, token_.c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  }
  ~BridgePage() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  BridgePage(const BridgePage&) = delete;
  BridgePage& operator=(const BridgePage&) = delete;

  // The body of a 200 answer; the bench stops on any other.
  const std::string& call(const std::string& name, const std::string& body) {
    reply_.clear();
    const std::string url = base_ + name;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, keep_reply);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
    if (curl_easy_perform(curl_) != CURLE_OK) stop_bench(name + ": the bridge did not answer");
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200)
      stop_bench(fmt::format("{} answered {}: {}", name, code, reply_.substr(0, 300)));
    return reply_;
  }

 private:
  std::string base_, token_, reply_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

}  // namespace

int main() try {
  auto made = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{
      .items = 50'000, .movements = 1'000'000, .barcode_every = 3, .categories = 20});
  auto written = bench::add_generated_sales(shop, bench::SalesShape{});
  // Every day of the year closed, as the shop would have at each night.
  for (int d = 0; d < 365; ++d) {
    auto c = app::close_day(shop.till(), app::CloseInput{0, 0, std::string("bench"), 0});
    if (!c) stop_bench(c.error().message());
  }
  shop.checkpoint();
  fmt::print("generated and closed in {:.1f} s: 50,000 items, 1,000,000 movements, {} sales, {} "
             "lines, every day closed\n",
             std::chrono::duration<double>(Clock::now() - made).count(), written.sales,
             written.lines);

  // The generated year used receipt numbers from 1 up; this till's own start past them.
  {
    auto g = shop.shared().lock();
    auto moved = g.conn().exec("UPDATE device_local SET next_receipt_no = 9000000");
    if (!moved) stop_bench(moved.error().message());
  }

  const bench::Stocked stocked = bench::stocked_items(shop.till());

  // The program's wiring: the dispatcher over the runtime's pool, the loopback bridge handing
  // each call's JSON text to it through the command thread.
  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 4, .io_threads = 2});
  commands::Dispatcher dispatcher(commands::command_table(), runtime);
  dispatcher.state().manage(std::shared_ptr<app::App>(std::shared_ptr<void>{}, &shop.till()));
  auto server = shell::ServeServer::start(
      0,
      [&dispatcher](shell::BridgeCall call, shell::ReplyFn reply) {
        commands::Call c;
        c.name = call.name;
        c.headers = std::move(call.headers);
        auto args = core::parse_json(call.body, core::RepeatedKeys::KeepLast);
        if (!args) {
          reply(shell::refusal_reply(args.error()));
          return;
        }
        c.body = std::move(*args);
        const bool handled = dispatcher.dispatch_command(std::move(c), [reply](commands::Answer a) {
          reply(shell::BridgeReply{a.ok ? 200 : 400, "application/json", core::dump(a.value)});
        });
        if (!handled) reply(shell::command_not_found(call.name));
      },
      {}, &runtime);
  if (!server) stop_bench(server.error().message());
  BridgePage till(**server);

  size_t next_sale = 0;
  auto sell_one = [&]() -> double {
    const std::string body = bench::cash_sale_body(stocked, next_sale++);
    auto t = Clock::now();
    till.call("complete_sale", body);
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const std::string year = R"({"request":{"from":"2026-01-01","to":"2026-12-31"}})";

  // Warm: one report alone (timed, for scale) and one block of sales.
  double report_alone_ms = 0;
  {
    BridgePage office(**server);
    auto t = Clock::now();
    office.call("report", year);
    report_alone_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }
  for (size_t i = 0; i < BLOCK_SALES; ++i) sell_one();

  std::vector<double> alone, beside;
  size_t reports = 0, overlapped = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int half = 0; half < 2; ++half) {
      const bool with_report = (half == 0) == (round % 2 == 1);
      if (!with_report) {
        for (size_t i = 0; i < BLOCK_SALES; ++i) alone.push_back(sell_one());
        continue;
      }
      // The office asks for the year's report again as soon as one is answered, until the
      // block's last sale is answered; a sale counts as met by a report when one report was
      // running from before it was sent until after it was answered.
      std::atomic<bool> stop{false};
      std::atomic<int64_t> asked_at{-1}, answered_at{-1};
      std::atomic<bool> started{false};
      std::thread office([&] {
        BridgePage page(**server);
        while (!stop.load()) {
          asked_at = Clock::now().time_since_epoch().count();
          started = true;
          page.call("report", year);
          answered_at = Clock::now().time_since_epoch().count();
          ++reports;
        }
      });
      while (!started.load()) std::this_thread::yield();
      for (size_t i = 0; i < BLOCK_SALES; ++i) {
        const int64_t asked = asked_at.load();
        const bool running_before = answered_at.load() < asked;
        beside.push_back(sell_one());
        // The same report was running when the sale was sent and is still running now.
        if (running_before && asked_at.load() == asked && answered_at.load() < asked) ++overlapped;
      }
      stop = true;
      office.join();
    }
  }
  Quantiles a = quantiles(alone), b = quantiles(beside);
  fmt::print("a year's report alone through the bridge: {:.0f} ms\n", report_alone_ms);
  fmt::print("{} rounds: {} sales alone and {} beside {} year's reports ({} of them met by a "
             "report still running), alternating, the first state swapped each round; warm\n",
             ROUNDS, alone.size(), beside.size(), reports, overlapped);
  fmt::print("alone:  min {:.2f} ms, p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", a.min, a.p50,
             a.p99, a.max);
  fmt::print("beside: min {:.2f} ms, p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", b.min, b.p50,
             b.p99, b.max);
  fmt::print("beside / alone: min {:.2f}x, p50 {:.2f}x, p99 {:.2f}x (target p99 <= 2x: {})\n",
             b.min / a.min, b.p50 / a.p50, b.p99 / a.p99, b.p99 <= 2 * a.p99 ? "met" : "NOT met");
  server->get()->stop();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
