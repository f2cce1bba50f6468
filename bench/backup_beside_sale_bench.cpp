// A backup on a shop of 50,000 items and 1,000,000 stock movements (encrypted, WAL, synchronous
// FULL), measured two ways in one run:
// - make_backup (its copy opened and proven as a restore opens it, before it takes its name)
//   against a plain copy of the database file synced to the disk (copy, fsync, rename, folder
//   fsync) and against the row-by-row encrypted export of the same database under the same
//   password, the three taking turns, the first of each round rotating; then that check alone
//   on the last backup, to show its share;
// - complete_sale of a 5-line cash cart while make_backup runs on another thread, against the
//   same sale with nothing beside it. Each round sells while one backup runs, then as many sales
//   alone (the order swapping each round); a sale counts as beside the backup only when the
//   backup was still running as it returned. Sales are dated after the whole ledger.
// Prints min, median and p99 of each side and their ratios.
// Arguments: "year" adds a year of sales (1,000 a day) to the shop, which makes the database
// about 800 MB, a big shop's size after a year; "cost" measures only the backup against the
// synced copy (no row export, no sales beside a backup).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/backup/backup.hpp"
#include "app/sales/selling.hpp"
#include "app/setup.hpp"
#include "app/stock/stock.hpp"
#include "db/keystore.hpp"
#include "db/migrations.hpp"
#include "db/passphrase.hpp"
#include "generated_sales.hpp"
#include "generated_shop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantolo;
using Clock = std::chrono::steady_clock;

constexpr size_t ITEMS = 50'000;
constexpr size_t MOVEMENTS = 1'000'000;
constexpr size_t CART_LINES = 5;
constexpr size_t COPY_PAIRS = 4;
constexpr size_t SALE_ROUNDS = 4;
constexpr size_t MOST_SALES_BESIDE = 400;
constexpr const char* kPassword = "a long backup password";

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
  double min = 0, median = 0, p99 = 0;
};

Figures figures(std::vector<double> ms) {
  if (ms.empty()) throw std::runtime_error("no samples");
  std::sort(ms.begin(), ms.end());
  const size_t p99 = std::min(ms.size() - 1, ms.size() * 99 / 100);
  return Figures{ms.front(), ms[ms.size() / 2], ms[p99]};
}

void sync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + p.string());
  (void)::fsync(fd);
  ::close(fd);
}

// The floor a backup is measured against: the database file copied, on the disk, named.
double synced_copy(const fs::path& db_file, const fs::path& drive) {
  auto t = Clock::now();
  const fs::path part = drive / "copy.part", copy = drive / "copy.db";
  fs::copy_file(db_file, part, fs::copy_options::overwrite_existing);
  sync_path(part, O_RDONLY);
  fs::rename(part, copy);
  sync_path(drive, O_RDONLY | O_DIRECTORY);
  return ms_since(t);
}

fs::path g_last_backup;

double backup(bench::GeneratedShop& s, const fs::path& drive) {
  auto t = Clock::now();
  auto made = app::make_backup(s.till(), drive.string(), kPassword);
  if (!made) throw std::runtime_error(made.error().message());
  const double ms = ms_since(t);
  g_last_backup = *made;
  return ms;
}

// The check make_backup runs on its copy, as a restore runs it.
double check(const fs::path& file) {
  auto t = Clock::now();
  auto opened = app::check_backup_file(file.string(), kPassword);
  if (!opened) throw std::runtime_error(opened.error().message());
  opened->close();
  return ms_since(t);
}

// The row-by-row export into a file under the backup's password, from a snapshot connection.
double row_export(bench::GeneratedShop& s, const fs::path& drive) {
  auto t = Clock::now();
  auto conn = [&] {
    auto g = s.shared().lock();
    return db::open_beside(g.conn().db());
  }();
  if (!conn) throw std::runtime_error(conn.error().message());
  const fs::path file = drive / "export.part";
  fs::remove(file);
  auto version = db::schema_version(*conn);
  if (!version) throw std::runtime_error(version.error().message());
  auto made = db::export_encrypted_copy(*conn, file, kPassword, *version);
  if (!made) throw std::runtime_error(made.error().message());
  const double ms = ms_since(t);
  fs::remove(file);
  return ms;
}

class Seller {
 public:
  // Moves the clock past the ledger and signs the owner in again for it.
  explicit Seller(bench::GeneratedShop& s) : s_(s) {
    s_.set_time(static_cast<int64_t>(MOVEMENTS) + 86'400);
    if (auto in = app::sign_in(s_.till(), s_.owner_id(), "1234"); !in)
      throw std::runtime_error(in.error().message());
  }

  // One sale of its own items, dated a second after the one before.
  double sell() {
    app::NewSale sale;
    sale.id = fmt::format("bac0a1e0-0000-4000-8000-{:012}", next_);
    {
      auto g = s_.shared().lock();
      for (size_t j = 0; j < CART_LINES; ++j) {
        const size_t i = (next_ * CART_LINES + j) * 7 % ITEMS;
        auto item = app::load_item(g.conn(), s_.item_ids()[i]);
        if (!item) throw std::runtime_error(item.error().message());
        sale.lines.push_back(app::CartLine{item->id, 1, item->sell_price, false});
      }
    }
    s_.set_time(static_cast<int64_t>(MOVEMENTS) + 86'400 + static_cast<int64_t>(next_));
    ++next_;
    auto t = Clock::now();
    auto view = app::complete_sale(s_.till(), sale);
    if (!view) throw std::runtime_error(view.error().message());
    return ms_since(t);
  }

 private:
  bench::GeneratedShop& s_;
  size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto asked = [&](const char* what) {
    return std::find(args.begin(), args.end(), what) != args.end();
  };
  const bool cost_only = asked("cost");
  auto made = Clock::now();
  bench::GeneratedShop shop(bench::ShopShape{.items = ITEMS, .movements = MOVEMENTS});
  if (asked("year")) {
    (void)bench::add_generated_sales(shop, bench::SalesShape{});
    // The generated year used receipt numbers from 1 up; this till's own start past them.
    {
      auto g = shop.shared().lock();
      auto moved = g.conn().exec("UPDATE device_local SET next_receipt_no = 9000000");
      if (!moved) throw std::runtime_error(moved.error().message());
    }
    shop.checkpoint();
  }
  const fs::path db_file = shop.dir() / db::DB_FILE;
  const fs::path drive = shop.dir() / "drive";
  fs::create_directories(drive);
  fmt::print("generated in {:.1f} s: {} items, {} movements, {:.0f} MB database\n",
             std::chrono::duration<double>(Clock::now() - made).count(), ITEMS, MOVEMENTS,
             static_cast<double>(fs::file_size(db_file)) / 1e6);
  Seller seller(shop);
  for (int i = 0; i < 5; ++i) (void)seller.sell();

  std::vector<double> backups, copies, exports;
  for (size_t k = 0; k < COPY_PAIRS + 1; ++k) {
    double b = 0, c = 0, e = 0;
    for (size_t side = 0; side < 3; ++side) {
      switch ((side + k) % 3) {
      case 0:
        c = synced_copy(db_file, drive);
        break;
      case 1:
        b = backup(shop, drive);
        break;
      default:
        if (!cost_only) e = row_export(shop, drive);
        break;
      }
    }
    if (k == 0) continue;  // warm
    backups.push_back(b);
    copies.push_back(c);
    exports.push_back(e);
  }
  std::vector<double> checks;
  checks.reserve(COPY_PAIRS);
  for (size_t k = 0; k < COPY_PAIRS; ++k) checks.push_back(check(g_last_backup));
  const Figures bf = figures(backups), cf = figures(copies), ef = figures(exports);
  const Figures kf = figures(checks);
  fmt::print("{} rounds, backup, synced copy and row export taking turns\n", COPY_PAIRS);
  fmt::print("make_backup:            min {:8.1f} ms, median {:8.1f} ms\n", bf.min, bf.median);
  fmt::print("copy + fsync:           min {:8.1f} ms, median {:8.1f} ms\n", cf.min, cf.median);
  fmt::print("row export:             min {:8.1f} ms, median {:8.1f} ms\n", ef.min, ef.median);
  fmt::print("its check alone:        min {:8.1f} ms, median {:8.1f} ms (within make_backup)\n",
             kf.min, kf.median);
  fmt::print("backup / copy:          min {:.2f}x, median {:.2f}x (goal at most 6x)\n",
             bf.min / cf.min, bf.median / cf.median);
  fmt::print("row export / copy:      min {:.2f}x, median {:.2f}x\n", ef.min / cf.min,
             ef.median / cf.median);
  if (cost_only) return 0;

  std::vector<double> alone, beside;
  for (size_t round = 0; round < SALE_ROUNDS; ++round) {
    std::vector<double> this_beside;
    auto sell_beside = [&] {
      std::atomic<bool> done{false};
      auto running = std::async(std::launch::async, [&] {
        backup(shop, drive);
        done = true;
      });
      while (!done && this_beside.size() < MOST_SALES_BESIDE) {
        const double ms = seller.sell();
        if (!done) this_beside.push_back(ms);
      }
      running.get();
    };
    auto sell_alone = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) alone.push_back(seller.sell());
    };
    if (round % 2 == 0) {
      sell_beside();
      sell_alone(this_beside.size());
    } else {
      // As many alone first as the rounds before sold beside each backup.
      sell_alone(std::max<size_t>(beside.size() / round, 1));
      sell_beside();
    }
    beside.insert(beside.end(), this_beside.begin(), this_beside.end());
  }
  const Figures af = figures(alone), sf = figures(beside);
  fmt::print("{} rounds: {} sales beside a backup, {} alone, rounds swapping order\n", SALE_ROUNDS,
             beside.size(), alone.size());
  fmt::print("sale alone:             min {:6.1f} ms, median {:6.1f} ms, p99 {:6.1f} ms\n", af.min,
             af.median, af.p99);
  fmt::print("sale beside a backup:   min {:6.1f} ms, median {:6.1f} ms, p99 {:6.1f} ms\n", sf.min,
             sf.median, sf.p99);
  fmt::print("beside / alone:         min {:.2f}x, median {:.2f}x, p99 {:.2f}x (goal at most 2x)\n",
             sf.min / af.min, sf.median / af.median, sf.p99 / af.p99);
  return 0;
}
