// Sign-in cost against the bare argon2id check of the same PIN: what the session, tally and
// audit work adds on top of the hash. Prints the ratio at the end of the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/people/pins.hpp"
#include "app/setup.hpp"
#include "db/keystore.hpp"
#include "db/migrations.hpp"
#include "platform/random.hpp"

namespace {

using namespace vantolo;

// One freshly set-up shop in an encrypted database of its own, in a temporary folder that goes
// away with it. The constructor works in dependency order: folder, key, database, migrations,
// shared state, till, then the owner whose PIN both benchmarks check. A failure at any of these
// steps throws, so no benchmark runs on a half-built shop.
struct Shop {
  std::filesystem::path dir;
  std::shared_ptr<app::AppShared> shared;
  std::unique_ptr<app::App> till;
  std::string owner_id;
  std::string owner_hash;

  Shop() {
    // mkdtemp overwrites the six X's in place, so the path has to sit in a writable string; dir is
    // taken from it only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantolo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto key = db::load_or_create_db_key(dir, false, platform::fill_random);
    if (!key) throw std::runtime_error(key.error().message());
    auto conn = db::open_database(dir / "vantolo.db", *key);
    if (!conn) throw std::runtime_error(conn.error().message());
    // Migrations need the connection while it is still held here, because the next step moves it
    // into the shared state.
    if (auto r = db::run_migrations(*conn, db::MIGRATIONS(), 0); !r)
      throw std::runtime_error(r.error().message());
    auto s = app::AppShared::open(std::move(*conn));
    if (!s) throw std::runtime_error(s.error().message());
    shared = *s;
    till = app::App::for_till(shared);
    auto owner =
        app::setup_shop(*till, app::SetupInput{"Bench shop", "", "", "Owner", "1234", false});
    if (!owner) throw std::runtime_error(owner.error().message());
    owner_id = owner->user_id;
    // The hash is read back from the stored user, so the bare check runs against the one setup
    // wrote for this owner.
    owner_hash = app::load_user(*shared, owner_id).value().pin_hash;
  }
  ~Shop() {
    // Members are destroyed only after this body ends, so both are released by hand first;
    // otherwise they would still be held while the folder is deleted. The error_code overload
    // keeps a failed delete from throwing out of a destructor.
    till.reset();
    shared.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Shop& shop() {
  // Built on the first call and shared by both benchmarks. Each calls it before its loop, so the
  // setup stays out of the timings.
  static Shop s;
  return s;
}

void BM_VerifyPinHash(benchmark::State& state) {
  const std::string& hash = shop().owner_hash;
  for (auto _ : state) benchmark::DoNotOptimize(app::verify_pin_hash("1234", hash));
}
BENCHMARK(BM_VerifyPinHash)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SignIn(benchmark::State& state) {
  Shop& s = shop();
  for (auto _ : state) {
    auto r = app::sign_in(*s.till, s.owner_id, "1234");
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each run's time per iteration so the ratio can be printed once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the bare function name, which lacks the min_time suffix of the printed name. The time
  // is in the benchmark's own unit, milliseconds here. A failed run leaves no entry.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        per_iter[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_iter;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto v = reporter.per_iter.find("BM_VerifyPinHash");
  auto s = reporter.per_iter.find("BM_SignIn");
  // A benchmark that was filtered out or failed has no entry, and then no ratio is printed. With
  // 30 ms for sign-in and 25 ms for the bare check the line ends in 1.200x.
  if (v != reporter.per_iter.end() && s != reporter.per_iter.end() && v->second > 0) {
    fmt::print("sign_in / bare argon2id verify: {:.3f} ms / {:.3f} ms = {:.3f}x\n", s->second,
               v->second, s->second / v->second);
  }
  benchmark::Shutdown();
  return 0;
}
