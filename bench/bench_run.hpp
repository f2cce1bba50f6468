// What the load drivers in bench/ share: how a run that cannot go on ends, and the sale ids they
// make as a page does.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/random.hpp"

namespace vantolo::bench {

// Says why on stderr and ends the run: a driver whose set-up failed measures nothing.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A random version-4 UUID in its text form, as a page makes a sale's id.
inline std::string uuid() {
  uint8_t b[16];
  platform::fill_random(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

}  // namespace vantolo::bench
