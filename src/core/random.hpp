// Bytes from the kernel's random source, for keys, salts, tokens and the random part of ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantolo::core {

// Fills `out` from getrandom(2). Ends the program if the system has no random source at all:
// nothing that needs these bytes may go on with predictable ones.
void fill_random(std::span<uint8_t> out);

std::vector<uint8_t> random_bytes(size_t n);

}  // namespace vantolo::core
