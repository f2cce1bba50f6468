// The sync service on its own: an encrypted SQLite store keyed like the till's database, or a
// PostgreSQL database, served over HTTP until SIGTERM or SIGINT, after which the requests in
// flight are answered.
#include <fmt/format.h>
#include <signal.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "db/db.hpp"
#include "db/keystore.hpp"
#include "exec/runtime.hpp"
#include "platform/random.hpp"
#include "server/pg_store.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"

namespace {

using namespace vantolo;
namespace fs = std::filesystem;

spdlog::logger& log() { return core::log_for("vantolo_server"); }

int usage() {
  log().error("usage: vantolo-sync-service --listen ADDR:PORT "
              "(--sqlite FILE | --postgres CONNINFO) [--registration-code CODE]...");
  return 2;
}

int fail(const std::string& text) {
  log().error("vantolo-sync-service: {}", text);
  return 1;
}

// "127.0.0.1:8080", "[::1]:0".
bool parse_listen(std::string_view text, std::string& address, uint16_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view digits = text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  address = std::string(host);
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");

  std::string address;
  uint16_t port = 0;
  fs::path file;
  std::string conninfo;
  bool postgres = false;
  std::vector<std::string> codes;
  bool listen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--listen") {
      if (!parse_listen(argv[++i], address, port))
        return fail(std::string(argv[i]) + " is not an ADDRESS:PORT");
      listen = true;
    } else if (arg == "--sqlite") {
      file = argv[++i];
    } else if (arg == "--postgres") {
      conninfo = argv[++i];
      postgres = true;
    } else if (arg == "--registration-code") {
      codes.push_back(server::normalize_pairing_code(argv[++i]));
      if (codes.back().empty()) return fail("a registration code needs letters or digits");
    } else {
      return usage();
    }
  }
  if (!listen || file.empty() == !postgres) return usage();

  if (!postgres && !db::cipher_version_ok(db::cipher_version()))
    return fail("this program needs SQLCipher 4.6");

  // Every thread made from here on inherits the mask; the main thread alone takes the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  server::StoreResult<std::shared_ptr<server::Store>> store;
  if (postgres) {
    // The database need not be up yet: the store connects at its first request, and stores the
    // codes then.
    server::PgStoreOptions pg;
    pg.registration_codes = codes;
    store = server::open_postgres_store(conninfo, std::move(pg));
    codes.clear();
  } else {
    // The key file lives beside the store, as the till keeps "db.key" beside its own database.
    file = fs::absolute(file);
    const fs::path folder = file.parent_path();
    if (auto s = db::create_private_dir(folder); !s) return fail(s.error().message());
    auto key = db::load_or_create_db_key(folder, fs::exists(file), platform::fill_random);
    if (!key) return fail(key.error().message());
    store = server::open_sqlite_store(file, *key);
  }
  if (!store) return fail("could not open the store: " + store.error().text);
  // A code stored by an earlier start is kept as it is (spent stays spent).
  for (const std::string& code : codes) {
    if (auto s = (*store)->insert_registration_code(code); !s) return fail(s.error().text);
  }

  // The one executor: two I/O threads for the connections, four workers for the handlers'
  // store work, and a pool of two for owner-PIN hashes (made by the service).
  exec::Runtime runtime(exec::RuntimeOptions{.task_threads = 4, .io_threads = 2});
  server::ServiceOptions options;
  options.address = address;
  options.port = port;
  options.random = platform::fill_random;
  options.runtime = &runtime;
  options.pin_threads = 2;
  auto service = server::SyncService::start(*store, options);
  if (!service) return fail(service.error().message());
  std::string shown = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  // The program's one line on standard output: where it listens (tools and tests read it).
  fmt::print("vantolo-sync-service listening on http://{}:{}\n", shown, (*service)->port());
  std::fflush(stdout);
  log().info("listening on http://{}:{}", shown, (*service)->port());

  int signal = 0;
  sigwait(&stop_signals, &signal);
  // The stop order: no new request, answers in flight (bounded), then the runtime's threads
  // (I/O, handlers, PIN checks), then the store.
  (*service)->stop();
  runtime.shutdown();
  return 0;
}
