// The contract that --list-commands prints: every row's typed arguments and result, and every
// record, enum and tagged record they reach, so that the interface's types can be made from it.
#include "commands/contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace vantolo {
namespace {

using commands::ojson;

// Every name a type refers to, gathered from the whole contract.
void names_in(const ojson& type, std::set<std::string>& records, std::set<std::string>& enums,
              std::set<std::string>& unions) {
  if (!type.is_object()) return;
  if (type.contains("record")) records.insert(type["record"].get<std::string>());
  if (type.contains("enum")) enums.insert(type["enum"].get<std::string>());
  if (type.contains("union")) unions.insert(type["union"].get<std::string>());
  for (const auto& [k, v] : type.items()) {
    if (k == "object") {
      for (const auto& f : v) names_in(f["type"], records, enums, unions);
    } else {
      names_in(v, records, enums, unions);
    }
  }
}

TEST(Contract, DescribesEveryRowAndEveryNamedTypeItReaches) {
  const ojson c = commands::contract_json(commands::command_table());
  ASSERT_EQ(c["commands"].size(), commands::command_table().size());
  std::map<std::string, ojson> rows;
  for (const auto& row : c["commands"]) rows[row["name"]] = row;

  // Arguments keep their keys and order and gain structured types; results are typed.
  EXPECT_EQ(rows["sign_in"].dump(),
            R"({"name":"sign_in","kind":"immediate","phones":true,"args":[{"key":"userId",)"
            R"("type":"text"},{"key":"pin","type":"text"}],"upload":false,)"
            R"("result":{"record":"SessionInfo"}})");
  struct Case {
    const char* command;
    const char* result;
  } results[] = {
      {"sign_out", R"("null")"},     {"restart_app", R"("never")"},
      {"report_xlsx", R"("bytes")"}, {"list_staff", R"({"list":{"record":"StaffMember"}})"},
      {"add_person", R"("text")"},   {"complete_sale", R"({"record":"SaleView"})"},
  };
  for (const auto& r : results) EXPECT_EQ(rows[r.command]["result"].dump(), r.result) << r.command;
  EXPECT_EQ(rows["void_sale"]["args"][2].dump(),
            R"({"key":"ownerPin","type":{"optional":"text"}})");
  EXPECT_TRUE(rows["import_preview"]["upload"].get<bool>());
  EXPECT_TRUE(rows["import_preview"]["args"].empty());

  // Every name used is described, and nothing is described that no row reaches.
  std::set<std::string> records, enums, unions;
  for (const auto& row : c["commands"]) {
    for (const auto& a : row["args"]) names_in(a["type"], records, enums, unions);
    names_in(row["result"], records, enums, unions);
  }
  for (const auto& [name, fields] : c["records"].items()) {
    for (const auto& f : fields) names_in(f["type"], records, enums, unions);
  }
  for (const auto& [name, u] : c["unions"].items()) {
    for (const auto& v : u["variants"]) names_in(v["type"], records, enums, unions);
  }
  std::set<std::string> described;
  for (const auto& [name, v] : c["records"].items()) described.insert(name);
  EXPECT_EQ(described, records);
  described.clear();
  for (const auto& [name, v] : c["enums"].items()) described.insert(name);
  EXPECT_EQ(described, enums);
  described.clear();
  for (const auto& [name, v] : c["unions"].items()) described.insert(name);
  EXPECT_EQ(described, unions);

  // A record's fields say their JSON type, nullability and whether they may be left out.
  bool found_role = false;
  for (const auto& f : c["records"]["SessionInfo"]) {
    if (f["name"] == "role") {
      found_role = true;
      EXPECT_EQ(f["type"].dump(), R"({"enum":"Role"})");
      EXPECT_TRUE(f["required"].get<bool>());
    }
  }
  EXPECT_TRUE(found_role);
  EXPECT_FALSE(c["enums"]["Role"].empty());

  // The error bodies' codes and the reasons beside them.
  std::set<std::string> codes;
  for (const auto& code : c["codes"]) codes.insert(code.get<std::string>());
  EXPECT_EQ(codes, (std::set<std::string>{"internal", "invalid", "not_found", "signed_out",
                                          "forbidden", "needs_owner_pin", "wrong_pin", "pin_locked",
                                          "offline", "disconnected"}));
  EXPECT_EQ(
      c["reasons"].dump(),
      R"([{"name":"sale_id_taken","code":"invalid"},{"name":"price_changed","code":"invalid"},{"name":"place_taken","code":"signed_out"},{"name":"sale_given_up","code":"invalid"}])");
}

}  // namespace
}  // namespace vantolo
