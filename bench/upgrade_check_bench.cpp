// An upgrade step's check for broken references on a big shop's records (50,000 items and
// 1,000,000 stock movements; with "year", a year of sales on top, 1,000 a day), measured in one
// run: the schema's last step applied by the runner, which checks the tables the step reaches
// and those that refer to them, against the check of the whole database that was made before and
// after every step. Each round takes the step away and applies it again, then counts the whole
// database's broken references twice, the two taking turns. Prints min and median of each side
// and their ratio.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrations.hpp"
#include "generated_sales.hpp"
#include "generated_shop.hpp"

namespace {

using namespace vantolo;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 7;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void must(const core::Status& s, std::string_view what) {
  if (!s) throw std::runtime_error(fmt::format("{}: {}", what, s.error().message()));
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool year = argc > 1 && std::string_view(argv[1]) == "year";
  bench::GeneratedShop shop({.items = 50'000, .movements = 1'000'000});
  if (year) (void)bench::add_generated_sales(shop, {});
  shop.checkpoint();
  auto g = shop.shared().lock();
  db::Db& db = g.conn();
  const auto last = db::MIGRATIONS().size();
  std::vector<double> step, whole;
  for (int round = 0; round < ROUNDS; ++round) {
    must(db.exec("DROP TABLE phone_pin_places; PRAGMA user_version = " + std::to_string(last - 1) +
                 ";"),
         "take the step away");
    must(db.exec("PRAGMA foreign_keys = OFF;"), "foreign keys off");
    const auto began = Clock::now();
    must(db::run_migrations(db, db::MIGRATIONS(), static_cast<int64_t>(last) - 1), "step");
    step.push_back(ms_since(began));
    must(db.exec("PRAGMA foreign_keys = ON;"), "foreign keys on");
    const auto counted = Clock::now();
    for (int i = 0; i < 2; ++i) {
      auto n = db::count_fk_violations(db);
      if (!n) throw std::runtime_error(n.error().message());
    }
    whole.push_back(ms_since(counted));
  }
  const double s = median(step), w = median(whole);
  fmt::print("last step with its own check: min {:.1f} ms, median {:.1f} ms\n",
             *std::ranges::min_element(step), s);
  fmt::print("the whole database's check before and after it: min {:.1f} ms, median {:.1f} ms\n",
             *std::ranges::min_element(whole), w);
  fmt::print("step with the whole checks / step with its own: {:.1f}x\n", (s + w) / s);
  return 0;
}
