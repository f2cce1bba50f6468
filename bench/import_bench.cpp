// The import reader on a 20,000-row xlsx item list, against a fair floor: what any reader of
// that file must do at least, here unpacking the sheet and the shared strings from the archive
// and parsing each once with pugixml. The two alternate in one process, round after round, and
// the ratio of each round is printed (min and median) with the timings of Google Benchmark after
// it. Before the timings: the peak memory of reading a 20 MiB CSV file, against a process that
// only holds the same bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sheets/import_table.hpp"

namespace {

using namespace vantolo::sheets;

constexpr int ROWS = 20000;

const char* const CATEGORIES[] = {"Pain",      "Cold",    "Vitamins", "Baby", "Skin",
                                  "First aid", "Stomach", "Allergy",  "Eyes", "Dental"};

std::string sheet_xml() {
  std::string x =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  x +=
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>4</v></c><c r="F1" t="s"><v>5</v></c><c r="G1" t="s"><v>6</v></c><c r="H1" t="s"><v>7</v></c></row>)";
  for (int r = 2; r <= ROWS; ++r) {
    x += fmt::format(
        R"(<row r="{0}"><c r="A{0}" t="s"><v>{1}</v></c><c r="B{0}" t="s"><v>{2}</v></c><c r="C{0}"><v>{3}</v></c><c r="D{0}" t="s"><v>18</v></c><c r="E{0}"><v>{4}</v></c><c r="F{0}"><v>{5}</v></c><c r="G{0}"><v>{6}</v></c><c r="H{0}" s="1"><v>{7}</v></c></row>)",
        r, 19 + r - 2, 8 + r % 10, 6001234500000LL + r, (r % 500) / 4.0 + 0.25,
        (r % 500) / 2.0 + 0.5, r % 90, 46000 + r % 365);
  }
  return x + "</sheetData></worksheet>";
}

std::string shared_xml() {
  std::string x = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                  R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  for (const char* h : {"name", "category", "barcode", "unit", "cost price", "selling price",
                        "opening stock", "expiry date"})
    x += fmt::format("<si><t>{}</t></si>", h);
  for (const char* c : CATEGORIES) x += fmt::format("<si><t>{}</t></si>", c);
  x += "<si><t>box</t></si>";
  for (int r = 2; r <= ROWS; ++r)
    x += fmt::format("<si><t>Paracétamol {} mg, box of {}</t></si>", 100 + r % 900, r);
  return x + "</sst>";
}

struct Workbook {
  std::string bytes, sheet;
};

// The fair floor: both parts unpacked from the archive in memory and parsed once each.
bool fair_floor(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!z) return false;
  bool ok = true;
  for (const char* part : {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}) {
    zip_stat_t st;
    zip_file_t* f = zip_stat(z, part, 0, &st) == 0 ? zip_fopen(z, part, 0) : nullptr;
    if (!f) {
      ok = false;
      break;
    }
    std::string data(st.size, '\0');
    ok = zip_fread(f, data.data(), st.size) == static_cast<zip_int64_t>(st.size);
    zip_fclose(f);
    pugi::xml_document doc;
    ok = ok && doc.load_buffer_inplace(data.data(), data.size());
    benchmark::DoNotOptimize(doc.first_child());
    if (!ok) break;
  }
  zip_discard(z);
  return ok;
}

Workbook make_workbook() {
  Workbook w;
  w.sheet = sheet_xml();
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/></Types>)"},
      {"_rels/.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
           rel + R"(officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Items" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
           rel + R"(worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type=")" +
           rel + R"(sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId3" Type=")" +
           rel + R"(styles" Target="styles.xml"/></Relationships>)"},
      {"xl/styles.xml",
       R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)"},
      {"xl/sharedStrings.xml", shared_xml()},
      {"xl/worksheets/sheet1.xml", w.sheet},
  };
  std::string path = (std::filesystem::temp_directory_path() /
                      fmt::format("vantolo-import-bench-{}.xlsx", getpid()))
                         .string();
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : parts)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), 0);
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  w.bytes = s.str();
  std::filesystem::remove(path);
  return w;
}

const Workbook& workbook() {
  static const Workbook w = make_workbook();
  return w;
}

void BM_ReadImportTableXlsx(benchmark::State& state) {
  const Workbook& w = workbook();
  for (auto _ : state) {
    auto table = read_import_table("items.xlsx", w.bytes);
    if (!table || table->size() != ROWS) {
      state.SkipWithError("the workbook was not read");
      break;
    }
    benchmark::DoNotOptimize(table->data());
  }
}

void BM_FairFloor(benchmark::State& state) {
  const Workbook& w = workbook();
  for (auto _ : state) {
    if (!fair_floor(w.bytes)) {
      state.SkipWithError("the floor did not read the workbook");
      break;
    }
  }
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Rounds of the reader and the floor in turn; each round's ratio, then their min and median.
void alternate(int rounds) {
  const Workbook& w = workbook();
  std::vector<double> ratios, reader_ms, floor_ms;
  for (int r = 0; r < rounds + 2; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto table = read_import_table("items.xlsx", w.bytes);
    double a = ms_since(t0);
    if (!table || table->size() != ROWS) {
      std::printf("the workbook was not read: %s\n",
                  table ? "wrong row count" : table.error().message().c_str());
      return;
    }
    table = {};
    t0 = std::chrono::steady_clock::now();
    bool ok = fair_floor(w.bytes);
    double b = ms_since(t0);
    if (!ok) {
      std::printf("the floor did not read the workbook\n");
      return;
    }
    if (r < 2) continue;  // warm-up rounds
    reader_ms.push_back(a);
    floor_ms.push_back(b);
    ratios.push_back(a / b);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("read_import_table (xlsx) / fair floor (unzip + shared strings + one parse), %d "
              "alternating rounds after two to warm up, the file in memory: min %.2fx, median "
              "%.2fx (median %.1f ms vs %.1f ms)\n",
              rounds, *std::min_element(ratios.begin(), ratios.end()), median(ratios),
              median(reader_ms), median(floor_ms));
}

// A CSV item list of exactly 20 MiB: 20,000 records whose note field fills each to its share.
std::string csv_20mib(bool short_lines) {
  std::string s;
  s.reserve(MAX_IMPORT_BYTES);
  if (short_lines) {
    // Many short records: more than the row bound, read to the end before the refusal.
    while (s.size() + 6 <= MAX_IMPORT_BYTES) s += "a,1,2\n";
  } else {
    s += "name,category,barcode,unit,cost price,selling price,opening stock,note\n";
    const size_t share = (MAX_IMPORT_BYTES - s.size()) / (ROWS - 1);
    for (int r = 2; r <= ROWS; ++r) {
      std::string line = fmt::format("Paracétamol {} mg,{},600123450{:04d},box,{},{},{},", r % 900,
                                     CATEGORIES[r % 10], r, 1.25, 2.5, r % 90);
      line += std::string(share - line.size() - 1, 'x') + "\n";
      s += line;
    }
  }
  s.resize(MAX_IMPORT_BYTES, '\n');
  return s;
}

// Peak resident memory, in MiB, of a child process that makes the CSV and, when `read`, reads it.
double child_peak_mib(bool short_lines, bool read, std::string& outcome) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string csv = csv_20mib(short_lines);
    std::string said = fmt::format("{} bytes held", csv.size());
    if (read) {
      auto table = read_import_table("items.csv", csv);
      said = table ? fmt::format("{} rows read", table->size()) : table.error().message();
    }
    (void)!write(pipe_fds[1], said.data(), said.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  char buf[256];
  ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  close(pipe_fds[0]);
  outcome = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss / 1024.0;
}

}  // namespace

BENCHMARK(BM_ReadImportTableXlsx)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FairFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (bool short_lines : {false, true}) {
    std::string held, read;
    double base = child_peak_mib(short_lines, false, held);
    double peak = child_peak_mib(short_lines, true, read);
    std::printf("20 MiB CSV (%s): peak %.1f MiB reading (%s) vs %.1f MiB holding the bytes (%s): "
                "%.1f MiB for the reading\n",
                short_lines ? "3,495,253 short records" : "20,000 records", peak, read.c_str(),
                base, held.c_str(), peak - base);
  }
  // Both timings reuse the process's memory rather than map fresh pages each time: on a virtual
  // machine the cost of a first touch varies with its neighbours far more than the work does.
  mallopt(M_MMAP_THRESHOLD, 32 * 1048576);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1048576);
  std::printf("xlsx: %zu bytes, sheet XML %zu bytes, %d rows\n", workbook().bytes.size(),
              workbook().sheet.size(), ROWS);
  alternate(21);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
