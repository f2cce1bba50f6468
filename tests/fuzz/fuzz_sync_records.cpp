// A mutation fuzzer over the sync record readers: starting from a folder of seed bodies, it feeds
// mutated bodies to every reader for a bounded time and stops with a non-zero status when a body
// read once does not come back equal after write→read, when a written body is not JSON, or when a
// reader takes a body that is not JSON. Crashes end it too (run it under the sanitizers).
//
//   fuzz_sync_records [--seconds N] [--iterations N] [--seed N] CORPUS_DIR
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync_records.hpp"

namespace {

using namespace vantolo::core;

// Turns a body into one line for stderr. Printable ASCII stays as it is and other bytes become
// \xNN, so a newline shows as \x0a. The backslash is escaped too, as \x5c, so an escape in the
// output can't be mistaken for text in the body.
std::string shown(std::string_view s) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up compare and format as 128 to 255
  // where plain char is signed.
  for (unsigned char c : s.substr(0, 2000)) {
    if (c >= 0x20 && c < 0x7f && c != '\\')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("\\x{:02x}", c);
  }
  if (s.size() > 2000) out += fmt::format("… ({} bytes)", s.size());
  return out;
}

// Never returns, so callers may dereference a result right after testing it, with no else branch.
[[noreturn]] void fault(std::string_view what, std::string_view type, std::string_view body) {
  // The views need not end in a null byte, so their lengths are passed along; the escaped body is
  // an owned string without null bytes.
  std::fprintf(stderr, "fuzz_sync_records: %.*s (%.*s)\n  body: %s\n", int(what.size()),
               what.data(), int(type.size()), type.data(), shown(body).c_str());
  std::exit(1);
}

// Every body a reader takes must be JSON, write back to JSON, and read back equal.
template <typename R> bool check_one(std::string_view type, std::string_view body) {
  auto first = read_sync<R>(body);
  if (!first) {
    // A refusal is an ordinary outcome, but its message is held to a rule: it must contain " at
    // line ".
    if (first.error().empty() || first.error().find(" at line ") == std::string::npos)
      fault("refusal without a description and a place: " + first.error(), type, body);
    return false;
  }
  // Tested only once the reader has accepted, so valid JSON that doesn't fit this record type is
  // no fault.
  if (!nlohmann::json::accept(body)) fault("a reader took a body that is not JSON", type, body);
  std::string written = write_sync(*first);
  if (!nlohmann::json::accept(written))
    fault("the writer wrote something that is not JSON: " + shown(written), type, body);
  auto again = read_sync<R>(written);
  if (!again) fault("a written record was refused: " + again.error(), type, body);
  // Records are compared here, not texts: the first body may differ from the written one in
  // spacing or key order.
  if (!(*again == *first)) fault("write→read changed the record", type, body);
  // The writer's own output must be stable, so this second pass compares bytes; it also catches a
  // difference that the record's == doesn't see.
  if (write_sync(*again) != written) fault("write→read→write changed the bytes", type, body);
  return true;
}

// Looser than check_one: a refusal's message is not examined, and the written text is tested only
// by reading it back.
bool check_data_object(std::string_view body) {
  auto first = read_data_object(body);
  if (!first) return false;
  if (!nlohmann::json::accept(body))
    fault("the data object reader took a body that is not JSON", "DataObject", body);
  std::string written = write_data_object(*first);
  auto again = read_data_object(written);
  // The order matters: a refused second read ends the test before the result is dereferenced.
  if (!again || !(*again == *first) || write_data_object(*again) != written)
    fault("data object did not round-trip", "DataObject", body);
  return true;
}

// Runs every reader; answers whether any of them took the body.
bool check(std::string_view body) {
  // The |= below doesn't short-circuit, so later readers still run after one has taken the body;
  // || would skip them.
  bool taken = false;
  taken |= check_one<RegisterRequest>("RegisterRequest", body);
  taken |= check_one<RegisterResponse>("RegisterResponse", body);
  taken |= check_one<PairingCodeRequest>("PairingCodeRequest", body);
  taken |= check_one<PairingCodeResponse>("PairingCodeResponse", body);
  taken |= check_one<RedeemRequest>("RedeemRequest", body);
  taken |= check_one<RedeemResponse>("RedeemResponse", body);
  taken |= check_one<Row>("Row", body);
  taken |= check_one<PushRequest>("PushRequest", body);
  taken |= check_one<Rejected>("Rejected", body);
  taken |= check_one<PushResponse>("PushResponse", body);
  taken |= check_one<PullRequest>("PullRequest", body);
  taken |= check_one<PulledRow>("PulledRow", body);
  taken |= check_one<PullResponse>("PullResponse", body);
  taken |= check_one<DeviceInfo>("DeviceInfo", body);
  taken |= check_one<DeviceList>("DeviceList", body);
  taken |= check_one<ApiError>("ApiError", body);
  taken |= check_data_object(body);
  return taken;
}

// clang-format off
const std::vector<std::string> TOKENS = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "false", "0", "-0", "-1", "1.0",
    "1e2", "1E-2", "1e999", "4294967295", "4294967296", "9223372036854775807",
    "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "\\u0000", "\\ud800", "\\udc00",
    "\\ud83d\\ude00", "\\u00e9", "\xff", "\xc3", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "é", "\x01",
    "\t", " ", "\"table\":", "\"data\":", "\"rows\":", "\"last_seen\":", "\"token\":", "\"id\":",
    "\"data\":{}", "\"table\":\"items\"", "\"since\":", "\"limit\":", "\"kept\":",
    "{\"a\":1,\"a\":2}", "[[[[[[[[[[[[[[[[", "]]]]]]]]]]]]]]]]"};
// clang-format on

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  // Gives an index from 0 to n-1. Zero is handled apart because n - 1 would wrap to the largest
  // size_t; the 0 it then gives is no valid index, so callers that index test for emptiness first.
  size_t below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  // Works on its own copy of the body and stacks one to four edits on it. The corpus must not be
  // empty, since one edit indexes into it.
  std::string mutate(std::string s, const std::vector<std::string>& corpus) {
    int rounds = 1 + static_cast<int>(below(4));
    for (int r = 0; r < rounds; ++r) {
      // The end of the string is a possible position, so an insertion can also append.
      size_t pos = below(s.size() + 1);
      switch (below(9)) {
      case 0:  // change one byte
        if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
        break;
      case 1:  // insert one byte
        s.insert(pos, 1, static_cast<char>(below(256)));
        break;
      case 2:  // remove a stretch
        if (!s.empty()) s.erase(below(s.size()), 1 + below(8));
        break;
      case 3: {  // repeat a stretch elsewhere
        if (s.empty()) break;
        size_t from = below(s.size());
        std::string part = s.substr(from, 1 + below(64));
        s.insert(below(s.size() + 1), part);
        break;
      }
      // Two of the nine cases lead here, so tokens are inserted twice as often as any other single
      // edit is chosen.
      case 4:
      case 5:  // a token of the grammar or of the records
        s.insert(pos, TOKENS[below(TOKENS.size())]);
        break;
      case 6: {  // a stretch of another seed
        const std::string& other = corpus[below(corpus.size())];
        if (other.empty()) break;
        size_t from = below(other.size());
        std::string part = other.substr(from, 1 + below(128));
        if (!s.empty())
          s.replace(below(s.size()), below(32), part);
        else
          s = part;
        break;
      }
      case 7: {  // a number in place of a run of digits
        // The search starts at pos, which may fall inside a number: with "1234" and pos 2, only
        // "34" is replaced, and "-1" makes it "12-1".
        size_t d = s.find_first_of("0123456789", pos);
        if (d == std::string::npos) break;
        // The run takes in fraction and exponent characters, so "12.5e3" goes as a whole. It
        // begins at a digit, so a minus sign before it stays.
        size_t e = s.find_first_not_of("0123456789.eE+-", d);
        const std::string numbers[] = {"-1",
                                       "0",
                                       "-0",
                                       "1.5",
                                       "1e2",
                                       "4294967296",
                                       "1e999",
                                       "18446744073709551616",
                                       "-9223372036854775809",
                                       "01"};
        // The bound 10 must match the length of the list above.
        s.replace(d, (e == std::string::npos ? s.size() : e) - d, numbers[below(10)]);
        break;
      }
      default: {  // nest a value deeply
        // One time in three the depth is 60 to 69, otherwise 1 to 4.
        size_t depth = below(3) == 0 ? 60 + below(10) : 1 + below(4);
        s.insert(pos, std::string(depth, '['));
        // The closing brackets go up to 15 bytes past the opening ones, held to the end of the
        // string. For "ab" with pos 0, depth 2 and a draw of 1, "[[ab" becomes "[[a]]b".
        s.insert(std::min(s.size(), pos + depth + below(16)), std::string(depth, ']'));
        break;
      }
      }
    }
    // Accepted bodies are mutated again, so without this limit of 65536 bytes they could keep
    // growing.
    if (s.size() > (1u << 16)) s.resize(1u << 16);
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  uint64_t iterations = UINT64_MAX, seed = 1;
  std::filesystem::path dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // An option counts only with a value after it; otherwise it is taken as the directory.
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--iterations" && i + 1 < argc)
      iterations = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--seed" && i + 1 < argc)
      seed = std::strtoull(argv[++i], nullptr, 10);
    else
      dir = a;
  }
  if (dir.empty() || !std::filesystem::is_directory(dir)) {
    std::fprintf(stderr,
                 "usage: fuzz_sync_records [--seconds N] [--iterations N] [--seed N] DIR\n");
    return 2;
  }
  std::vector<std::string> corpus;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    corpus.push_back(text.str());
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "fuzz_sync_records: no seeds in %s\n", dir.c_str());
    return 2;
  }
  // The seed count is saved now because the pool grows later.
  size_t seeds = corpus.size(), seeds_taken = 0;
  for (const std::string& s : corpus) seeds_taken += check(s) ? 1 : 0;
  if (seeds_taken != seeds) {
    std::fprintf(stderr, "fuzz_sync_records: %zu of %zu seeds are not readable records\n",
                 seeds - seeds_taken, seeds);
    return 1;
  }

  // Bodies that some reader took join the pool, so mutations go on from readable records.
  std::set<std::string> known(corpus.begin(), corpus.end());
  Mutator mutator(seed);
  auto start = std::chrono::steady_clock::now();
  uint64_t runs = 0, taken = 0;
  while (runs < iterations) {
    // The clock is read once every 256 runs, so up to 255 more bodies may run after time is up;
    // with 0 seconds none run.
    if ((runs & 255) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds)
      break;
    std::string body = mutator.mutate(corpus[mutator.below(corpus.size())], corpus);
    ++runs;
    if (check(body)) {
      ++taken;
      // The insert copies the body before it is moved away and reports duplicates, which stay out.
      // At 20000 bodies the size test fails first, so both containers stop growing.
      if (corpus.size() < 20000 && known.insert(body).second) corpus.push_back(std::move(body));
    }
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz_sync_records: %llu executions in %.1f s (%llu read by some reader), %zu seeds, "
              "pool %zu, no faults\n",
              static_cast<unsigned long long>(runs), took, static_cast<unsigned long long>(taken),
              seeds, corpus.size());
  return 0;
}
