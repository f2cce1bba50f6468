// The resident size of a program after big answers, each beside its own baseline in the same
// run, with the heap set up as the program sets it (exec::bound_heap) and the real command paths:
// - the main computer at 50,000 items and 1,000,000 movements with 30 phones on its secure port
//   (their own sessions, signed in): the resident size after the first phone's item list,
//   against the size after all 30 fetched it at once, and after they all fetched it again
//   following a sale;
// - a till at the same size with a year of sales (365,000, no day closed), through its loopback
//   bridge: the resident size after its first year's report, against the size after 10 more year's
//   reports, each beside a till selling back to back through the bridge.
// Each part runs in a child process of its own, so neither's heap counts in the other's.
// Target: each at most 1.5 x its baseline.
#include <curl/curl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "app/setup.hpp"
#include "app/stock/stock.hpp"
#include "bridge_page.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "exec/heap.hpp"
#include "exec/runtime.hpp"
#include "generated_sales.hpp"
#include "generated_shop.hpp"
#include "hub/hosting.hpp"
#include "hub/hub.hpp"
#include "shell/bridge.hpp"
#include "shell/serve.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;
using core::Json;

constexpr int PHONES = 30;
constexpr int REPORTS = 10;

[[noreturn]] void stop_bench(const std::string& why) { throw std::runtime_error(why); }

// VmRSS of this process, in MB.
double resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One client's kept-alive connection: POST base + path with the given headers.
class Client {
 public:
  Client(std::string base, std::vector<std::string> headers, std::string ca_file = {})
      : base_(std::move(base)), h_(curl_easy_init()) {
    for (const auto& h : headers) headers_ = curl_slist_append(headers_, h.c_str());
    headers_ = curl_slist_append(headers_, "content-type: application/json");
    if (!ca_file.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h_, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void add_header(const std::string& h) { headers_ = curl_slist_append(headers_, h.c_str()); }

  // The body of a 200 answer; the bench stops on any other.
  std::string post(const std::string& path, const std::string& body) {
    std::string reply;
    const std::string url = base_ + path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(h_) != CURLE_OK) stop_bench(path + ": no answer");
    long code = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200)
      stop_bench(fmt::format("{} answered {}: {}", path, code, reply.substr(0, 200)));
    return reply;
  }

 private:
  std::string base_;
  curl_slist* headers_ = nullptr;
  CURL* h_;
};

// The heap's blocks in use (the database engine's page caches among them), in MB; what the heap
// keeps free is the rest of its size.
double in_use_mb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1e6;
}

void print_figure(const char* what, double baseline, double after) {
  fmt::print("{}: {:.0f} MB after the first, {:.0f} MB after, {:.2f}x (target at most 1.5x: {})\n",
             what, baseline, after, after / baseline, after <= 1.5 * baseline ? "met" : "NOT met");
}

void print_in_use(double baseline, double after) {
  fmt::print(
      "    of which heap blocks in use (page caches, kept lists): {:.0f} MB, then {:.0f} MB\n",
      baseline, after);
}

void phones_part() {
  bench::GeneratedShop shop(bench::ShopShape{
      .items = 50'000, .movements = 1'000'000, .barcode_every = 3, .categories = 20});
  shop.checkpoint();
  const bench::Stocked stocked = bench::stocked_items(shop.till());

  hub::HostingOptions hosting;
  hosting.phone_dispatch = &commands::dispatch_phone_reply;
  hosting.lan_addresses = [] { return std::vector<std::string>{}; };
  auto till_port = hub::start_hosting(shop.till(), std::string("BENCHCODE"), hosting);
  if (!till_port) stop_bench(till_port.error().message());
  uint16_t https_port = 0;
  {
    app::Services& services = shop.shared().services();
    std::lock_guard lock(services.hosting_mu);
    auto* running = services.hosting.get();
    if (!running || !running->https_port()) stop_bench("the main computer has no phone port");
    https_port = *running->https_port();
  }
  const std::string ca_file = (shop.dir() / "tls" / "shop-ca.pem").string();
  const std::string secure = fmt::format("https://localhost:{}", https_port);

  std::vector<std::unique_ptr<Client>> phones;
  for (int p = 0; p < PHONES; ++p) {
    phones.push_back(std::make_unique<Client>(secure, std::vector<std::string>{}, ca_file));
    auto token = core::parse_json(phones.back()->post("/app/session", ""));
    if (!token) stop_bench("no session");
    phones.back()->add_header("x-vantolo-session: " + (*token)["token"].get<std::string>());
    phones.back()->post("/app/call/sign_in",
                        core::dump(Json{{"userId", shop.owner_id()}, {"pin", "1234"}}));
  }
  auto all_fetch = [&] {
    std::vector<std::thread> at_once;
    for (int p = 0; p < PHONES; ++p)
      at_once.emplace_back([&, p] { (void)phones[p]->post("/app/call/list_items", "{}"); });
    for (auto& t : at_once) t.join();
  };
  auto t = Clock::now();
  const size_t bytes = phones[0]->post("/app/call/list_items", "{}").size();
  const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  const double baseline = resident_mb();
  const double in_use_baseline = in_use_mb();
  all_fetch();
  const double after_all = resident_mb();
  phones[0]->post("/app/call/complete_sale", bench::cash_sale_body(stocked, 1));
  all_fetch();
  const double after_again = resident_mb();
  fmt::print("main computer, 50,000 items, {} phones; the list is {:.1f} MB, its first read "
             "{:.0f} ms\n",
             PHONES, static_cast<double>(bytes) / 1e6, first_ms);
  print_figure("  all phones' lists", baseline, after_all);
  print_figure("  all again after a sale", baseline, after_again);
  print_in_use(in_use_baseline, in_use_mb());
  hub::stop_hosting(shop.shared());
}

void till_part() {
  bench::GeneratedShop shop(bench::ShopShape{
      .items = 50'000, .movements = 1'000'000, .barcode_every = 3, .categories = 20});
  auto written = bench::add_generated_sales(shop, bench::SalesShape{});
  shop.checkpoint();
  shop.set_time(365 * 86'400 + 9 * 3'600);
  if (!app::sign_in(shop.till(), shop.owner_id(), "1234")) stop_bench("the owner cannot sign in");
  {
    auto g = shop.shared().lock();
    if (auto moved = g.conn().exec("UPDATE device_local SET next_receipt_no = 9000000"); !moved)
      stop_bench(moved.error().message());
  }
  const bench::Stocked stocked = bench::stocked_items(shop.till());

  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 4, .io_threads = 2});
  commands::Dispatcher dispatcher(commands::command_table(), runtime);
  dispatcher.state().manage(std::shared_ptr<app::App>(std::shared_ptr<void>{}, &shop.till()));
  auto server = shell::ServeServer::start(
      0,
      [&dispatcher](shell::BridgeCall call, shell::ReplyFn reply) {
        bench::hand_over(dispatcher, std::move(call), std::move(reply));
      },
      {}, &runtime);
  if (!server) stop_bench(server.error().message());
  const std::string base = fmt::format("http://127.0.0.1:{}/ipc/", (*server)->port());
  const std::string token = fmt::format("{}: {}", shell::LAUNCH_HEADER, (*server)->token());
  Client office(base, {token});
  Client till(base, {token});
  const std::string year = R"({"request":{"from":"2026-01-01","to":"2026-12-31"}})";

  auto t = Clock::now();
  office.post("report", year);
  const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  const double baseline = resident_mb();
  const double in_use_baseline = in_use_mb();
  std::atomic<bool> stop{false};
  size_t sold = 0;
  std::thread seller([&] {
    while (!stop.load()) till.post("complete_sale", bench::cash_sale_body(stocked, ++sold));
  });
  for (int r = 0; r < REPORTS; ++r) office.post("report", year);
  stop = true;
  seller.join();
  const double after = resident_mb();
  fmt::print("till, 50,000 items, {} sales over a year, no day closed; a year's report {:.0f} ms\n",
             written.sales, first_ms);
  print_figure(fmt::format("  {} year's reports beside {} sales", REPORTS, sold).c_str(), baseline,
               after);
  print_in_use(in_use_baseline, in_use_mb());
  (*server)->stop();
}

// Runs `part` in a child process and waits for it.
bool in_child(const std::function<void()>& part) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    int code = 0;
    try {
      exec::bound_heap();
      curl_global_init(CURL_GLOBAL_DEFAULT);
      part();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      code = 1;
    }
    std::fflush(stdout);
    std::_Exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  bool ok = true;
  if (only.empty() || only == "phones") ok = in_child(phones_part) && ok;
  if (only.empty() || only == "till") ok = in_child(till_part) && ok;
  return ok ? 0 : 1;
}
