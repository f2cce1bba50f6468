// The problem report's one check: which kinds and sources make a report, and how each member is
// clipped or dropped.
#include <gtest/gtest.h>

#include "app/link/report_item.hpp"

using vantolo::app::report_item;
using json = nlohmann::json;

namespace {

TEST(ReportItem, KeepsOnlyErrorAndCrashObjectsWithAMessage) {
  const json good = {{"message", "printer jammed"}};
  struct Case {
    std::string kind;
    json source;
    bool made;
  };
  // Kinds match in exact lower case, and the message must be text with more than white space in
  // it. Each refused row breaks one rule alone, so a failure points to that rule.
  const std::vector<Case> cases = {
      {"error", good, true},
      {"crash", good, true},
      {"Error", good, false},
      {"CRASH", good, false},
      {"warning", good, false},
      {"", good, false},
      {"error", json::array({"message", "x"}), false},
      {"error", json{{"message", "   "}}, false},
      {"error", json{{"message", 5}}, false},
      {"error", json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report_item(c.kind, c.source).has_value(), c.made) << c.kind << " " << c.source;
  }
}

TEST(ReportItem, ClipsEachMemberAndNullsWhatIsNotUsable) {
  const std::string long_message(301, 'm');
  // The message is trimmed before its characters are counted: cut first, the two leading spaces
  // would leave only 298 of the m. A number or an empty text becomes null.
  auto r = report_item("crash", json{{"message", "  " + long_message + "\n"},
                                     {"target", 7},
                                     {"screen", ""},
                                     {"location", std::string(130, 'l')},
                                     {"version", "1.1.0"},
                                     {"at", "2026-12-14T10:00:00Z"},
                                     {"thread", "main"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["message"], std::string(300, 'm') + "…");
  EXPECT_EQ((*r)["location"], std::string(120, 'l') + "…");
  // Comparing the whole text shows up a member too many, such as thread. The library sorts object
  // keys, so the order is fixed.
  EXPECT_EQ(r->dump(), json({{"at", "2026-12-14T10:00:00Z"},
                             {"kind", "crash"},
                             {"location", std::string(120, 'l') + "…"},
                             {"message", std::string(300, 'm') + "…"},
                             {"screen", nullptr},
                             {"target", nullptr},
                             {"version", "1.1.0"}})
                           .dump());
  struct Version {
    json given;
    json kept;
  };
  // A version that is too long is not cut as a message is: 20 characters are kept whole, 21 give
  // null.
  const std::vector<Version> versions = {
      {"1.1.0", "1.1.0"},
      {" 2.0 ", "2.0"},
      {"1.1.0-beta", nullptr},
      {"v1", nullptr},
      {std::string(21, '1'), nullptr},
      {std::string(20, '1'), std::string(20, '1')},
      {1, nullptr},
  };
  for (const auto& v : versions) {
    auto with = report_item("error", json{{"message", "x"}, {"version", v.given}});
    ASSERT_TRUE(with);
    EXPECT_EQ((*with)["version"], v.kept) << v.given;
  }
  // é takes two bytes, so this is 301 characters in 303 bytes. Counting characters keeps all 299
  // a; a cut at 300 bytes would lose one.
  auto ascii = report_item("error", json{{"message", "é" + std::string(299, 'a') + "é"}});
  EXPECT_EQ((*ascii)["message"], "é" + std::string(299, 'a') + "…");
}

}  // namespace
