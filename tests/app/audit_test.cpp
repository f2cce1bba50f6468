// The audit log: field-by-field edits, compact sorted details, append-only entries.
#include "app/audit.hpp"

#include "app_fixture.hpp"
#include "db/query.hpp"

namespace vantolo::app::test {
namespace {

using nlohmann::json;

TEST(ChangedFields, KeepsOnlyDifferencesAsOldNewPairs) {
  struct Case {
    json before, now;
    std::string want;
  } cases[] = {
      {{{"name", "A"}, {"role", "cashier"}, {"active", true}},
       {{"name", "A"}, {"role", "owner"}, {"active", false}},
       R"({"active":[true,false],"role":["cashier","owner"]})"},
      {{{"a", 1}}, {{"a", 1}}, "{}"},
      {{{"a", 1}}, {{"a", 1.0}}, R"({"a":[1,1.0]})"},  // an integer never equals a fraction
      {{{"a", 5u}}, {{"a", 5}}, "{}"},
      {json::object(), {{"b", nullptr}}, "{}"},  // missing counts as null
      {json::object(), {{"b", 2}}, R"({"b":[null,2]})"},
      {{{"gone", 1}}, json::object(), "{}"},  // members only old has are not looked at
      {json::array(), {{"a", 1}}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_json(changed_fields(c.before, c.now)), c.want);
}

TEST_F(AppTest, AuditEntriesCannotBeChangedAndFailedWritesLeaveNothing) {
  set_up_shop();
  std::string shop;
  {
    auto g = shared->lock();
    for (const char* sql : {"UPDATE audit_log SET deleted_at = 'x'", "DELETE FROM audit_log"}) {
      auto r = g.conn().exec(sql);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "invalid");
      EXPECT_EQ(r.error().message(), "the audit log cannot be changed");
    }
    shop = read_device_shop_id(g.conn()).value().value();
  }
  auto failed = shared->write([&](WriteCtx& ctx) -> core::Status {
    EXPECT_TRUE(write_audit(ctx, shop, std::nullopt, "user.add", "user", std::nullopt,
                            json{{"z", 1}, {"a", json{{"y", 2}, {"b", 3}}}}));
    // An entry for a shop that does not exist fails its foreign key: the whole write goes.
    return write_audit(ctx, "no-such-shop", std::nullopt, "user.add", "user", std::nullopt,
                       json::object());
  });
  EXPECT_FALSE(failed);
  // So does a write that throws, and the lock is free again afterwards.
  EXPECT_THROW(shared->write([&](WriteCtx& ctx) -> core::Status {
    EXPECT_TRUE(
        write_audit(ctx, shop, std::nullopt, "user.add", "user", std::nullopt, json::object()));
    throw std::runtime_error("out of the write");
  }),
               std::runtime_error);
  EXPECT_EQ(audit_count("user.add"), 0);
  ASSERT_TRUE(shared->write([&](WriteCtx& ctx) {
    return write_audit(ctx, shop, std::nullopt, "user.add", "user", std::nullopt,
                       json{{"z", 1}, {"a", json{{"y", 2}, {"b", 3}}}});
  }));
  auto g = shared->lock();
  auto st = g.conn().prepare(
      "SELECT detail, created_at = updated_at, updated_by = device_id, device_id FROM audit_log "
      "WHERE action = 'user.add'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(db::col_text(*st, 0).value(), R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(db::col_int(*st, 1).value(), 1);
  EXPECT_EQ(db::col_int(*st, 2).value(), 1);
  EXPECT_EQ(db::col_text(*st, 3).value(), shared->device_id());
}

}  // namespace
}  // namespace vantolo::app::test
