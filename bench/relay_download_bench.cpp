// Three tills resuming the download of a 200 MB installer (a sparse file with a mark every MiB)
// from the main computer at once, while a phone keeps calling a real command (list_items over
// 1,000 items, through the dispatcher) on the same server:
//  - the main computer's peak resident memory during the downloads, against the file's size and
//    against one round of the same downloads from a route that reads the whole installer into
//    memory for each request and copies the asked tail (the plain way, measured last);
//  - each download's bytes, compared with the file's as they arrive;
//  - the phone's command latency while the downloads run, against the same calls with none
//    running (alternating rounds in one process; min, median and p99 of each, and their ratios),
//    at loopback speed and once with each till paced as a shop's Wi-Fi carries it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "app/link/offer.hpp"
#include "commands/dispatcher.hpp"
#include "core/product.hpp"
#include "db/keystore.hpp"
#include "exec/runtime.hpp"
#include "generated_shop.hpp"
#include "hub/hub.hpp"
#include "hub/relay_routes.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "platform/random.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"

namespace {

using namespace vantolo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t FILE_SIZE = uint64_t{200} * 1024 * 1024;
constexpr uint64_t MARK_EVERY = uint64_t{1024} * 1024;
constexpr int TILLS = 3;
constexpr int ROUNDS = 12;
// 100 Mbit/s of Wi-Fi for each till.
constexpr uint64_t PACE = uint64_t{12} * 1000 * 1000;
const std::string TOKEN = "bench-till-token";

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  return fd;
}

void send_text(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) fail("send");
    sent += static_cast<std::size_t>(n);
  }
}

// The resident set's high-water mark of this process, in bytes.
uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
uint64_t current_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
// Lets the high-water mark start again from the current resident set.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A sparse installer: holes, with its own offset written at every MiB so a wrong byte shows.
fs::path make_installer(const fs::path& data) {
  fs::path folder = data / app::SHOP_UPDATE_FOLDER;
  fs::create_directories(folder);
  fs::path path = folder / app::installer_name(core::product_version());
  {
    std::ofstream out(path, std::ios::binary);
    for (uint64_t at = 0; at < FILE_SIZE; at += MARK_EVERY) {
      out.seekp(static_cast<std::streamoff>(at));
      out.write(reinterpret_cast<const char*>(&at), sizeof at);
    }
  }
  fs::resize_file(path, FILE_SIZE);
  app::Offer offer{std::string(core::product_version()),
                   "https://example.invalid/i.exe",
                   "c2ln",
                   std::string(64, '0'),
                   FILE_SIZE,
                   "",
                   false,
                   false};
  core::OrderedJson kept = core::OrderedJson::object();
  kept["offer"] = app::write_offer(offer);
  std::ofstream(folder / app::KEPT_OFFER_FILE, std::ios::binary) << core::dump(kept);
  return path;
}

// Reads one answer's body from `fd`, comparing it with the file from `offset`; stops after
// `stop_after` bytes of body (a till whose download is cut) or at the body's end. Answers the
// body bytes read, or fails on a wrong byte or a wrong head.
// Bytes a second a till reads at when paced (a shop's Wi-Fi); 0 reads as fast as loopback goes.
thread_local uint64_t t_pace = 0;

uint64_t read_body(int fd, int file, uint64_t offset, uint64_t expect_len, int expect_status,
                   uint64_t stop_after) {
  const auto started = Clock::now();
  std::vector<char> buf(64 * 1024), want(64 * 1024);
  std::string head;
  uint64_t got = 0;
  bool in_body = false;
  while (got < std::min(expect_len, stop_after)) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::size_t start = 0;
    if (!in_body) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (std::stoi(head.substr(9, 3)) != expect_status) fail("wrong status: " + head);
      if (head.find(fmt::format("Content-Length: {}", expect_len)) == std::string::npos)
        fail("wrong length: " + head);
      in_body = true;
      std::size_t body_in_head = head.size() - (end + 4);
      start = static_cast<std::size_t>(n) - body_in_head;
    }
    std::size_t len = static_cast<std::size_t>(n) - start;
    if (pread(file, want.data(), len, static_cast<off_t>(offset + got)) !=
        static_cast<ssize_t>(len))
      fail("the file could not be read back");
    if (std::memcmp(want.data(), buf.data() + start, len) != 0)
      fail(fmt::format("a wrong byte near {}", offset + got));
    got += len;
    if (t_pace > 0) {
      auto due = started + std::chrono::microseconds(got * 1'000'000 / t_pace);
      std::this_thread::sleep_until(due);
    }
  }
  return got;
}

// One till: the whole file asked, cut after a part, then resumed from there to the end.
void till_download(uint16_t port, const fs::path& installer, uint64_t cut_at, const char* route,
                   uint64_t pace) {
  t_pace = pace;
  int file = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
  auto ask = [&](std::optional<uint64_t> from) {
    int fd = connect_loopback(port);
    std::string range = from ? fmt::format("Range: bytes={}-\r\n", *from) : "";
    send_text(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Bearer {}\r\n{}Connection: close\r\n\r\n",
                              route, TOKEN, range));
    return fd;
  };
  int first = ask(std::nullopt);
  uint64_t have = read_body(first, file, 0, FILE_SIZE, 200, cut_at);
  ::close(first);
  if (have < cut_at) fail("the first part came short");
  int second = ask(have);
  uint64_t rest = read_body(second, file, have, FILE_SIZE - have, 206, FILE_SIZE);
  ::close(second);
  ::close(file);
  if (have + rest != FILE_SIZE) fail("the download came short");
}

struct Figures {
  double min = 0, median = 0, p99 = 0;
};
Figures figures_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return Figures{ms.front(), at(0.5), at(0.99)};
}

}  // namespace

int main() {
  bench::GeneratedShop shop(bench::ShopShape{1'000, 5'000, 1, 20, false});
  fs::path data = shop.dir() / "main";
  fs::create_directories(data);
  fs::path installer = make_installer(data);

  auto key = db::load_or_create_db_key(data, false, platform::fill_random);
  if (!key) fail(key.error().message());
  auto store = server::open_sqlite_store(data / "hub.db", *key);
  if (!store) fail(store.error().text);
  if (!(*store)->insert_registration_code("BENCHCODE")) fail("code");
  server::Registration reg{"BENCHCODE", "shop", "Bench shop",
                           server::Device{"dev-b", "shop", "Till B", "B", server::hash_token(TOKEN),
                                          std::nullopt, false},
                           0};
  if (auto r = (*store)->register_shop(reg); !r || !*r) fail("registration");

  // The main computer's runtime as start_hub makes it: two I/O threads, eight workers, and the
  // pool for installer reads.
  exec::RuntimeOptions as_the_hub;
  as_the_hub.task_threads = 8;
  as_the_hub.io_threads = 2;
  exec::Runtime runtime(as_the_hub);
  exec::BlockingPool& files = runtime.blocking_pool("main-computer-files", hub::FILE_READ_THREADS);
  auto state = std::make_shared<hub::RelayState>();
  state->store = *store;
  state->data_dir = data;
  state->clock = server::service_now;
  state->tasks = [&runtime](std::function<void()> f) {
    boost::asio::post(runtime.executor(), std::move(f));
  };
  state->blocking = [&files](std::function<void()> f) { files.post(std::move(f)); };
  net::Router router = hub::relay_router(state);

  // A phone's command: the real dispatcher over the shop's own App, on the same server.
  commands::Dispatcher dispatcher(commands::command_table(), 2);
  dispatcher.state().manage(std::shared_ptr<app::App>(std::shared_ptr<void>{}, &shop.till()));
  // As the phone route runs them: on a blocking worker, never on the I/O thread.
  exec::BlockingPool& phone_workers = runtime.blocking_pool("phone-commands", 2);
  router.add("POST", "/app/call/list_items", [&](net::Request, net::Responder done) {
    phone_workers.post([&dispatcher, done] {
      dispatcher.dispatch_command(
          commands::Call{"list_items", core::Json::object(), {}}, [done](commands::Answer a) {
            done(net::Response::bytes(a.ok ? 200 : 400, "application/json", core::dump(a.value)));
          });
    });
  });
  // The plain way, for the baseline: the whole installer read for each request, the tail copied.
  router.add("GET", "/whole/update/file", [&](net::Request req, net::Responder done) {
    files.post([&installer, req = std::move(req), done] {
      std::ifstream in(installer, std::ios::binary);
      std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto start = app::range_start(req.first_header("range")).value_or(0);
      if (start == 0) return done(net::Response::bytes(200, "application/octet-stream", whole));
      net::Response r = net::Response::bytes(206, "application/octet-stream", whole.substr(start));
      done(std::move(r));
    });
  });
  net::HttpServer server(std::move(router), net::ServerOptions{}, runtime);
  auto port = server.start();
  if (!port) fail(port.error().message());

  net::HttpClient phone;
  auto phone_call = [&]() {
    auto t0 = Clock::now();
    auto r =
        phone.send(net::ClientRequest{"POST",
                                      fmt::format("http://127.0.0.1:{}/app/call/list_items", *port),
                                      {{"Content-Type", "application/json"}},
                                      "{}"});
    if (!r || r->head.status != 200) fail("the phone's command failed");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (int i = 0; i < 20; ++i) phone_call();  // warm

  // The downloads alone first, for their pace with nothing beside them.
  auto alone0 = Clock::now();
  {
    std::vector<std::thread> tills;
    for (int t = 0; t < TILLS; ++t) {
      tills.emplace_back(till_download, *port, installer, FILE_SIZE / 4 * (t + 1) / 2,
                         "/orrinde/update/file", 0);
    }
    for (auto& t : tills) t.join();
  }
  double alone_seconds = std::chrono::duration<double>(Clock::now() - alone0).count();

  std::vector<double> quiet, busy;
  uint64_t rss_before = 0, rss_growth = 0;
  double download_seconds = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    // None running: as many calls as the busy half of the last round made, at least 200.
    std::size_t want = std::max<std::size_t>(200, busy.size() / std::max(1, round));
    for (std::size_t i = 0; i < want; ++i) quiet.push_back(phone_call());

    rss_before = current_rss();
    reset_peak_rss();
    std::atomic<bool> downloading{true};
    auto t0 = Clock::now();
    std::vector<std::thread> tills;
    for (int t = 0; t < TILLS; ++t) {
      tills.emplace_back(till_download, *port, installer, FILE_SIZE / 4 * (t + 1) / 2,
                         "/orrinde/update/file", 0);
    }
    std::thread phone_thread([&] {
      while (downloading.load()) busy.push_back(phone_call());
    });
    for (auto& t : tills) t.join();
    downloading = false;
    phone_thread.join();
    download_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    rss_growth = std::max(rss_growth, peak_rss() > rss_before ? peak_rss() - rss_before : 0);
  }
  // One round paced as a shop's Wi-Fi carries it, the phone calling throughout.
  std::vector<double> paced;
  {
    std::atomic<bool> downloading{true};
    std::vector<std::thread> tills;
    for (int t = 0; t < TILLS; ++t) {
      tills.emplace_back(till_download, *port, installer, FILE_SIZE / 4 * (t + 1) / 2,
                         "/orrinde/update/file", PACE);
    }
    std::thread phone_thread([&] {
      while (downloading.load()) paced.push_back(phone_call());
    });
    for (auto& t : tills) t.join();
    downloading = false;
    phone_thread.join();
  }
  // The baseline round, last, with no phone beside it.
  uint64_t whole_before = current_rss();
  reset_peak_rss();
  {
    std::vector<std::thread> tills;
    for (int t = 0; t < TILLS; ++t) {
      tills.emplace_back(till_download, *port, installer, FILE_SIZE / 4 * (t + 1) / 2,
                         "/whole/update/file", 0);
    }
    for (auto& t : tills) t.join();
  }
  uint64_t whole_growth = peak_rss() > whole_before ? peak_rss() - whole_before : 0;
  server.stop();
  runtime.shutdown();

  Figures q = figures_of(quiet), b = figures_of(busy);
  std::printf("%d rounds of %d resumed downloads of %llu MB each (%.2f s a round)\n", ROUNDS, TILLS,
              static_cast<unsigned long long>(FILE_SIZE >> 20), download_seconds / ROUNDS);
  std::printf(
      "every download's bytes equal the file's; alone, the %d took %.2f s (%.0f MB/s in all)\n",
      TILLS, alone_seconds, TILLS * static_cast<double>(FILE_SIZE) / 1e6 / alone_seconds);
  std::printf("peak resident growth during the downloads: %.1f MB, %.4f of the file's size "
              "(under 0.1: %s)\n",
              static_cast<double>(rss_growth) / 1e6,
              static_cast<double>(rss_growth) / static_cast<double>(FILE_SIZE),
              rss_growth * 10 < FILE_SIZE ? "met" : "NOT met");
  std::printf("the same downloads with the whole installer read per request: %.1f MB; "
              "streamed/whole %.4fx\n",
              static_cast<double>(whole_growth) / 1e6,
              static_cast<double>(rss_growth) /
                  static_cast<double>(std::max<uint64_t>(1, whole_growth)));
  std::printf(
      "phone list_items, none running (%zu calls): min %.2f ms, median %.2f ms, p99 %.2f ms\n",
      quiet.size(), q.min, q.median, q.p99);
  std::printf(
      "phone list_items, 3 downloads (%zu calls): min %.2f ms, median %.2f ms, p99 %.2f ms\n",
      busy.size(), b.min, b.median, b.p99);
  std::printf("during/none: min %.2fx, median %.2fx, p99 %.2fx\n", b.min / q.min,
              b.median / q.median, b.p99 / q.p99);
  Figures p = figures_of(paced);
  std::printf("phone list_items, 3 downloads at %llu MB/s each (%zu calls): min %.2f ms, median "
              "%.2f ms, p99 %.2f ms\n",
              static_cast<unsigned long long>(PACE / 1'000'000), paced.size(), p.min, p.median,
              p.p99);
  std::printf("paced/none: min %.2fx, median %.2fx, p99 %.2fx\n", p.min / q.min,
              p.median / q.median, p.p99 / q.p99);
  return 0;
}
