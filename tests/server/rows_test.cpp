// Pushed rows checked, merged and stored whole, and pulled page by page, over loopback HTTP
// against a real encrypted hub.db.
#include "server/rows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "hub_fixture.hpp"

namespace vantolo {
namespace {

using nlohmann::json;
using testing::Hub;
using testing::SyncReply;

// The `by` value has to be the id of the device whose token pushes the row, or validation refuses
// it as signed by another device. `at` is the time the merge compares.
json item(const std::string& id, const std::string& by, const std::string& at,
          const std::string& name, const std::string& shop = "shop-a") {
  return {{"id", id}, {"shop_id", shop}, {"updated_by", by}, {"updated_at", at}, {"name", name}};
}

// The same two-key shape is sent in a push and comes back in `conflicts`, so tests can compare a
// conflict directly with the row they pushed.
json row(const std::string& table, const json& data) { return {{"table", table}, {"data", data}}; }

// An item_photos row whose photo text is `length` characters long.
json photo(const std::string& id, size_t length, const std::string& by = "dev-1") {
  // The prefix takes 23 of the characters, so a length of 100 leaves 77 times 'A'. A length below
  // 23 would cut the prefix itself. The whole row is longer than `length`, as the other columns
  // add to it.
  std::string text = "data:image/jpeg;base64,";
  text.resize(length, 'A');
  return {{"id", id},
          {"shop_id", "shop-a"},
          {"updated_by", by},
          {"photo", text},
          {"created_at", "2026-01-01T10:00:00.000Z"},
          {"updated_at", "2026-01-01T10:00:00.000Z"}};
}

SyncReply push(Hub& hub, const std::string& token, const json& rows) {
  return testing::post(hub.port(), "/sync/push", {{"rows", rows}}, token);
}
// Lets a test write the rows in braces. The array is built by hand because nlohmann may take a
// brace list of one json as a copy of that value, and then a single row would be sent as an object
// instead of a list.
SyncReply push(Hub& hub, const std::string& token, std::initializer_list<json> rows) {
  json list = json::array();
  for (const json& r : rows) list.push_back(r);
  // `list` is a json value, so this picks the overload above and does not recurse.
  return push(hub, token, list);
}

// `since` is exclusive: the reply starts with the first row numbered above it. Passing the reply's
// `next` back as `since` therefore continues without repeating a row.
SyncReply pull(Hub& hub, const std::string& token, int64_t since, int64_t limit) {
  return testing::post(hub.port(), "/sync/pull", {{"since", since}, {"limit", limit}}, token);
}

using Push = testing::BothKinds;
// GetParam() gives each Push test the kind of store its Hub runs on, so an expectation has to hold
// for SQLite and PostgreSQL alike unless the test branches on the kind.
VANTOLO_ON_BOTH_KINDS(Push);
using Pull = testing::BothKinds;
VANTOLO_ON_BOTH_KINDS(Pull);

// Calls validate_row directly, with no hub or store. Rows that break two rules pin the order of
// the checks: a row with neither a known table nor an id is reported for its table, and an
// oversized row with an unknown column is reported for the column.
TEST(ValidateRow, FirstFailingCheckGivesTheReason) {
  // The id and the shop are what the rows below are held against: `updated_by` must equal "dev-1"
  // and `shop_id` must equal "shop-a".
  server::Device device{"dev-1", "shop-a", "Till", "A", "", std::nullopt, false};
  struct Case {
    std::string table;
    json data;
    std::string reason;  // empty: passes
    // The id expected back, also in a rejection. It is empty when the row carries no usable one: a
    // missing id, null, an empty string and the number 7 all give "", so a number is not turned
    // into text.
    std::string id;
  };
  const json ok = {{"id", "i1"}, {"shop_id", "shop-a"}, {"updated_by", "dev-1"}};
  // Shop ids are compared with case, so "SHOP-A" is another shop. A missing `shop_id` or
  // `updated_by` fails like a wrong one. The `shops` table differs: it has no `shop_id` column, so
  // its row passes without one and is refused with one.
  const Case cases[] = {
      {"nothing", {{"shop_id", "x"}}, "unknown table", ""},
      {"Items", ok, "unknown table", "i1"},
      {"items", {{"id", 7}, {"shop_id", "shop-a"}, {"updated_by", "dev-1"}}, "no id", ""},
      {"items", {{"id", nullptr}, {"shop_id", "shop-a"}, {"updated_by", "dev-1"}}, "no id", ""},
      {"items", {{"id", ""}, {"shop_id", "shop-a"}, {"updated_by", "dev-1"}}, "no id", ""},
      {"items",
       {{"id", "i1"}, {"shop_id", "shop-b"}, {"updated_by", "dev-1"}},
       "belongs to another shop",
       "i1"},
      {"items",
       {{"id", "i1"}, {"shop_id", "SHOP-A"}, {"updated_by", "dev-1"}},
       "belongs to another shop",
       "i1"},
      {"items", {{"id", "i1"}, {"updated_by", "dev-1"}}, "belongs to another shop", "i1"},
      {"items",
       {{"id", "i1"}, {"shop_id", "shop-a"}, {"updated_by", "dev-2"}},
       "signed by another device",
       "i1"},
      {"items", {{"id", "i1"}, {"shop_id", "shop-a"}}, "signed by another device", "i1"},
      {"items",
       {{"id", "i1"}, {"shop_id", "shop-a"}, {"updated_by", "dev-1"}, {"colour", 1}},
       "unknown column",
       "i1"},
      {"items", ok, "", "i1"},
      {"shops", {{"id", "shop-a"}, {"updated_by", "dev-1"}, {"name", "K"}}, "", "shop-a"},
      {"shops",
       {{"id", "shop-a"}, {"shop_id", "shop-a"}, {"updated_by", "dev-1"}},
       "unknown column",
       "shop-a"},
      // The largest real row, a photo at its limit, passes; a row above the bound does not.
      {"item_photos", photo("i1", 60000), "", "i1"},
      {"item_photos", photo("i1", server::MAX_ROW_BYTES), "too large", "i1"},
      {"items",
       {{"id", "i1"},
        {"shop_id", "shop-a"},
        {"updated_by", "dev-1"},
        {"name", std::string(server::MAX_ROW_BYTES, 'x')},
        {"colour", 1}},
       "unknown column",
       "i1"},
  };
  for (const Case& c : cases) {
    // The row takes the json's underlying map; get() throws if the case's data is not an object.
    core::Row r{c.table, c.data.get<nlohmann::json::object_t>()};
    auto v = server::validate_row(r, device);
    if (c.reason.empty()) {
      // ASSERT rather than EXPECT, because the next lines dereference `v`, which holds no value
      // after a rejection.
      ASSERT_TRUE(v) << c.data;
      EXPECT_EQ(v->table->name, c.table);
      EXPECT_EQ(v->id, c.id);
    } else {
      ASSERT_FALSE(v) << c.data;
      // The outer parentheses keep the preprocessor from splitting the braced initializer at its
      // commas into extra macro arguments.
      EXPECT_EQ(v.error(), (core::Rejected{c.table, c.id, c.reason})) << c.data;
    }
  }
}

// Five rows go in under the token of shop-a-1: i1 and i3 are accepted, the second i1 is kept,
// "nope" and i2 are rejected, and 2 + 1 + 2 makes five. The repeated i1 shows that a row is merged
// against rows earlier in its own batch, and a rejected row does not stop those after it.
TEST_P(Push, EveryRowEndsInExactlyOneOfTheFourInPushOrder) {
  Hub hub(GetParam());
  auto tokens = hub.shop_with_devices("shop-a", 2);
  SyncReply first =
      push(hub, tokens[0],
           {row("items", item("i1", "shop-a-1", "2026-01-01T10:00:00.000Z", "Soap")),
            row("nope", {{"id", "x"}}),
            row("items", item("i2", "shop-a-2", "2026-01-01T10:00:00.000Z", "Rice")),
            row("items", item("i1", "shop-a-1", "2026-01-01T10:00:00.000Z", "Soap")),
            row("items", item("i3", "shop-a-1", "2026-01-01T10:00:00.000Z", "Salt"))});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), json::parse(R"({"accepted":2,"kept":1,"conflicts":[],"rejected":[
      {"table":"nope","id":"x","reason":"unknown table"},
      {"table":"items","id":"i2","reason":"signed by another device"}]})"));
  // An empty batch is a valid push: it is answered with zero counts and empty lists, not with an
  // error.
  EXPECT_EQ(push(hub, tokens[0], json::array()).json(),
            json::parse(R"({"accepted":0,"kept":0,"conflicts":[],"rejected":[]})"));

  // 1000 rows pass; 1001 are refused whole before anything is stored.
  json many = json::array();
  // Ids run from m0 to m1000. They differ so that no row can merge into another and the counts
  // below are exact.
  for (int i = 0; i < 1001; ++i)
    many.push_back(
        row("items", item("m" + std::to_string(i), "shop-a-1", "2026-01-02T00:00:00.000Z", "x")));
  SyncReply over = push(hub, tokens[0], many);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json(),
            json({{"code", "too_many_rows"}, {"message", "send at most 1000 rows at a time"}}));
  // Drops m1000 and leaves exactly the limit. Had the refused batch stored anything, those rows
  // would now tie and be counted as kept, and `accepted` would fall short of 1000.
  many.erase(many.end() - 1);
  EXPECT_EQ(push(hub, tokens[0], many).json()["accepted"], 1000);
  // The ids stored earlier in this test start with "i", so the pattern counts the big batch alone.
  // The fallback of -1 makes a failed query fail the check.
  auto count = hub.sql_int("SELECT count(*) FROM hub_rows WHERE id LIKE 'm%'");
  EXPECT_EQ(count.value_or(-1), 1000);
}

TEST_P(Push, AnOlderEditThatLostIsAnsweredWithTheWinnerAndARepeatIsKept) {
  Hub hub(GetParam());
  auto tokens = hub.shop_with_devices("shop-a", 2);
  const json newer = item("i1", "shop-a-1", "2026-01-01T12:00:00.000Z", "Soap 2");
  ASSERT_EQ(push(hub, tokens[0], {row("items", newer)}).json()["accepted"], 1);

  // The other till's clock ran behind: its later edit carries an older time.
  SyncReply older = push(
      hub, tokens[1], {row("items", item("i1", "shop-a-2", "2026-01-01T11:00:00.000Z", "Soap B"))});
  // A row that loses to a newer one is reported under `conflicts` and is not counted in `kept`,
  // which is for ties.
  EXPECT_EQ(older.json()["kept"], 0);
  // The conflict carries the stored winner with all its columns, so the losing till can take it
  // over without a pull.
  EXPECT_EQ(older.json()["conflicts"], json::array({row("items", newer)}));

  // The winner's own batch again is a tie: kept, nothing stored, no new number.
  auto before = hub.sql_int("SELECT seq FROM hub_rows WHERE id = 'i1'");
  EXPECT_EQ(push(hub, tokens[0], {row("items", newer)}).json(),
            json::parse(R"({"accepted":0,"kept":1,"conflicts":[],"rejected":[]})"));
  // The two fallbacks differ on purpose: if both queries returned nothing, 0 against -1 would
  // still fail instead of passing as equal.
  EXPECT_EQ(hub.sql_int("SELECT seq FROM hub_rows WHERE id = 'i1'").value_or(0),
            before.value_or(-1));
}

// For day closes the clash is on the shop's business date, not on the id: c2 is a new id, yet it
// conflicts with c1 while c1 is live.
TEST_P(Push, ASecondCloseOfOneDateIsAnsweredWithTheStoredClose) {
  Hub hub(GetParam());
  auto tokens = hub.shop_with_devices("shop-a", 2);
  // `updated_at` is fixed at 20:00 whatever `deleted` holds, which matters for the removal further
  // down.
  auto close = [](const std::string& id, const std::string& by, const json& deleted) {
    return row("day_closes", {{"id", id},
                              {"shop_id", "shop-a"},
                              {"updated_by", by},
                              {"updated_at", "2026-01-01T20:00:00.000Z"},
                              {"business_date", "2026-01-01"},
                              {"deleted_at", deleted}});
  };
  const json first = close("c1", "shop-a-1", nullptr);
  ASSERT_EQ(push(hub, tokens[0], {first}).json()["accepted"], 1);
  // The same losing close is sent twice in one batch. Each copy gets its own answer, so the stored
  // close comes back twice and the first copy has not taken the date.
  json rows = {close("c2", "shop-a-2", nullptr), close("c2", "shop-a-2", nullptr)};
  EXPECT_EQ(push(hub, tokens[1], rows).json()["conflicts"], json::array({first, first}));
  // Once the stored close is removed, the date is free.
  ASSERT_EQ(push(hub, tokens[0], {close("c1", "shop-a-1", "2026-01-01T21:00:00.000Z")})
                .json()["accepted"],
            0);
  json removed = close("c1", "shop-a-1", "2026-01-01T21:00:00.000Z");
  // The removal pushed just before still had the stored row's time of 20:00, so it tied and was
  // not accepted. Moving the time to 21:00 makes this one newer, and it wins the merge.
  removed["data"]["updated_at"] = "2026-01-01T21:00:00.000Z";
  removed["data"]["explanation"] = "counted twice";
  ASSERT_EQ(push(hub, tokens[0], {removed}).json()["accepted"], 1);
  // Accepted although its 20:00 is older than the removal's 21:00: times are compared between
  // versions of one id, and the date is no longer held by a live close.
  EXPECT_EQ(push(hub, tokens[1], {close("c2", "shop-a-2", nullptr)}).json()["accepted"], 1);
}

// Token i belongs to device shop-a-(i+1), so tokens[0] signs here as shop-a-1 and tokens[1] shows
// whether shop-a-2 is still let in.
TEST_P(Push, ARemovalRevokesTheDeviceWhateverTheMergeDecides) {
  Hub hub(GetParam());
  auto tokens = hub.shop_with_devices("shop-a", 3);
  auto device_row = [](const std::string& id, const std::string& at, const json& deleted) {
    return row("devices", {{"id", id},
                           {"shop_id", "shop-a"},
                           {"updated_by", "shop-a-1"},
                           {"updated_at", at},
                           {"deleted_at", deleted}});
  };
  ASSERT_EQ(push(hub, tokens[0], {device_row("shop-a-2", "2026-01-02T00:00:00.000Z", nullptr)})
                .json()["accepted"],
            1);
  // A device row with a null `deleted_at` is stored like other rows and revokes nothing.
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", tokens[1]).status, 200);
  // An older removal loses the merge, yet the device is removed.
  SyncReply removal =
      push(hub, tokens[0],
           {device_row("shop-a-2", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z")});
  // The removal is dated 1 January and the stored row 2 January, so the merge does not accept it.
  // The revocation must not depend on that result, or a till with a slow clock could not remove a
  // device.
  EXPECT_EQ(removal.json()["accepted"], 0);
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", tokens[1]).code(), "device_removed");
  // Only the device named in the row is revoked; the third one still gets its answer.
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", tokens[2]).status, 200);
}

// The refusal depends on both the device named in the row and the device that pushes it, so the
// test varies one at a time: another till on the main computer, the same till on a third device,
// then the main computer on itself.
TEST_P(Push, OnlyTheMainComputerItselfMayRemoveItsDevice) {
  server::ServiceOptions options;
  options.main_computer_device = "shop-a-1";
  Hub hub(GetParam(), options);
  auto tokens = hub.shop_with_devices("shop-a", 3);
  auto removal = [](const std::string& id, const std::string& by) {
    return row("devices", {{"id", id},
                           {"shop_id", "shop-a"},
                           {"updated_by", by},
                           {"updated_at", "2026-01-02T00:00:00.000Z"},
                           {"deleted_at", "2026-01-02T00:00:00.000Z"}});
  };
  // Another till's removal of the main computer: rejected, nothing stored, the device live.
  SyncReply refused = push(hub, tokens[1], {removal("shop-a-1", "shop-a-2")});
  // The batch as a whole still succeeds; the refusal is reported for the row, in `rejected`.
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.json()["accepted"], 0);
  // ASSERT, since the next check indexes the first entry.
  ASSERT_EQ(refused.json()["rejected"].size(), 1u);
  EXPECT_EQ(refused.json()["rejected"][0]["reason"],
            "the main computer can't be removed from another device");
  // Zero is exact although the fixture made three devices: those are kept in hub_devices, and
  // hub_rows gets a `devices` row only through an accepted push.
  EXPECT_EQ(hub.sql_int("SELECT count(*) FROM hub_rows WHERE tbl = 'devices'").value_or(-1), 0);
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", tokens[0]).status, 200);
  // The same till may still remove any other device, and the main computer itself.
  EXPECT_EQ(push(hub, tokens[1], {removal("shop-a-3", "shop-a-2")}).json()["accepted"], 1);
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", tokens[2]).code(), "device_removed");
  // The main computer's push is answered normally, and its token is refused from the next request
  // on.
  EXPECT_EQ(push(hub, tokens[0], {removal("shop-a-1", "shop-a-1")}).json()["accepted"], 1);
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", tokens[0]).code(), "device_removed");
}

// A batch is one unit: rows and the revocation that a device removal causes are stored together or
// not at all. The removal sits between two items so that a failure on the last row has both kinds
// of change to undo.
TEST_P(Push, AFailureHalfWayStoresNothingAndTheResentBatchIsStoredWhole) {
  // Shared with the statement hook, which may run on a server thread, hence the atomic. At -1 the
  // hook does nothing, so the fixture's own inserts while it sets up the shop are not counted.
  auto armed = std::make_shared<std::atomic<int>>(-1);  // upserts left before the failure
  Hub hub(GetParam(), {}, [armed](std::string_view sql) {
    // fetch_sub returns the value before the decrement. Armed with 2, the upserts see 2, 1 and 0,
    // and the third throws; armed with 0, the first does. The counter is then -1 again, so the
    // failure happens once and the resent batch goes through. The match is on the start of the
    // statement, so rewording these inserts would silence the hook.
    if ((sql.starts_with("INSERT INTO hub_rows") || sql.starts_with("INSERT INTO sync_rows")) &&
        armed->load() >= 0 && armed->fetch_sub(1) == 0)
      throw std::runtime_error("disk unplugged");
  });
  auto tokens = hub.shop_with_devices("shop-a", 2);
  const json batch = {
      row("items", item("i1", "shop-a-1", "2026-01-01T10:00:00.000Z", "Soap")),
      row("devices", {{"id", "shop-a-2"},
                      {"shop_id", "shop-a"},
                      {"updated_by", "shop-a-1"},
                      {"updated_at", "2026-01-01T10:00:00.000Z"},
                      {"deleted_at", "2026-01-01T10:00:00.000Z"}}),
      row("items", item("i2", "shop-a-1", "2026-01-01T10:00:00.000Z", "Rice")),
  };
  // The third upsert fails; PostgreSQL writes the batch's winners in one statement, so that one.
  armed->store(GetParam() == testing::StoreKind::Sqlite ? 2 : 0);
  SyncReply failed = push(hub, tokens[0], batch);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.code(), "internal");
  // The `users` row is left out because the fixture stored the shop's owner before the push.
  EXPECT_EQ(hub.sql_int("SELECT count(*) FROM hub_rows WHERE tbl <> 'users'").value_or(-1), 0);
  // The device named in the failed batch is still let in, so its revocation was undone with the
  // rows.
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", tokens[1]).status, 200);

  // The store stays usable, and the same batch is stored whole.
  EXPECT_EQ(push(hub, tokens[0], batch).json()["accepted"], 3);
  EXPECT_EQ(testing::get(hub.port(), "/v1/devices", tokens[1]).code(), "device_removed");
  SyncReply page = pull(hub, tokens[0], 0, 10);
  EXPECT_EQ(page.json()["rows"].size(), 1u);  // the owner row; the pusher's own rows stay home
}

// PostgreSQL can hold U+0000 neither in text nor in jsonb, so a row with one needs care on the way
// in and out, while JSON carries it as an escape.
TEST_P(Push, ATextHoldingUPlus0000IsStoredAndPulledBackUnchanged) {
  Hub hub(GetParam());
  auto tokens = hub.shop_with_devices("shop-a", 2);
  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // zero character and hold just "a".
  const std::string nul("a\0b", 3);
  json soap = item("i1", "shop-a-1", "2026-01-01T10:00:00.000Z", "Soap" + nul);
  json close = {{"id", "c1"},
                {"shop_id", "shop-a"},
                {"updated_by", "shop-a-1"},
                {"updated_at", "2026-01-01T20:00:00.000Z"},
                {"business_date", "2026-01-01"},
                {"explanation", nul}};
  ASSERT_EQ(push(hub, tokens[0], {row("items", soap), row("day_closes", close)}).json()["accepted"],
            2);
  // The day-close lookup still reads a close that holds one.
  json second = close;
  // The id and the signer change and the business date stays, so the second close can be matched
  // to c1 only by reading the stored one.
  second["id"] = "c2";
  second["updated_by"] = "shop-a-2";
  EXPECT_EQ(push(hub, tokens[1], {row("day_closes", second)}).json()["conflicts"],
            json::array({row("day_closes", close)}));

  SyncReply page = pull(hub, tokens[1], 0, 10);
  ASSERT_EQ(page.status, 200) << page.body;
  // Kept in a variable because the loop below refers into it; iterating over a part of a temporary
  // would leave the references dangling.
  const json body = page.json();
  std::vector<json> got;
  for (const json& r : body["rows"])
    if (r["table"] != "users") got.push_back(r["data"]);
  // Compares whole rows, in the order they were pushed. An escaped, cut or dropped zero character
  // would make them differ.
  EXPECT_EQ(got, (std::vector<json>{soap, close}));
}

TEST_P(Pull, PagesInOrderWithNextAndMore) {
  Hub hub(GetParam());
  auto tokens = hub.shop_with_devices("shop-a", 2);
  // A second shop in the same store, so that a page reaching across shops would show up as an
  // extra row.
  auto other = hub.shop_with_devices("shop-b", 1);
  // The owner row (seq 1 of shop-a) was stored by no device of the shop.
  json rows = json::array();
  for (int i = 0; i < 5; ++i)
    rows.push_back(
        row("items", item("a" + std::to_string(i), "shop-a-1", "2026-01-01T10:00:00.000Z", "x")));
  ASSERT_EQ(push(hub, tokens[0], rows).json()["accepted"], 5);
  ASSERT_EQ(push(hub, other[0],
                 {row("items", item("b0", "shop-b-1", "2026-01-01T10:00:00.000Z", "x", "shop-b"))})
                .json()["accepted"],
            1);
  ASSERT_EQ(
      push(hub, tokens[1], {row("items", item("own", "shop-a-2", "2026-01-01T10:00:00.000Z", "x"))})
          .json()["accepted"],
      1);
  // The highest number belongs to the row "own", which the pulling device stored itself and so
  // does not get back.
  const int64_t top =
      hub.sql_int("SELECT max(seq) FROM hub_rows WHERE shop_id = 'shop-a'").value_or(0);

  struct Case {
    int64_t since;
    int64_t limit;
    size_t rows;
    bool more;
  };
  // The device can see six rows: the owner and a0 to a4. A limit of 0 still brings one row, so
  // paging always advances. A limit of 6 takes them all, and `more` is false although "own" lies
  // above them. A negative `since` starts at the beginning, and one beyond the top finds nothing.
  const Case cases[] = {{0, 0, 1, true},     {0, 3, 3, true},           {0, 6, 6, false},
                        {0, 2000, 6, false}, {0, 4294967295, 6, false}, {-5, 100, 6, false},
                        {top, 10, 0, false}, {top + 50, 10, 0, false}};
  for (const Case& c : cases) {
    SyncReply r = pull(hub, tokens[1], c.since, c.limit);
    ASSERT_EQ(r.status, 200) << r.body;
    json page = r.json();
    EXPECT_EQ(page["rows"].size(), c.rows) << c.since << "/" << c.limit;
    EXPECT_EQ(page["more"], c.more) << c.since << "/" << c.limit;
    // With more to come, `next` is the last row sent. On the final page it moves to the shop's
    // top, past the caller's own row, so that row is not scanned again. It never goes back: for
    // `since` = top + 50 it stays top + 50.
    int64_t expected_next =
        c.more ? page["rows"].back()["seq"].get<int64_t>() : std::max(top, c.since);
    EXPECT_EQ(page["next"], expected_next) << c.since << "/" << c.limit;
    for (const json& pr : page["rows"]) EXPECT_NE(pr["data"].value("updated_by", ""), "shop-a-2");
  }
  // Following `next` from 0 with pages of two gets every row once, in order.
  std::vector<int64_t> seen;
  // Six visible rows make three pages of two, and the third already says there is no more.
  for (int64_t since = 0;;) {
    json page = pull(hub, tokens[1], since, 2).json();
    for (const json& pr : page["rows"]) seen.push_back(pr["seq"]);
    since = page["next"];
    if (!page["more"]) break;
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  // Limits outside the record are refused for a device of the shop; a removed device is refused
  // from the request's head, before its body is read, whatever the body holds.
  for (const json& body :
       {json{{"since", 0}, {"limit", -1}}, json{{"since", 0}, {"limit", 4294967296}}})
    EXPECT_EQ(testing::post(hub.port(), "/sync/pull", body, tokens[1]).status, 422);
  // Revokes the device directly in the store. It has to come after the pulls above, which need the
  // token to work.
  ASSERT_TRUE(hub.sql_exec("UPDATE hub_devices SET revoked = TRUE WHERE id = 'shop-a-2'"));
  for (const json& body :
       {json{{"since", 0}, {"limit", -1}}, json{{"since", 0}, {"limit", 4294967296}}})
    EXPECT_EQ(testing::post(hub.port(), "/sync/pull", body, tokens[1]).code(), "device_removed");
  // A well-formed request gets the same refusal as the malformed ones.
  EXPECT_EQ(pull(hub, tokens[1], 0, 1).code(), "device_removed");
}

// A restored till asks once with the flag for its own rows too; every other pull is answered
// as before, byte for byte without the flag.
TEST_P(Pull, TheOwnRowsFlagAddsTheCallersRowsOfItsShopAndTheReplySaysSo) {
  // shop-a-2 plays the restored till: it pulls, and own1 and own2 are the rows it had stored
  // itself.
  Hub hub(GetParam());
  auto tokens = hub.shop_with_devices("shop-a", 2);
  auto other = hub.shop_with_devices("shop-b", 1);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(push(hub, tokens[0],
                   {row("items", item("a" + std::to_string(i), "shop-a-1",
                                      "2026-01-01T10:00:00.000Z", "x"))})
                  .json()["accepted"],
              1);
  ASSERT_EQ(push(hub, other[0],
                 {row("items", item("b0", "shop-b-1", "2026-01-01T10:00:00.000Z", "x", "shop-b"))})
                .json()["accepted"],
            1);
  for (const char* id : {"own1", "own2"})
    ASSERT_EQ(
        push(hub, tokens[1], {row("items", item(id, "shop-a-2", "2026-01-01T10:00:00.000Z", "x"))})
            .json()["accepted"],
        1);
  const int64_t top =
      hub.sql_int("SELECT max(seq) FROM hub_rows WHERE shop_id = 'shop-a'").value_or(0);

  struct Case {
    const char* what;
    json body;
    std::vector<std::string> ids;  // in the order sent
    bool flagged;
  };
  const std::vector<std::string> others = {"owner-shop-a", "a0", "a1", "a2"};
  const std::vector<std::string> all = {"owner-shop-a", "a0", "a1", "a2", "own1", "own2"};
  // `since` is exclusive, and own1 and own2 were pushed last in the shop, so starting at top - 2
  // leaves just those two. Sending the flag as false equals not sending it.
  const Case cases[] = {
      {"no flag", {{"since", 0}, {"limit", 100}}, others, false},
      {"flag false", {{"since", 0}, {"limit", 100}, {"include_own", false}}, others, false},
      {"flag true", {{"since", 0}, {"limit", 100}, {"include_own", true}}, all, true},
      {"flag true above the others' rows",
       {{"since", top - 2}, {"limit", 100}, {"include_own", true}},
       {"own1", "own2"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncReply r = testing::post(hub.port(), "/sync/pull", c.body, tokens[1]);
    ASSERT_EQ(r.status, 200) << r.body;
    json page = r.json();
    std::vector<std::string> ids;
    for (const json& pr : page["rows"]) ids.push_back(pr["data"]["id"]);
    EXPECT_EQ(ids, c.ids);
    // `next` reaches the top in each case, with or without the flag. A till that pulled without it
    // has therefore already moved past its own rows and must start again from 0 to get them.
    EXPECT_EQ(page["next"], top);
    EXPECT_EQ(page["more"], false);
    // The reply names the flag only when it was sent as true; otherwise the raw body must not
    // contain the word at all, which a parsed comparison with false would miss.
    if (c.flagged)
      EXPECT_EQ(page["include_own"], true);
    else
      EXPECT_EQ(r.body.find("include_own"), std::string::npos) << r.body;
  }

  // Pages of two with the flag, following `next`, bring every row of the shop once, in order.
  std::vector<std::string> seen;
  // The flag has to go with each page. A page asked for without it would leave out own1 and own2
  // and still move `next` past them.
  for (int64_t since = 0;;) {
    json page = testing::post(hub.port(), "/sync/pull",
                              {{"since", since}, {"limit", 2}, {"include_own", true}}, tokens[1])
                    .json();
    EXPECT_EQ(page["include_own"], true);
    for (const json& pr : page["rows"]) seen.push_back(pr["data"]["id"]);
    since = page["next"];
    if (!page["more"]) break;
  }
  EXPECT_EQ(seen, all);
}

// The oversized row stands between two good ones, to show that rows on both sides of it are
// stored.
TEST_P(Push, ARowAboveTheByteBoundIsRejectedAndTheRestStored) {
  Hub hub(GetParam());
  auto tokens = hub.shop_with_devices("shop-a", 1);
  json body = push(hub, tokens[0],
                   {row("item_photos", photo("p1", 60000, "shop-a-1")),
                    row("item_photos", photo("p2", server::MAX_ROW_BYTES + 1, "shop-a-1")),
                    row("items", item("i1", "shop-a-1", "2026-01-01T10:00:00.000Z", "x"))})
                  .json();
  EXPECT_EQ(body["accepted"], 2);
  ASSERT_EQ(body["rejected"].size(), 1u);
  EXPECT_EQ(body["rejected"][0],
            json({{"table", "item_photos"}, {"id", "p2"}, {"reason", "too large"}}));
  // The query's result is optional and compared as it is, so a failed query does not pass for
  // zero.
  EXPECT_EQ(hub.sql_int("SELECT count(*) FROM hub_rows WHERE id = 'p2'"), 0);
}

TEST_P(Pull, APageEndsOnceItsDataPassesTheByteBoundAndTheNextPagesBringTheRest) {
  Hub hub(GetParam());
  auto tokens = hub.shop_with_devices("shop-a", 2);
  // Rows stored before the push bound was kept: five of 3 MiB and two small ones between them.
  const size_t big = 3 * 1024 * 1024;
  std::vector<std::string> order;
  for (int i = 0; i < 7; ++i) {
    const std::string id = "r" + std::to_string(i);
    // Signed by "someone", who is not the pulling device, so none of these rows is held back as
    // its own. r1 and r5 are the small ones.
    json data = photo(id, i == 1 || i == 5 ? 100 : big, "someone");
    // Puts the row into the store without a push, whose size check would reject 3 MiB.
    hub.put_row("shop-a", "item_photos", data);
    order.push_back(id);
  }
  struct Case {
    int64_t limit;
    std::vector<size_t> pages;  // rows per page, following `next`
  };
  // The owner row comes first; then a page holds rows until their data passes 8 MiB.
  const Case cases[] = {{2000, {5, 3}}, {3, {3, 3, 2}}, {1, {1, 1, 1, 1, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    std::vector<size_t> pages;
    std::vector<std::string> seen;
    // Lives outside the page loop, so the numbers must rise strictly across page breaks too, which
    // rules out a row sent twice.
    int64_t last = 0;
    for (int64_t since = 0;;) {
      SyncReply r = pull(hub, tokens[1], since, c.limit);
      // The body can be several megabytes, so a failure prints just its start.
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
      json page = r.json();
      pages.push_back(page["rows"].size());
      for (const json& pr : page["rows"]) {
        EXPECT_GT(pr["seq"].get<int64_t>(), last);
        last = pr["seq"];
        if (pr["table"] == "item_photos") seen.push_back(pr["data"]["id"]);
      }
      since = page["next"];
      if (!page["more"]) break;
    }
    EXPECT_EQ(pages, c.pages) << "limit " << c.limit;
    // Wherever the pages break, the photos together must be all seven, in the order they were
    // stored.
    EXPECT_EQ(seen, order) << "limit " << c.limit;
  }
}

}  // namespace
}  // namespace vantolo
