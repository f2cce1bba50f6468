// make_backup over a till database of 100,000 sales against a plain copy of the same file,
// once synced to the disk as a backup is and once left in the page cache, with both ratios
// printed at the end of the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/app.hpp"
#include "app/backup/backup.hpp"
#include "app/setup.hpp"
#include "db/keystore.hpp"
#include "db/migrations.hpp"
#include "platform/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantolo;

// The drive folder lies inside the database's own temporary folder, so backups and copies land on
// the same file system as their source.
struct Fixture {
  fs::path dir, drive;
  std::shared_ptr<app::AppShared> shared;
  std::unique_ptr<app::App> till;

  Fixture() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vantolo-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    drive = dir / "drive";
    fs::create_directories(drive);
    auto key = db::load_or_create_db_key(dir, false, platform::fill_random);
    auto conn = db::open_database(dir / db::DB_FILE, *key);
    (void)conn->exec("PRAGMA foreign_keys = OFF;");
    (void)db::run_migrations(*conn, db::MIGRATIONS(), 0);
    (void)conn->exec("PRAGMA foreign_keys = ON;");
    shared =
        *app::AppShared::open(std::move(*conn), std::make_shared<app::FixedClock>(1'767'225'600));
    till = app::App::for_till(shared);
    till->with_data_dir(dir);
    auto owner = app::setup_shop(
        *till, app::SetupInput{"Kings", "1 Main St", "076000000", "Ama", "1234", false});
    // Held to the end of the constructor. The inserts share one transaction, so there is one
    // commit instead of 100,000, and the truncating checkpoint then moves the log into the main
    // file; without it, a copy of that file alone could miss sales.
    auto g = shared->lock();
    auto shop = app::read_device_shop_id(g.conn());
    (void)g.conn().exec("BEGIN;");
    auto ins = g.conn().prepare(
        "INSERT INTO sales (id, shop_id, receipt_no, user_id, device_id, business_date, subtotal, "
        "total,"
        " created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, '2026-01-01', 500, 500,"
        " '2026-01-01T09:00:00.000Z', '2026-01-01T09:00:00.000Z')");
    for (int i = 0; i < 100'000; ++i) {
      ins->bind_all(fmt::format("s{}", i), **shop, fmt::format("A-{}", i), owner->user_id,
                    shared->device_id());
      (void)ins->run();
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      ins->reset();
    }
    (void)g.conn().exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
  }
  // The app and the shared state are let go before their folder is deleted. The error_code form
  // keeps a failed removal from throwing out of a destructor.
  ~Fixture() {
    till.reset();
    shared.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, which each benchmark makes ahead of its timed loop, so filling the
// database is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// These hold milliseconds despite their names: GetAdjustedRealTime answers in the unit a benchmark
// is registered with. All three must keep the same unit or the ratios go wrong.
double g_backup_ns = 0, g_copy_ns = 0, g_synced_copy_ns = 0;

void sync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void BM_MakeBackup(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto path = app::make_backup(*f.till, f.drive.string(), "a long backup password");
    if (!path) state.SkipWithError(path.error().message().c_str());
  }
}

void BM_PlainFileCopy(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    fs::copy_file(f.dir / db::DB_FILE, f.drive / "copy.db", fs::copy_options::overwrite_existing);
  }
}

// The fair baseline: a backup must be on the disk before it is answered.
void BM_SyncedFileCopy(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const fs::path part = f.drive / "copy.part", copy = f.drive / "copy.db";
    fs::copy_file(f.dir / db::DB_FILE, part, fs::copy_options::overwrite_existing);
    sync_path(part, O_RDONLY);
    // The data is flushed before the rename, so the final name cannot point at unwritten content
    // after a crash; the folder's flush then makes the rename itself last.
    fs::rename(part, copy);
    sync_path(f.drive, O_RDONLY | O_DIRECTORY);
  }
}

// Collects each benchmark's mean time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // function_name is the bare name, without the "/iterations:5" suffix that the full name
      // carries.
      if (r.run_name.function_name == "BM_MakeBackup") g_backup_ns = r.GetAdjustedRealTime();
      if (r.run_name.function_name == "BM_PlainFileCopy") g_copy_ns = r.GetAdjustedRealTime();
      if (r.run_name.function_name == "BM_SyncedFileCopy")
        g_synced_copy_ns = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_MakeBackup)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SyncedFileCopy)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A copy benchmark left out by a filter leaves its figure at 0, and its ratio is skipped. With
  // 120 ms against 40 ms this prints 3.0x.
  if (g_synced_copy_ns > 0) {
    std::printf("make_backup / synced file copy: %.1fx (%.1f ms vs %.1f ms, 100,000 sales)\n",
                g_backup_ns / g_synced_copy_ns, g_backup_ns, g_synced_copy_ns);
  }
  if (g_copy_ns > 0) {
    std::printf("make_backup / unsynced file copy: %.1fx (%.1f ms vs %.1f ms, 100,000 sales)\n",
                g_backup_ns / g_copy_ns, g_backup_ns, g_copy_ns);
  }
  benchmark::Shutdown();
  return 0;
}
