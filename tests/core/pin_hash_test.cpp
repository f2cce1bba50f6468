// The shared PIN verifier: PHC strings read field by field, and hashes above the cost caps refused
// without any hashing.
#include "core/pin_hash.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>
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

TEST(PinHashText, HashesAsTheLibraryWritesAndEveryKindVerifies) {
  struct Case {
    std::string pin;
    uint32_t passes, memory_kib, lanes;
    size_t salt_bytes, hash_bytes;
  };
  const Case cases[] = {
      {"2468", 1, 64, 1, 16, 32},
      {"0000", 2, 256, 2, 16, 32},
      {"9999", 3, 128, 4, 8, 16},
      {"1357", 1, 64, 1, 17, 33},  // lengths that leave base64 one or two characters over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    std::vector<uint8_t> salt(c.salt_bytes);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 37 + 5);
    std::vector<char> want(argon2_encodedlen(c.passes, c.memory_kib, c.lanes,
                                             static_cast<uint32_t>(salt.size()),
                                             static_cast<uint32_t>(c.hash_bytes), Argon2_id) +
                           1);
    ASSERT_EQ(argon2id_hash_encoded(c.passes, c.memory_kib, c.lanes, c.pin.data(), c.pin.size(),
                                    salt.data(), salt.size(), c.hash_bytes, want.data(),
                                    want.size()),
              ARGON2_OK);
    auto got = hash_pin_text(c.pin, salt, c.passes, c.memory_kib, c.lanes, c.hash_bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(want.data()));
    EXPECT_TRUE(verify_pin_hash(c.pin, *got));
    EXPECT_FALSE(verify_pin_hash("1111", *got));
    // The library's own check agrees with ours on each kind and with no version field.
    for (auto [kind, type] : {std::pair{"argon2i", Argon2_i}, std::pair{"argon2d", Argon2_d}}) {
      std::vector<char> other(want.size() + 8);
      argon2_hash(c.passes, c.memory_kib, c.lanes, c.pin.data(), c.pin.size(), salt.data(),
                  salt.size(), nullptr, c.hash_bytes, other.data(), other.size(), type,
                  ARGON2_VERSION_13);
      EXPECT_TRUE(verify_pin_hash(c.pin, other.data())) << kind;
      EXPECT_FALSE(verify_pin_hash("1111", other.data())) << kind;
    }
    std::vector<char> old(want.size() + 8);
    argon2_hash(c.passes, c.memory_kib, c.lanes, c.pin.data(), c.pin.size(), salt.data(),
                salt.size(), nullptr, c.hash_bytes, old.data(), old.size(), Argon2_id,
                ARGON2_VERSION_10);
    std::string unversioned = old.data();
    unversioned.erase(unversioned.find("v=16$"), 5);
    EXPECT_EQ(argon2_verify(unversioned.c_str(), c.pin.data(), c.pin.size(), Argon2_id), ARGON2_OK);
    EXPECT_TRUE(verify_pin_hash(c.pin, unversioned));
  }
  // Salt or hash text that is not base64 of whole bytes is refused, as the library refuses it.
  const std::string good = phc("2468");
  for (const std::string& bad : {good + "A", good + "=", good.substr(0, good.size() - 1) + "*"}) {
    EXPECT_NE(argon2_verify(bad.c_str(), "2468", 4, Argon2_id), ARGON2_OK) << bad;
    EXPECT_FALSE(verify_pin_hash("2468", bad)) << bad;
  }
}

TEST(PinHashText, GivesTheWorkingMemoryBackAfterEachCheckOnEveryThread) {
  // Our own cost: 19 MiB per check. Threads that each check a PIN one after another would each
  // keep that much in their allocator's arena were it allocated there.
  const std::string pin = "2468";
  const std::vector<uint8_t> salt(16, 7);
  auto stored = hash_pin_text(pin, salt, 2, 19'456, 1, 32);
  ASSERT_TRUE(stored);
  auto held = [] {
    struct mallinfo2 m = mallinfo2();
    return m.arena + m.hblkhd;  // the arenas' space and the mapped chunks still allocated
  };
  const size_t before = held();
  for (int t = 0; t < 4; ++t) {
    bool ok = false;
    std::thread([&] {
      ok = verify_pin_hash(pin, *stored) && hash_pin_text(pin, salt, 2, 19'456, 1, 32).has_value();
    }).join();
    EXPECT_TRUE(ok);
  }
  EXPECT_TRUE(verify_pin_hash(pin, *stored));
  EXPECT_LT(held(), before + 4 * 1024 * 1024)
      << "kept " << (held() - before) / 1024 << " KiB after four threads' checks";
}

}  // namespace
}  // namespace vantolo::core
