// A mutation fuzzer over one of the import readers (chosen at build time: CSV text, zip packages
// of XML parts, compound files of BIFF8 records, zip packages of BIFF12 records). Starting from a
// folder of seed files it feeds mutated files to read_import_table for a bounded time. Mutations
// work inside the container where there is one (a part of a package, the workbook stream of a
// compound file) and on the raw bytes too. It stops with a non-zero status when a read answers
// something the reader must never answer: an error outside the known texts, a table past the
// bounds, text that is not UTF-8, rows of a sheet of unequal width, two reads of the same bytes
// that differ, or CSV that does not read back to the same table. Crashes end it too (run it under
// the sanitizers). Each read's processor time and the most memory it held at once are recorded
// (the memory by a counting operator new, tests/sheets/heap_peak.cpp); a read that holds more
// than its bound fails the run: the upload's size, plus one decoded copy (the CSV text decoded,
// at most three bytes for each byte of the file; a stored part or a compound file's stream, no
// larger than the file; an entry a mutation made deflated, at most 1032 bytes for each byte and
// never past the 64 MiB a part may unpack to), plus a fixed margin of 128 MiB for the table at its
// own bounds. The slowest and the heaviest inputs it met are written to a folder and named at the
// end, so a read that costs far more than its size warrants can be taken apart; --replay measures
// one file.
//
//   fuzz_import_<kind> [--seconds N] [--iterations N] [--seed N] [--fault-file F]
//                      [--slow-dir DIR] [--keep-slow N] CORPUS_DIR
//   fuzz_import_<kind> --replay FILE
#include <sys/resource.h>
#include <time.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "sheets/heap_peak.hpp"
#include "sheets/import_table.hpp"
#include "sheets/reader.hpp"
#include "support/compound_file.hpp"

#ifndef FUZZ_KIND
#error "FUZZ_KIND must name the reader: csv, zip, xls or xlsb"
#endif
#define FUZZ_TEXT_(k) #k
#define FUZZ_TEXT(k) FUZZ_TEXT_(k)

namespace {

using namespace vantolo::sheets;

const std::string KIND = FUZZ_TEXT(FUZZ_KIND);
const bool IS_CSV = KIND == "csv", IS_XLS = KIND == "xls";

using Entries = std::vector<std::pair<std::string, std::string>>;

// ---- Containers ----

using vantolo::testing::cfb::put16;
using vantolo::testing::cfb::put32;

// A zip archive of stored entries, so that mutations of a part reach the reader unchanged.
std::string zip_stored(const Entries& entries) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& s) {
      put16(s, 20);
      put16(s, 0);
      put16(s, 0);
      put16(s, 0);
      put16(s, 0x21);
      put32(s, crc);
      put32(s, static_cast<uint32_t>(data.size()));
      put32(s, static_cast<uint32_t>(data.size()));
      put16(s, static_cast<uint32_t>(name.size()));
      put16(s, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out += name + data;
    put32(central, 0x02014b50);
    put16(central, 20);
    common(central);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += name;
  }
  uint32_t at = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, at);
  put16(out, 0);
  return out;
}

Entries zip_entries(const std::string& bytes) {
  Entries out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!z) {
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) continue;
    std::string data;
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
    out.emplace_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0), std::move(data));
  }
  zip_discard(z);
  return out;
}

// A compound file holding the stream as "Workbook" in regular sectors, one FAT sector long.
std::string compound_file(std::string stream) {
  if (stream.size() < 4096) stream.resize(4096, '\0');
  if (stream.size() > 124 * 512) stream.resize(124 * 512);
  return vantolo::testing::cfb::regular_file(std::move(stream));
}

// A seed taken apart: the CSV text, the workbook stream, or the parts of a package.
Entries take_apart(const std::string& file) {
  if (IS_CSV) return {{"", file}};
  if (IS_XLS) {
    bool missing = false;
    auto stream = read_compound_stream(file, u"Workbook", missing);
    if (!stream || missing) return {};
    return {{"Workbook", *stream}};
  }
  return zip_entries(file);
}

std::string put_together(const Entries& e) {
  if (IS_CSV) return e.empty() ? "" : e[0].second;
  if (IS_XLS) return compound_file(e.empty() ? "" : e[0].second);
  return zip_stored(e);
}

// ---- Mutations ----

std::string le32(uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}

std::vector<std::string> tokens() {
  if (IS_CSV)
    return {"\"",
            "\"\"",
            ",",
            ";",
            "\r",
            "\n",
            "\r\n",
            "\xEF\xBB\xBF",
            "\xE9",
            "\xC3",
            "\xE2\x82",
            "\xF0\x9F",
            "\xED\xA0\x80",
            "\xF4\x90\x80\x80",
            " ",
            "\t",
            "\xC2\xA0",
            "\xE3\x80\x80",
            ",,,,,,,,,,,,,,,,",
            "\"a\"\"b\"",
            "\"\r\n\""};
  if (KIND == "zip")
    return {"<c r=\"XFD1048576\"><v>1</v></c>",
            "<row r=\"1048576\">",
            "<row r=\"0\">",
            " t=\"s\"",
            " t=\"e\"",
            " t=\"b\"",
            " t=\"d\"",
            " t=\"str\"",
            " t=\"inlineStr\"",
            "<is><t>x</t></is>",
            "<v>",
            "</v>",
            "<v>1e308</v>",
            "<v>nan</v>",
            "<v>99999999999</v>",
            "_x000D_",
            "_xD800_",
            "&amp;",
            "&#0;",
            "&#xFFFF;",
            "<![CDATA[",
            "]]>",
            " s=\"1\"",
            " s=\"4294967295\"",
            " r=\"ZZZZ1\"",
            " r=\"A0\"",
            "</row>",
            "<row>",
            "<c>",
            " table:number-rows-repeated=\"1048576\"",
            " table:number-columns-repeated=\"16384\"",
            " table:number-rows-repeated=\"18446744073709551615\"",
            " office:value-type=\"float\"",
            " office:value-type=\"date\" office:date-value=\"2024-02-30T25:00:00\"",
            " office:value-type=\"time\" office:time-value=\"PT1e308H\"",
            " calcext:value-type=\"error\"",
            "<text:s text:c=\"4294967295\"/>",
            "<table:table-row>",
            "</table:table-row>",
            "<table:table-cell office:value-type=\"string\"><text:p>x</text:p></table:table-cell>",
            " r:id=\"rId1\"",
            " Target=\"../../../x\"",
            " Target=\"/\"",
            "<sheet name=\"a\" r:id=\"rId3\"/>",
            "<numFmt numFmtId=\"0\" formatCode=\"[h]\"/>",
            "<text:span>",
            "</text:span>",
            "<table:table-row-group>",
            "</table:table-row-group>",
            "<!DOCTYPE a [<!ENTITY e \"x\">]>",
            "<!-- -->",
            "<?pi x?>",
            "&#x10FFFF;",
            "&e;",
            "<si/>",
            "<row/>",
            "<x:c r=\"A1\">",
            "<xf numFmtId=\"14\"/>",
            "\xFF",
            "\xC3"};
  if (IS_XLS)
    return {std::string("\xFD\x00\x0A\x00", 4),
            std::string("\x3C\x00", 2),
            std::string("\xFC\x00", 2),
            std::string("\x06\x00\x14\x00", 4),
            std::string("\x07\x02", 2),
            std::string("\xBD\x00", 2),
            std::string("\x0A\x00\x00\x00", 4),
            std::string("\x09\x08\x10\x00\x00\x06\x10\x00", 8),
            std::string("\x85\x00", 2),
            std::string("\xE0\x00", 2),
            std::string("\x1E\x04", 2),
            std::string("\x05\x02\x08\x00", 4),
            std::string("\x7E\x02\x0A\x00", 4),
            std::string("\x04\x02", 2),
            std::string("\xFF\xFF", 2),
            le32(0xFFFFFFFF),
            le32(0x7FFFFFFF),
            le32(0),
            le32(20000),
            std::string("\x01", 1),
            std::string("\x08", 1)};
  return {std::string("\x07\x0C", 2),
          std::string("\x00\x19", 2),
          std::string("\x02\x0C", 2),
          std::string("\x05\x10", 2),
          std::string("\x06\x0A", 2),
          std::string("\x9C\x01", 2),
          std::string("\x91\x01\x00", 3),
          std::string("\x92\x01\x00", 3),
          std::string("\xE9\x04\x04", 3),
          std::string("\xEA\x04\x00", 3),
          std::string("\x2F\x10", 2),
          std::string("\x2C", 1),
          std::string("\xFF\xFF\xFF\x7F", 4),
          le32(0xFFFFFFFF),
          le32(0x7FFFFFFF),
          le32(0),
          le32(20000),
          le32(16384),
          std::string("\x13", 1)};
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed), tokens_(tokens()) {}

  size_t below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  std::string bytes(std::string s, const std::vector<Entries>& pool) {
    int rounds = 1 + static_cast<int>(below(4));
    for (int r = 0; r < rounds; ++r) {
      size_t pos = below(s.size() + 1);
      switch (below(8)) {
      case 0:
        if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
        break;
      case 1:
        s.insert(pos, 1, static_cast<char>(below(256)));
        break;
      case 2:
        if (!s.empty()) s.erase(below(s.size()), 1 + below(16));
        break;
      case 3: {
        if (s.empty()) break;
        std::string part = s.substr(below(s.size()), 1 + below(256));
        s.insert(below(s.size() + 1), part);
        break;
      }
      case 4:
      case 5:
        s.insert(pos, tokens_[below(tokens_.size())]);
        break;
      case 6: {  // a stretch of another seed's part
        const Entries& other = pool[below(pool.size())];
        if (other.empty()) break;
        const std::string& o = other[below(other.size())].second;
        if (o.empty()) break;
        std::string part = o.substr(below(o.size()), 1 + below(128));
        if (!s.empty())
          s.replace(below(s.size()), below(32), part);
        else
          s = part;
        break;
      }
      default:  // a little-endian count changed to an edge value
        if (s.size() >= 4) {
          static const uint32_t EDGES[] = {0, 1, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 20001, 8224};
          std::string v = le32(EDGES[below(8)]);
          s.replace(below(s.size() - 3), 1 + below(4), v.substr(0, 1 + below(4)));
        }
        break;
      }
    }
    if (s.size() > (1u << 20)) s.resize(1u << 20);
    return s;
  }

  Entries entries(Entries e, const std::vector<Entries>& pool) {
    if (e.empty()) return e;
    size_t which = below(e.size());
    switch (below(IS_CSV || IS_XLS ? 1 : 10)) {
    case 0:
    default:
      e[which].second = bytes(std::move(e[which].second), pool);
      break;
    case 1:  // drop a part
      e.erase(e.begin() + static_cast<std::ptrdiff_t>(which));
      break;
    case 2:  // a part under another part's name
      e[which].first = e[below(e.size())].first;
      break;
    }
    return e;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> tokens_;
};

// ---- What every answer must be ----

std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 600)) {
    char buf[8];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string fault_file;

[[noreturn]] void fault(const std::string& what, const std::string& file) {
  std::fprintf(stderr, "fuzz_import_%s: %s\n  file (%zu bytes): %s\n", KIND.c_str(), what.c_str(),
               file.size(), shown(file).c_str());
  if (!fault_file.empty()) {
    std::ofstream out(fault_file, std::ios::binary);
    out << file;
    std::fprintf(stderr, "  written to %s\n", fault_file.c_str());
  }
  std::exit(1);
}

// The delimiter the reader will choose for a text: by the first line's semicolons and commas.
char chosen_delimiter(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  size_t semis = 0, commas = 0;
  for (char c : first) {
    semis += c == ';';
    commas += c == ',';
  }
  return semis > commas ? ';' : ',';
}

// The table as CSV with every field quoted, under a delimiter the reader will choose again;
// "" when neither works (a quoted first field whose line break hides the delimiters).
std::string csv_written(const SheetTable& t) {
  for (char d : {',', ';'}) {
    std::string out;
    for (const SheetRow& row : t) {
      for (size_t c = 0; c < row.size(); ++c) {
        if (c) out.push_back(d);
        out.push_back('"');
        for (char ch : row[c].text) {
          if (ch == '"') out.push_back('"');
          out.push_back(ch);
        }
        out.push_back('"');
      }
      out += "\r\n";
    }
    if (chosen_delimiter(out) == d) return out;
  }
  return "";
}

const std::string_view KNOWN[] = {"the file is empty",
                                  "the file is too big (20 MB at most)",
                                  "could not read the CSV file: ",
                                  "could not open the spreadsheet: ",
                                  "the spreadsheet has no sheets",
                                  "could not read the first sheet: ",
                                  "the file has more than 20000 rows: split it into smaller files"};

// The most one read of the file may hold at once (see the top of this file).
size_t memory_bound(size_t size) {
  size_t decoded = IS_CSV   ? 3 * size
                   : IS_XLS ? size + 4096
                            : std::min<size_t>(1032 * size, 64 * 1048576) + 3 * size;
  return heap_peak::read_bound(size, decoded);
}

// The most memory the last check's first read held at once.
size_t last_peak = 0;

// Reads the file and checks the answer; answers whether a table came back.
bool check(const std::string& file) {
  const std::string name = IS_CSV ? "fuzz.csv" : "";
  heap_peak::start();
  auto first = read_import_table(name, file);
  last_peak = heap_peak::peak();
  if (last_peak > memory_bound(file.size()))
    fault("a read held " + std::to_string(last_peak) + " bytes at once, more than its bound of " +
              std::to_string(memory_bound(file.size())),
          file);
  auto again = read_import_table(name, file);
  if (first.has_value() != again.has_value() || (first && *first != *again) ||
      (!first && first.error().message() != again.error().message()))
    fault("two reads of the same bytes differ", file);
  if (!first) {
    const std::string message = first.error().message();
    if (first.error().kind() != vantolo::core::AppError::Kind::Invalid)
      fault("an error that is not \"invalid\": " + message, file);
    bool known = false;
    for (std::string_view k : KNOWN) known |= message.starts_with(k);
    if (!known || !vantolo::core::is_valid_utf8(message))
      fault("an error outside the known texts: " + shown(message), file);
    return false;
  }
  const SheetTable& t = *first;
  // Bytes that lost their container's signature are read as CSV text, under the CSV rules.
  const bool sheet = !IS_CSV && (file.starts_with("PK") ||
                                 file.starts_with(std::string_view("\xD0\xCF\x11\xE0", 4)));
  if (t.size() > MAX_IMPORT_ROWS) fault("more rows than the bound", file);
  size_t cells = 0;
  for (const SheetRow& row : t) {
    if (row.size() > MAX_IMPORT_COLUMNS) fault("a row wider than the bound", file);
    if (sheet && row.size() != t[0].size()) fault("sheet rows of unequal width", file);
    if (!sheet && row.empty()) fault("a CSV row without cells", file);
    cells += row.size();
    for (const SheetCell& c : row) {
      if (c.kind == SheetCell::Kind::Text && !vantolo::core::is_valid_utf8(c.text))
        fault("a text that is not UTF-8: " + shown(c.text), file);
      if (!sheet && c.kind != SheetCell::Kind::Text && c.kind != SheetCell::Kind::Empty)
        fault("a CSV cell that is neither text nor empty", file);
    }
  }
  if (cells > MAX_IMPORT_CELLS) fault("more cells than the bound", file);
  std::string written = sheet || t.empty() ? "" : csv_written(t);
  if (!written.empty() && written.size() <= MAX_IMPORT_BYTES) {
    auto back = read_import_table(name, written);
    if (!back || *back != t) fault("the table written as CSV does not read back the same", file);
  }
  return true;
}

// This thread's processor time: what a read costs, whatever else the machine is doing.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The inputs of a run that cost the most by one measure (processor time, memory held), costliest
// first.
class CostlyUnits {
 public:
  CostlyUnits(size_t keep, std::string what) : keep_(keep), what_(std::move(what)) {}
  void offer(double cost, const std::string& file) {
    if (keep_ == 0 || (units_.size() == keep_ && cost <= units_.back().first)) return;
    auto at =
        std::find_if(units_.begin(), units_.end(), [&](const auto& u) { return u.first < cost; });
    units_.insert(at, {cost, file});
    if (units_.size() > keep_) units_.pop_back();
  }
  double most() const { return units_.empty() ? 0 : units_.front().first; }
  // Writes each to DIR/<what>-<kind>-<rank>.bin and names it with `say` of its cost.
  template <typename Say> void write(const std::filesystem::path& dir, Say say) const {
    if (units_.empty() || dir.empty()) return;
    std::filesystem::create_directories(dir);
    for (size_t i = 0; i < units_.size(); ++i) {
      auto path = dir / (what_ + "-" + KIND + "-" + std::to_string(i + 1) + ".bin");
      std::ofstream(path, std::ios::binary) << units_[i].second;
      std::printf("fuzz_import_%s: %s unit %s, %zu bytes: %s\n", KIND.c_str(), what_.c_str(),
                  say(units_[i].first).c_str(), units_[i].second.size(), path.c_str());
    }
  }

 private:
  size_t keep_;
  std::string what_;
  std::vector<std::pair<double, std::string>> units_;
};

std::string fmt_seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f s of processor time", s);
  return buf;
}

std::string fmt_mib(double bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f MiB held at once", bytes / 1048576);
  return buf;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  uint64_t iterations = UINT64_MAX, seed = 1;
  std::filesystem::path dir, slow_dir, replay;
  size_t keep_slow = 3;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--iterations" && i + 1 < argc)
      iterations = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--seed" && i + 1 < argc)
      seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--fault-file" && i + 1 < argc)
      fault_file = argv[++i];
    else if (a == "--slow-dir" && i + 1 < argc)
      slow_dir = argv[++i];
    else if (a == "--keep-slow" && i + 1 < argc)
      keep_slow = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--replay" && i + 1 < argc)
      replay = argv[++i];
    else
      dir = a;
  }
  if (!replay.empty()) {
    std::string file = file_bytes(replay);
    double t0 = cpu_seconds();
    bool read = check(file);
    std::printf("fuzz_import_%s: %s, %zu bytes, %s in %.3f s of processor time, holding at most "
                "%.1f MiB (bound %.1f MiB)\n",
                KIND.c_str(), replay.c_str(), file.size(), read ? "read to a table" : "refused",
                cpu_seconds() - t0, static_cast<double>(last_peak) / 1048576,
                static_cast<double>(memory_bound(file.size())) / 1048576);
    return 0;
  }
  if (dir.empty() || !std::filesystem::is_directory(dir)) {
    std::fprintf(stderr,
                 "usage: fuzz_import_%s [--seconds N] [--iterations N] [--seed N] "
                 "[--fault-file F] [--slow-dir DIR] [--keep-slow N] DIR\n"
                 "       fuzz_import_%s --replay FILE\n",
                 KIND.c_str(), KIND.c_str());
    return 2;
  }
  std::vector<Entries> pool;
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string file = file_bytes(entry.path());
    ++seeds;
    if (!check(file)) {
      std::fprintf(stderr, "fuzz_import_%s: the seed %s is not read to a table\n", KIND.c_str(),
                   entry.path().c_str());
      return 1;
    }
    Entries parts = take_apart(file);
    if (parts.empty()) {
      std::fprintf(stderr, "fuzz_import_%s: the seed %s cannot be taken apart\n", KIND.c_str(),
                   entry.path().c_str());
      return 1;
    }
    pool.push_back(std::move(parts));
  }
  if (pool.empty()) {
    std::fprintf(stderr, "fuzz_import_%s: no seeds in %s\n", KIND.c_str(), dir.c_str());
    return 2;
  }

  Mutator mutator(seed);
  auto start = std::chrono::steady_clock::now();
  uint64_t runs = 0, tables = 0;
  CostlyUnits slow(keep_slow, "slow"), heavy(keep_slow, "heavy");
  double heaviest_share = 0;  // the largest share of its bound a read held
  while (runs < iterations) {
    if ((runs & 63) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds)
      break;
    const Entries& base = pool[mutator.below(pool.size())];
    // Mostly a part or the stream changed inside its container; now and then the container.
    bool raw = !IS_CSV && mutator.below(5) == 0;
    Entries changed;
    std::string file;
    if (raw) {
      file = mutator.bytes(put_together(base), pool);
    } else {
      changed = mutator.entries(base, pool);
      file = put_together(changed);
    }
    ++runs;
    double t0 = cpu_seconds();
    bool read = check(file);
    slow.offer(cpu_seconds() - t0, file);
    heavy.offer(static_cast<double>(last_peak), file);
    heaviest_share = std::max(heaviest_share, static_cast<double>(last_peak) /
                                                  static_cast<double>(memory_bound(file.size())));
    if (read) {
      ++tables;
      if (!raw && pool.size() < 2000) pool.push_back(std::move(changed));
    }
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("fuzz_import_%s: %llu executions in %.1f s (%llu read to a table), %zu seeds, "
              "pool %zu, slowest %.3f s of processor time, most held by one read %.2f MiB "
              "(%.1f%% of its bound at most), process peak %ld MiB, no faults\n",
              KIND.c_str(), static_cast<unsigned long long>(runs), took,
              static_cast<unsigned long long>(tables), seeds, pool.size(), slow.most(),
              heavy.most() / 1048576, 100 * heaviest_share, usage.ru_maxrss / 1024);
  slow.write(slow_dir, [](double s) { return fmt_seconds(s); });
  heavy.write(slow_dir, [](double b) { return fmt_mib(b); });
  return 0;
}
