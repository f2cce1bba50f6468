/*
 * Decides from an Accept-Encoding value whether gzip may be sent, and builds or unpacks gzip
 * members with zlib. Compression goes through deflate_run, which turns one text into an unfinished
 * raw deflate piece with its CRC and length. gzip_of_runs then wraps such pieces with one head,
 * one closing block and one trailer, without reading the texts again; gzip_text is the case of a
 * single run. No state is kept between calls.
 */
#include "net/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace vantolo::net {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters alone, so the match does not depend on the process locale.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The weight of one element of the list ("gzip;q=0.5"): 1 when none is given, 0 for a weight
// that cannot be read.
double weight_of(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    auto param = trimmed(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    auto eq = param.find('=');
    // Other parameters are passed over; the first q found decides.
    if (eq == std::string_view::npos || !same_word(trimmed(param.substr(0, eq)), "q")) continue;
    auto value = trimmed(param.substr(eq + 1));
    // "0", "0.", "0.000" weigh nothing; "1" or "0." with a digit above 0 weighs something.
    if (value.empty() || value[0] < '0' || value[0] > '1') return 0;
    if (value[0] == '1') return 1;
    // Callers test only for above 0, so 0.5 stands for any fraction: "0.001" reaches its 1 and
    // gives 0.5, while "0.000" falls through to 0.
    for (char c : value.substr(1))
      if (c >= '1' && c <= '9') return 0.5;
    return 0;
  }
  return 1;
}

// Negative window bits make zlib write raw deflate, with no head or trailer of its own that would
// break the joined stream.
constexpr int RAW_WINDOW = -15;
constexpr int MEMORY_LEVEL = 8;

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<double> gzip, any;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    auto element = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    auto semi = element.find(';');
    auto coding = trimmed(element.substr(0, semi));
    double w = semi == std::string_view::npos ? 1 : weight_of(element.substr(semi + 1));
    if (same_word(coding, "gzip") || same_word(coding, "x-gzip"))
      gzip = w;
    else if (coding == "*")
      any = w;
  }
  // gzip's own entry outranks the wildcard wherever it stands: "gzip;q=0, *" is refused although *
  // weighs 1. An empty value names neither and is refused.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

uint32_t crc32_of(std::string_view text) {
  return static_cast<uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

DeflateRun deflate_run(std::string_view text, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, RAW_WINDOW, MEMORY_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  DeflateRun run;
  run.size = text.size();
  run.crc = crc32_of(text);
  // Room for the whole stream and the flush's empty stored block.
  run.bytes.resize(deflateBound(&z, text.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(run.bytes.data());
  z.avail_out = static_cast<uInt>(run.bytes.size());
  // A sync flush ends the run on a byte boundary without a last block.
  int rc = deflate(&z, Z_SYNC_FLUSH);
  // A full output buffer may mean the flush is unfinished, so it is repeated with the same flush
  // mode and more room.
  while (rc == Z_OK && z.avail_out == 0) {
    const size_t used = run.bytes.size();
    run.bytes.resize(used * 2);
    // The resize may have moved the bytes, so the write position is taken afresh.
    z.next_out = reinterpret_cast<Bytef*>(run.bytes.data() + used);
    z.avail_out = static_cast<uInt>(run.bytes.size() - used);
    rc = deflate(&z, Z_SYNC_FLUSH);
  }
  run.bytes.resize(z.total_out);
  deflateEnd(&z);
  // Z_BUF_ERROR means only that no further progress was possible. The zlib state is already freed
  // when this throws.
  if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
  return run;
}

std::string gzip_of_runs(std::span<const DeflateRun* const> runs) {
  size_t total = 0;
  for (const auto* r : runs) total += r->bytes.size();
  std::string out;
  // Head, runs, last block, trailer: with no runs this is a valid 20-byte member of an empty text.
  out.reserve(10 + total + 2 + 8);
  // The member's head: no name, no time, made on Unix.
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t size = 0;
  for (const auto* r : runs) {
    out.append(r->bytes);
    // Combining needs the length of the second text, and the order matters: it must follow the
    // order the bytes are appended in.
    crc = crc32_combine64(crc, r->crc, static_cast<z_off64_t>(r->size));
    size += r->size;
  }
  // The last block: empty, fixed codes.
  out.append("\x03\x00", 2);
  // The trailer's numbers go low byte first: 0x01020304 is written 04 03 02 01.
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put32(static_cast<uint32_t>(crc));
  // The format keeps the length modulo 2^32, so a text of 4294967301 bytes records 5.
  put32(static_cast<uint32_t>(size & 0xFFFFFFFFu));
  return out;
}

std::string gzip_text(std::string_view text, int level) {
  auto run = deflate_run(text, level);
  const DeflateRun* one[] = {&run};
  return gzip_of_runs(one);
}

bool gunzip_text(std::string_view gz, std::string& out) {
  out.clear();
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect the gzip wrapper and check its CRC and length.
  if (inflateInit2(&z, 16 + 15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Cut-off input and bytes after the member both give false; out may then hold text decoded so
  // far.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

}  // namespace vantolo::net
