// The shared PIN verifier: PHC strings read field by field, and hashes above the cost caps refused
// without any hashing.
#include "core/pin_hash.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantolo::core {
namespace {

// An argon2id PHC string of `pin` at a small cost.
std::string phc(const std::string& pin) {
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<char> out(argon2_encodedlen(1, 64, 1, sizeof salt, 32, Argon2_id) + 1);
  argon2id_hash_encoded(1, 64, 1, pin.data(), pin.size(), salt, sizeof salt, 32, out.data(),
                        out.size());
  return out.data();
}

TEST(PinHashText, ReadsTheParametersOfAnArgon2PhcStringOnly) {
  struct Case {
    std::string text;
    bool reads;
    uint32_t memory_kib, passes, lanes;
  };
  const std::string tail = "$AQIDBAUGBwgJCgsMDQ4PEA$7sGmoIvE4D6W1xSYOFv8k9Jk6Y1Hfd0o7A5hVY+1gk0";
  const Case cases[] = {
      {"$argon2id$v=19$m=19456,t=2,p=1" + tail, true, 19456, 2, 1},
      {"$argon2i$v=19$m=64,t=3,p=2" + tail, true, 64, 3, 2},
      {"$argon2d$m=4194304,t=1,p=1" + tail, true, 4194304, 1, 1},  // no version field
      {"$argon2id$v=19$m=4294967295,t=1,p=1" + tail, true, 4294967295u, 1, 1},
      {"$argon2id$v=19$m=4294967296,t=1,p=1" + tail, false, 0, 0, 0},
      {"$argon2id$v=19$m=019456,t=2,p=1" + tail, false, 0, 0, 0},
      {"$argon2id$v=19$m=-1,t=2,p=1" + tail, false, 0, 0, 0},
      {"$argon2id$v=19$t=2,m=19456,p=1" + tail, false, 0, 0, 0},
      {"$argon2id$v=19$m=19456,t=2,p=1$AQIDBAUGBwgJCgsMDQ4PEA", false, 0, 0, 0},
      {"$argon2id$v=19$m=19456,t=2,p=1$AQID*AUG$7sGm", false, 0, 0, 0},
      {"$scrypt$ln=16,r=8,p=1" + tail, false, 0, 0, 0},
      {"1234", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto p = read_pin_hash(c.text);
    ASSERT_EQ(p.has_value(), c.reads) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->memory_kib, c.memory_kib) << c.text;
    EXPECT_EQ(p->passes, c.passes) << c.text;
    EXPECT_EQ(p->lanes, c.lanes) << c.text;
  }
}

TEST(PinHashText, VerifiesWithinTheCapsAndRefusesAboveThemWithoutHashing) {
  const std::string good = phc("2468");
  EXPECT_TRUE(verify_pin_hash("2468", good));
  EXPECT_FALSE(verify_pin_hash("2469", good));
  // The same string naming a cost above a cap: refused at once. Were any of these hashed, the
  // test would run for hours (4,000 million passes) or ask for 4 GiB.
  struct Case {
    std::string from, to;
  };
  const Case cases[] = {
      {"t=1", "t=4000000000"},
      {"t=1", "t=" + std::to_string(MAX_PIN_HASH_PASSES + 1)},
      {"m=64", "m=4194304"},
      {"m=64", "m=" + std::to_string(MAX_PIN_HASH_MEMORY_KIB + 1)},
      {"p=1", "p=" + std::to_string(MAX_PIN_HASH_LANES + 1)},
  };
  for (const Case& c : cases) {
    std::string costly = good;
    costly.replace(costly.find(c.from), c.from.size(), c.to);
    ASSERT_TRUE(read_pin_hash(costly)) << costly;
    EXPECT_FALSE(verify_pin_hash("2468", costly)) << costly;
  }
}

}  // namespace
}  // namespace vantolo::core
