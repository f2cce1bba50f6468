// Bytes from the kernel's random source, for keys, salts, tokens and the random part of ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantolo::platform {

// Fills `out` from getrandom(2). Ends the program if the system has no random source at all:
// nothing that needs these bytes may go on with predictable ones. Fits core::RandomSource.
void fill_random(std::span<uint8_t> out);

std::vector<uint8_t> random_bytes(size_t n);

// core::uuid_v7 of `unix_ms` with fresh random bits.
std::string new_uuid_v7(int64_t unix_ms);

}  // namespace vantolo::platform
