// The serve mode: embedded page on GET, commands on POST /ipc/<name> behind the launch token
// and a loopback Host, and the blocking run with its signal handling.
#include "shell/serve.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http_server.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/restart.hpp"
#include "shell/stop_signals.hpp"

namespace vantolo::shell {

namespace {

constexpr std::string_view IPC_PREFIX = "/ipc/";

// How far the start of this process has come; a server started on its own (tests) is ready.
enum class Phase { Starting, Updating, Ready };
std::atomic<Phase> phase{Phase::Ready};

constexpr std::string_view UPDATING_TITLE = "Vantolo is updating its records";
constexpr std::string_view UPDATING_TEXT =
    "The first start after an update can take a minute or two at a shop with many sales. Don't "
    "close Vantolo: the till opens here by itself when it is done.";

constexpr std::string_view UPDATING_CALL_TEXT =
    "Vantolo is updating its records. The first start after an update can take a minute or two "
    "at a shop with many sales: try again when it is done.";

std::mutex status_mu;
std::function<void(std::string_view, std::string_view)> status_shower;  // under status_mu
std::function<void()> on_records_updating;                              // under status_mu

// The page answered at any address before the till is ready: it asks again every two seconds,
// and the till's own page comes in its place once ready.
net::Response not_ready_page() {
  const bool updating = phase.load() == Phase::Updating;
  const std::string_view title = updating ? UPDATING_TITLE : "Vantolo is starting";
  const std::string_view text = updating ? UPDATING_TEXT : "The till opens here in a moment.";
  net::Response r = net::Response::bytes(
      503, "text/html; charset=utf-8",
      fmt::format("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{0}"
                  "</title></head><body><h1>{0}</h1><p>{1}</p></body></html>\n",
                  title, text));
  r.with_header("Refresh", "2");
  r.with_header("Content-Security-Policy", std::string(csp));
  r.with_header("Cache-Control", "no-store");
  return r;
}

// The answer to a call while the records are updated: the page's own word for a call that was
// not carried out, in words that say what is going on.
net::Response updating_answer() {
  net::Response r = net::Response::bytes(
      503, "application/json",
      core::write_error_body(core::AppError::offline(std::string(UPDATING_CALL_TEXT))).dump());
  r.with_header("Cache-Control", "no-store");
  return r;
}

std::string make_token() { return core::hex_encode(platform::random_bytes(32)); }

bool same_secret(std::string_view given, std::string_view expected) {
  // The length is no secret (always 64); the comparison of the digits takes the same time
  // wherever they differ.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

net::Response forbidden() { return net::Response::text(403, "forbidden"); }

// One call's way back to its connection. A call dropped because the program is restarting
// (restart_app among them) gets no answer at all: its connection is closed, and the server's
// own answer to a dropped handler (500) does not reach the page either.
class Pending {
 public:
  explicit Pending(net::Responder respond) : respond_(std::move(respond)) {}
  ~Pending() {
    if (respond_ && detail::restart_requested()) respond_(net::Response::no_answer());
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  void answer(net::Response r) {
    auto respond = std::move(respond_);
    respond_ = nullptr;
    if (respond) respond(std::move(r));
  }

 private:
  net::Responder respond_;
};

}  // namespace

struct ServeServer::Impl {
  mutable std::mutex token_mu;
  std::string token;       // under token_mu
  std::string last_token;  // under token_mu
  // Set once the server listens, while its threads may already read it for a first request.
  std::atomic<uint16_t> port{0};
  std::unique_ptr<CommandThread> commands;
  std::unique_ptr<net::HttpServer> http;

  bool loopback_host(std::string_view host) const {
    const uint16_t p = port.load();
    return host == fmt::format("127.0.0.1:{}", p) || host == fmt::format("localhost:{}", p);
  }

  // Run on the head alone, before any of the body is read: a page of another site, or one
  // reached through a rebound name, must neither reach a command nor make the program hold an
  // upload in memory.
  std::optional<net::Response> admit(const net::Request& head) const {
    if (!loopback_host(head.header("host"))) return forbidden();
    const std::string_view given = head.header(LAUNCH_HEADER);
    std::lock_guard lock(token_mu);
    if (same_secret(given, token)) return std::nullopt;
    // The last launch's page, while this start may yet take its token again: the call goes on
    // to be closed unanswered as the start is not done.
    if (phase.load() != Phase::Ready && !last_token.empty() && same_secret(given, last_token))
      return std::nullopt;
    return forbidden();
  }

  void ipc(net::Request req, net::Responder respond) {
    if (auto refused = admit(req)) return respond(std::move(*refused));
    // Before the till is ready a call is closed unanswered, as when nothing listened yet; while
    // the records are updated, a page that holds this launch's token (one left open across the
    // stop for the update) is told so in words, and what to do. Nothing of the call has run.
    switch (phase.load()) {
    case Phase::Ready:
      break;
    case Phase::Updating:
      return respond(updating_answer());
    case Phase::Starting:
      return respond(net::Response::no_answer());
    }
    BridgeCall call;
    call.name = percent_decode(std::string_view(req.path).substr(IPC_PREFIX.size()));
    call.body = std::move(req.body);
    call.headers = std::move(req.headers);
    call.headers.erase(std::string(LAUNCH_HEADER));
    auto pending = std::make_shared<Pending>(std::move(respond));
    commands->submit(std::move(call), [pending](BridgeReply reply) {
      net::Response r = reply.shared_body
                            ? net::Response::shared(reply.status, std::move(reply.content_type),
                                                    std::move(reply.shared_body))
                            : net::Response::bytes(reply.status, std::move(reply.content_type),
                                                   std::move(reply.body));
      r.with_header("Cache-Control", "no-store");
      pending->answer(std::move(r));
    });
  }

  static void asset(const net::Request& req, const net::Responder& respond) {
    if (phase.load() != Phase::Ready) return respond(not_ready_page());
    auto found = serve_embedded_asset(req.path);
    if (!found) return respond(net::Response::text(404, "not found"));
    net::Response r = net::Response::bytes(200, found->mime, std::string(found->bytes));
    r.with_header("Content-Security-Policy", std::string(csp));
    r.with_header("Cache-Control", "no-cache");
    respond(std::move(r));
  }
};

ServeServer::ServeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServeServer::~ServeServer() { stop(); }

core::Result<std::unique_ptr<ServeServer>>
ServeServer::start(uint16_t port, Dispatch dispatch, std::string token, exec::Runtime* runtime) {
  auto impl = std::make_unique<Impl>();
  impl->token = token.empty() ? make_token() : std::move(token);  // before any thread runs
  impl->commands = std::make_unique<CommandThread>(std::move(dispatch));
  Impl* self = impl.get();

  net::Router router;
  router.add_prefix(
      "POST", std::string(IPC_PREFIX),
      [self](net::Request req, net::Responder respond) {
        self->ipc(std::move(req), std::move(respond));
      },
      IPC_BODY_LIMIT, [self](const net::Request& head) { return self->admit(head); });
  router.add_prefix(
      "GET", "/", [](net::Request req, net::Responder respond) { Impl::asset(req, respond); }, 0);

  net::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  options.threads = 2;
  // Room for a couple of uploads at their largest at once; more wait for their turn (503).
  options.body_budget = 2 * IPC_BODY_LIMIT;
  options.max_connections = 128;
  options.default_headers = {{"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"}};
  impl->http =
      runtime ? std::make_unique<net::HttpServer>(std::move(router), std::move(options), *runtime)
              : std::make_unique<net::HttpServer>(std::move(router), std::move(options));
  impl->port.store(VANTOLO_TRY(impl->http->start()));
  return std::unique_ptr<ServeServer>(new ServeServer(std::move(impl)));
}

uint16_t ServeServer::port() const { return impl_->port.load(); }

std::string ServeServer::token() const {
  std::lock_guard lock(impl_->token_mu);
  return impl_->token;
}

std::string ServeServer::url() const {
  return fmt::format("http://127.0.0.1:{}/?t={}", impl_->port.load(), token());
}

void ServeServer::set_last_token(std::string token) {
  std::lock_guard lock(impl_->token_mu);
  impl_->last_token = std::move(token);
}

void ServeServer::take_last_token() {
  std::lock_guard lock(impl_->token_mu);
  if (!impl_->last_token.empty()) impl_->token = impl_->last_token;
}

void ServeServer::stop() {
  if (impl_->http) impl_->http->stop();
  // The command thread goes after the server: no new call can arrive once it is stopped.
  impl_->commands.reset();
}

namespace {

// Whether a listener could take `port` on the loopback address now (with the server's own
// SO_REUSEADDR, so a port left in TIME_WAIT counts as free, as it is for the program).
bool loopback_port_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return free;
}

// A port to suggest instead of a taken one: the next few above it that are free now (a person
// remembers a port near the one they chose), else none.
std::optional<uint16_t> free_port_near(uint16_t port) {
  constexpr int TRIES = 64;
  for (int i = 1; i <= TRIES; ++i) {
    const int next = port + i;
    const auto candidate = static_cast<uint16_t>(next > 65535 ? 1024 + (next - 65536) : next);
    if (loopback_port_free(candidate)) return candidate;
  }
  return std::nullopt;
}

// What the person who started the program reads when the page cannot be served; the system's
// own words go to the log.
std::string unserved_text(uint16_t port) {
  if (port == 0) return "vantolo: can't serve the page: no port could be opened on this computer.";
  const std::optional<uint16_t> free = free_port_near(port);
  if (!free)
    return fmt::format("vantolo: can't serve the page on port {}: another program is using it, or "
                       "the port isn't allowed. Start Vantolo with no port to take a free one.",
                       port);
  return fmt::format(
      "vantolo: can't serve the page on port {0}: another program is using it, or the port "
      "isn't allowed. Start Vantolo with another port (vantolo --serve {1} is free now), or "
      "with none to take a free one.",
      port, *free);
}

}  // namespace

int run_serve(uint16_t port, Dispatch dispatch, std::function<bool()> on_ready,
              exec::Runtime* runtime, std::filesystem::path port_file,
              std::function<void()> on_stop,
              std::function<void(uint16_t taken, uint16_t served)> on_moved,
              std::function<void(uint16_t port)> on_serving) {
  // A restarted program serves the address and token its predecessor handed over.
  std::string token;
  if (auto handed = detail::take_handoff()) {
    port = handed->port;
    token = std::move(handed->token);
  }
  // Only a port the program chose for itself gives way to a free one: a port asked for, or
  // handed over, is served or the start fails.
  std::optional<uint16_t> again;
  if (port == 0 && !port_file.empty()) again = remembered_port(port_file);
  const std::filesystem::path token_file =
      port_file.empty() ? std::filesystem::path() : port_file.parent_path() / SERVE_TOKEN_FILE;
  const bool handed_token = !token.empty();
  std::optional<std::pair<uint16_t, uint16_t>> moved;  // taken, served
  // A closed terminal (SIGHUP) is a stop like any other: the calls begun finish and the run is
  // marked as ended cleanly.
  const StopSignals signals;
  if (!signals.ok()) {
    std::perror("vantolo: eventfd");
    return 1;
  }
  const int fd = signals.fd();
  detail::set_loop_quitter([&signals] { signals.ask(); });

  int code = 0;
  phase = Phase::Starting;
  {
    auto server = again ? ServeServer::start(*again, dispatch, token, runtime)
                        : ServeServer::start(port, dispatch, token, runtime);
    if (again && !server) {
      const std::string why = server.error().message();
      server = ServeServer::start(0, std::move(dispatch), std::move(token), runtime);
      // The page's address changes with its port: a browser keeps what it kept per address, so
      // the page at the new one does not see what was kept at the old.
      if (server) {
        core::log_for("vantolo_lib")
            .warn("port {0}, the page's port at the last start, is taken by another program "
                  "({1}); the page is served on port {2} instead, a new address",
                  *again, why, (*server)->port());
        moved = std::pair{*again, (*server)->port()};
      } else {
        core::log_for("vantolo_lib")
            .warn("port {}, the page's port at the last start, is taken by another program ({})",
                  *again, why);
      }
    }
    // The last start's page may come back at this address: a start that updates its records
    // serves its token again (a token handed over by a restart is this page's already).
    if (server && !handed_token && !token_file.empty()) {
      if (auto last = remembered_token(token_file, (*server)->port())) {
        (*server)->set_last_token(std::move(*last));
        std::lock_guard lock(status_mu);
        on_records_updating = [s = server->get()] { s->take_last_token(); };
      }
    }
    const auto updating_done = [] {
      std::lock_guard lock(status_mu);
      on_records_updating = nullptr;
    };
    if (!server) {
      core::log_for("vantolo_lib").error("the page is not served: {}", server.error().message());
      fmt::print(stderr, "{}\n", unserved_text(again ? 0 : port));
      code = 1;
    } else if (on_ready && !on_ready()) {
      updating_done();
      (*server)->stop();
      code = 1;
    } else {
      updating_done();
      phase = Phase::Ready;
      // Kept once the start has made the data folder.
      if (!port_file.empty() && (*server)->port() != again) {
        if (auto kept = remember_port(port_file, (*server)->port()); !kept) {
          core::log_for("vantolo_lib")
              .warn("the served port is not kept for the next start: {}", kept.error().message());
        }
      }
      if (!token_file.empty()) {
        if (auto kept = remember_token(token_file, (*server)->port(), (*server)->token()); !kept) {
          core::log_for("vantolo_lib")
              .warn("the launch token is not kept for the next start: {}", kept.error().message());
        }
      }
      if (moved && on_moved) on_moved(moved->first, moved->second);
      // A stop asked for while the till was starting (or updating its records) ends it before
      // anyone is given an address that is about to go.
      pollfd p{fd, POLLIN, 0};
      int asked = 0;
      while ((asked = poll(&p, 1, 0)) < 0 && errno == EINTR) {
      }
      if (asked <= 0) {
        if (on_serving) on_serving((*server)->port());
        fmt::print("Vantolo is serving at {}\n", (*server)->url());
        std::fflush(stdout);
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
      }
      if (on_stop) on_stop();
      (*server)->stop();
      if (detail::restart_requested())
        detail::set_handoff({{(*server)->port(), (*server)->token()}});
    }
  }

  detail::set_loop_quitter({});
  return code;
}

void note_records_updating() {
  Phase was = Phase::Starting;
  phase.compare_exchange_strong(was, Phase::Updating);
  fmt::print("Vantolo is updating its records; the first start after an update can take a "
             "minute or two. The page opens when it is done.\n");
  std::fflush(stdout);
  std::function<void(std::string_view, std::string_view)> show;
  std::function<void()> take_token;
  {
    std::lock_guard lock(status_mu);
    show = status_shower;
    take_token = on_records_updating;
  }
  if (take_token) take_token();
  if (show) show(UPDATING_TITLE, UPDATING_TEXT);
}

void detail::set_status_shower(std::function<void(std::string_view, std::string_view)> show) {
  std::lock_guard lock(status_mu);
  status_shower = std::move(show);
}

std::optional<uint16_t> remembered_port(const std::filesystem::path& file) {
  // Read without waiting: a pipe in its place never holds the start.
  const platform::OwnFile got = platform::read_own_file(file, 64);
  if (got.kind != platform::OwnFile::Kind::File) return std::nullopt;
  auto port = parse_port(core::trim(got.text));
  if (!port || *port == 0) return std::nullopt;
  return port;
}

core::Status remember_port(const std::filesystem::path& file, uint16_t port) {
  return platform::write_run_file(file, fmt::format("{}\n", port));
}

std::optional<std::string> remembered_token(const std::filesystem::path& file, uint16_t port) {
  const platform::OwnFile got = platform::read_own_file(file, 256);
  if (got.kind != platform::OwnFile::Kind::File) return std::nullopt;
  const std::string line = core::trim(got.text);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos ||
      parse_port(std::string_view(line).substr(0, space)) != port)
    return std::nullopt;
  const std::string_view token = std::string_view(line).substr(space + 1);
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (token.size() != 64 || !std::ranges::all_of(token, hex)) return std::nullopt;
  return std::string(token);
}

core::Status remember_token(const std::filesystem::path& file, uint16_t port,
                            std::string_view token) {
  return platform::write_run_file(file, fmt::format("{} {}\n", port, token), true);
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace vantolo::shell
