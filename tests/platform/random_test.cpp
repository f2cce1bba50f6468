// The system's random source and the ids made from it.
#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vantolo::platform {
namespace {

TEST(RandomSource, FreshIdsCarryTheTimeAndNeverRepeat) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v7(0x0123456789AB);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_EQ(id.substr(0, 13), "01234567-89ab");
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_LT(new_uuid_v7(1'700'000'000'000), new_uuid_v7(1'700'000'000'001));
}

TEST(RandomSource, FillsEveryByteAndTwoDrawsDiffer) {
  // 64 bytes: the chance that a correct source leaves all zero, or repeats itself, is nil.
  std::vector<uint8_t> a = random_bytes(64), b = random_bytes(64);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_NE(a, std::vector<uint8_t>(64, 0));
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
}

}  // namespace
}  // namespace vantolo::platform
