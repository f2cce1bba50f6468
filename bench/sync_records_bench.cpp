// Reading and writing a 1000-row PushRequest of mixed tables carrying photos (about 30 MB) with the
// sync records' own reader and writer, against a plain nlohmann-json parse and dump of the same
// bytes; the ratio is printed at the end of the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "core/sync_records.hpp"

namespace {

using namespace vantolo::core;

// Builds 1000 rows that cycle through four tables, 250 rows of each, and serialises them once with
// write_sync, so both benchmarks read identical bytes.
std::string make_body() {
  PushRequest push;
  // A jpeg of about 120 kB as a base64 data address, on every fourth row: 250 photos, 30 MB.
  std::string photo = "data:image/jpeg;base64,";
  // Appends one character at a time, i % 76 wrapping round the 76-character literal. The
  // 23-character prefix counts towards the size, so the loop stops at exactly 120,000 characters.
  for (int i = 0; photo.size() < 120'000; ++i)
    photo += "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcU"[i % 76];
  const std::string at = "2026-03-01T10:00:00.000Z";
  for (int i = 0; i < 1000; ++i) {
    // The row number padded to twelve digits keeps ids distinct: row 7 ends in 000000000007.
    std::string id = fmt::format("0f8fad5b-d9cb-469f-a165-{:012d}", i);
    DataObject common{{"id", id},         {"shop_id", "shop-1"},   {"created_at", at},
                      {"updated_at", at}, {"deleted_at", nullptr}, {"updated_by", "dev-1"}};
    Row row;
    switch (i % 4) {
    case 0:
      row.table = "item_photos";
      common["photo"] = photo;
      break;
    case 1:
      // The quotes in the name must be escaped in JSON and the é takes two bytes in UTF-8, so
      // strings are not all plain ASCII copies.
      row.table = "items";
      common.insert({{"name", fmt::format("Paracétamol 500 mg \"{}\"", i)},
                     {"barcode", fmt::format("600{:09d}", i)},
                     {"sell_price", 1250},
                     {"cost_price", 800},
                     {"pack_size", 24},
                     {"rx_only", false},
                     {"category_id", nullptr}});
      break;
    case 2:
      row.table = "sales";
      // The line break in void_reason gives the reader and writer a control character to escape.
      common.insert({{"receipt_no", fmt::format("A-{}", i)},
                     {"business_date", "2026-03-01"},
                     {"subtotal", 5000},
                     {"discount", 0},
                     {"total", 5000},
                     {"status", "completed"},
                     {"void_reason", "line one\nline two"}});
      break;
    default:
      row.table = "stock_movements";
      common.insert({{"item_id", id},
                     {"type", "sale"},
                     {"qty", -2},
                     {"unit_cost", 800},
                     {"note", nullptr},
                     {"cost_source", "last_cost"}});
      break;
    }
    row.data = std::move(common);
    push.rows.push_back(std::move(row));
  }
  return write_sync(push);
}

const std::string& body() {
  // Built once on first use; the references handed out stay valid for the whole run.
  static const std::string b = make_body();
  return b;
}

// Filled by RatioReporter and read by main after the run. Both hold milliseconds, the unit the
// benchmarks are registered with, and zero means no time was recorded.
double g_records_ns = 0, g_dom_ns = 0;

void BM_SyncRecordsReadWrite(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    auto push = read_sync<PushRequest>(b);
    if (!push) {
      // SkipWithError does not leave a range-based loop by itself, so the break is needed to keep
      // the failed result from being dereferenced below.
      state.SkipWithError(push.error().c_str());
      break;
    }
    std::string out = write_sync(*push);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the body once per iteration, although each iteration both reads and writes it; the
  // other benchmark counts the same way, so their throughputs compare.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(b);
    // An indent of -1 gives compact output, false leaves non-ASCII text unescaped, and the replace
    // handler substitutes invalid UTF-8 instead of throwing.
    std::string out = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Matches on the bare function name, since the full run name also carries the min_time
      // setting. The base class call then prints the usual table.
      if (r.run_name.function_name == "BM_SyncRecordsReadWrite")
        g_records_ns = r.GetAdjustedRealTime();
      if (r.run_name.function_name == "BM_NlohmannParseDump") g_dom_ns = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_SyncRecordsReadWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // This call also builds the body, before any benchmark starts timing.
  std::printf("PushRequest body: %zu bytes, 1000 rows\n", body().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Guards the division when the plain parse was filtered out. A result of 150 ms against 300 ms
  // prints 0.50x, so below 1 means the records' own code is faster.
  if (g_dom_ns > 0) {
    std::printf("sync records read+write / nlohmann parse+dump: %.2fx (%.1f ms vs %.1f ms)\n",
                g_records_ns / g_dom_ns, g_records_ns, g_dom_ns);
  }
  benchmark::Shutdown();
  return 0;
}
