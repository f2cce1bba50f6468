// What a random source is, for the modules below the platform layer that take their random
// bytes from their caller (the system's own source lives in platform/random.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace vantolo::core {

// Fills every byte of its argument with unpredictable bytes, or ends the program: nothing that
// asks for these bytes may go on with predictable ones.
using RandomSource = std::function<void(std::span<uint8_t>)>;

}  // namespace vantolo::core
