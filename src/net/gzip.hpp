// The gzip content coding of HTTP answers: whether a request takes it, and the compressed text,
// whole or joined from runs compressed apart (so a long text that changes in a few places is
// compressed again only where it changed).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantolo::net {

// Whether an Accept-Encoding value allows gzip: "gzip", "x-gzip" or "*" with a weight above 0
// (none given counts as 1), unless gzip itself is listed with weight 0.
bool accepts_gzip(std::string_view accept_encoding);

// The CRC-32 of the text, as gzip and zlib reckon it.
uint32_t crc32_of(std::string_view text);

// The text as one gzip member.
std::string gzip_text(std::string_view text, int level = 6);

// A run of text compressed on its own as raw deflate, ending on a byte boundary and not marked
// last, so that runs compressed apart join, in order, into one deflate stream of their texts.
struct DeflateRun {
  std::string bytes;
  uint32_t crc = 0;   // CRC-32 of the run's text
  uint64_t size = 0;  // the run's text length
};
DeflateRun deflate_run(std::string_view text, int level = 6);

// One gzip member whose text is the runs' texts in order.
std::string gzip_of_runs(std::span<const DeflateRun* const> runs);

// The text of a gzip member, or nothing when it is not one (for tests and tools).
bool gunzip_text(std::string_view gz, std::string& out);

}  // namespace vantolo::net
