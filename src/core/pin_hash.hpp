// The one check of a PIN against a stored argon2 hash, for the till and the sync service alike.
// Stored hashes arrive from other devices by sync, so the cost a hash names is capped before any
// work is done: a hash asking for gigabytes or thousands of passes is refused at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantolo::core {

// The most a stored hash may ask for. Our own hashes take 19,456 KiB, 2 passes and 1 lane.
inline constexpr uint32_t MAX_PIN_HASH_MEMORY_KIB = 256 * 1024;
inline constexpr uint32_t MAX_PIN_HASH_PASSES = 16;
inline constexpr uint32_t MAX_PIN_HASH_LANES = 16;

enum class PinHashKind { Argon2id, Argon2i, Argon2d };

// What a PHC string "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" names ("v=" may be left off).
struct PinHashParams {
  PinHashKind kind = PinHashKind::Argon2id;
  uint32_t memory_kib = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;
};

// The parameters of a PHC string of argon2, or none when the text is not one.
std::optional<PinHashParams> read_pin_hash(std::string_view phc);

// The argon2id PHC string of `pin` with `salt` at the given cost, as argon2id_hash_encoded
// writes it; none when the library refuses the parameters. The working memory (memory_kib) is
// mapped for the one hash and unmapped after it, so no thread's allocator keeps it.
std::optional<std::string> hash_pin_text(std::string_view pin, std::span<const uint8_t> salt,
                                         uint32_t passes, uint32_t memory_kib, uint32_t lanes,
                                         size_t hash_bytes);

// True when the PIN matches the stored PHC string. False when it does not, when the text is not
// an argon2 PHC string, and, without hashing anything, when it names more than the caps above.
// Slow (tens of milliseconds): never call it with a lock held. Its working memory is given back
// to the system when it answers, as hash_pin_text's is.
bool verify_pin_hash(std::string_view pin, std::string_view phc);

}  // namespace vantolo::core
