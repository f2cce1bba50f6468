// The synced-table registry's shape and lookups, the RowVersion of a JSON row, and the merge rule
// over its four kinds.
#include "core/sync_tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantolo::core {
namespace {

// Pins the registry's shape: its order, its column counts and the columns the merge rule reads. A
// table or column that is added, dropped or moved has to be matched here on purpose.
TEST(SyncTables, EveryTableCarriesTheMergeColumnsAndItsShop) {
  // An ASSERT because the loop below uses the registry's size to index a fixed array of 22 counts;
  // a longer registry would read past its end.
  ASSERT_EQ(SYNC_TABLES.size(), 22u);
  EXPECT_EQ(SYNC_TABLES.front().name, "shops");
  EXPECT_EQ(SYNC_TABLES.back().name, "audit_log");
  // The column counts of the published registry, table by table in push order.
  const size_t counts[22] = {16, 10, 10, 7,  22, 7,  11, 9,  10, 22, 15,
                             17, 9,  9,  17, 11, 14, 14, 14, 16, 30, 12};
  for (size_t i = 0; i < SYNC_TABLES.size(); ++i) {
    const SyncTable& t = SYNC_TABLES[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.columns.size(), counts[i]);
    EXPECT_EQ(t.columns.front(), "id");
    for (auto c : {"created_at", "updated_at", "deleted_at", "updated_by"})
      EXPECT_TRUE(t.has_column(c)) << c;
    // An equality of two conditions checks both directions: shops must lack shop_id, and every
    // other table must have it.
    EXPECT_EQ(t.has_column("shop_id"), t.name != "shops");
    // No column twice: a repeated name would make a pushed row ambiguous.
    for (size_t i = 0; i < t.columns.size(); ++i)
      for (size_t j = i + 1; j < t.columns.size(); ++j) EXPECT_NE(t.columns[i], t.columns[j]);
  }
  // The last column is checked for a few tables because a count alone would not notice two columns
  // changing places. Each lookup is dereferenced at once, which is sound only for names the
  // registry holds, as an unknown name gives a null pointer.
  EXPECT_EQ(sync_table("items")->columns.back(), "wholesale_price");
  EXPECT_EQ(sync_table("sale_items")->columns.back(), "per");
  EXPECT_EQ(sync_table("day_closes")->columns.back(), "cash_paid_out");
  // One table for each of the four merge kinds.
  EXPECT_EQ(sync_table("sales")->merge_kind, MergeKind::SaleStatus);
  EXPECT_EQ(sync_table("day_closes")->merge_kind, MergeKind::DayClose);
  EXPECT_EQ(sync_table("payments")->merge_kind, MergeKind::InsertOnly);
  EXPECT_EQ(sync_table("item_photos")->merge_kind, MergeKind::LastWriteWins);
}

// Covers both ways of finding a table, by pointer and by position, with the same names, so the two
// cannot disagree on what counts as known.
TEST(SyncTables, LookupIsExactAndUnknownTablesSortLast) {
  // Compares addresses: the lookup returns the registry's own entry, not a copy, so the pointer
  // can be compared and kept.
  EXPECT_EQ(sync_table("sales"), &SYNC_TABLES[9]);
  EXPECT_EQ(sync_table_position("sales"), 9u);
  EXPECT_EQ(sync_table_position("shops"), 0u);
  EXPECT_EQ(sync_table_position("audit_log"), 21u);
  // The names are std::string so that the last one can carry a trailing zero byte. Its length of 6
  // must make it differ from the 5 bytes of sales, which a comparison stopping at the zero would
  // miss.
  for (std::string name : std::vector<std::string>{"Sales", "sales ", " sales", "", "sync_state",
                                                   "sale", "salesx", std::string("sales\0", 6)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sync_table(name), nullptr);
    // The position of an unknown table is the registry's size, 22, one past the last valid index.
    // It sorts after every known table, but must be checked before it is used as an index.
    EXPECT_EQ(sync_table_position(name), SYNC_TABLES.size());
  }
}

// Members of the wrong JSON type count as absent and are not an error, so a malformed row still
// yields a version that can be compared.
TEST(SyncTables, RowVersionTakesOnlyTextMembers) {
  auto data = [](const char* json) { return nlohmann::json::parse(json).get<DataObject>(); };
  struct Case {
    const char* data;
    RowVersion want;
  };
  // The wanted values are updated_at, updated_by, status and whether an explanation exists. A
  // missing time or writer becomes an empty text, while a missing status stays distinct from an
  // empty one. An explanation counts once it is a text, even an empty one; null and 7 do not
  // count.
  const Case cases[] = {
      {R"({"updated_at":"2026-01-01T00:00:00.000Z","updated_by":"d1","status":"voided",
           "explanation":"late bus"})",
       {"2026-01-01T00:00:00.000Z", "d1", "voided", true}},
      {R"({"explanation":""})", {"", "", std::nullopt, true}},
      {R"({"explanation":null,"status":5,"updated_at":5,"updated_by":null})",
       {"", "", std::nullopt, false}},
      {R"({"explanation":7,"status":null,"updated_at":["x"],"updated_by":{"a":"b"}})",
       {"", "", std::nullopt, false}},
      {R"({})", {"", "", std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(row_merge_fields(data(c.data)), c.want);
  }
  EXPECT_EQ(json_text_field(data(R"({"id":"a"})"), "id"), "a");
  // A number is not turned into its digits: an id of 7 gives no value instead of "7".
  EXPECT_EQ(json_text_field(data(R"({"id":7})"), "id"), std::nullopt);
}

// Walks the merge rule kind by kind. The result depends only on the kind, the stored version if
// there is one, and the incoming version.
TEST(SyncTables, MergeDecisionOverEveryKind) {
  using K = MergeKind;
  using D = MergeDecision;
  // The times are texts of one fixed width with the largest unit first, so comparing them byte by
  // byte gives their order in time. The two neighbours lie one millisecond to either side.
  const std::string t0 = "2026-03-01T10:00:00.000Z";
  const std::string t_earlier = "2026-03-01T09:59:59.999Z";
  const std::string t_later = "2026-03-01T10:00:00.001Z";
  auto lww = [](std::string at, std::string by) { return RowVersion{at, by, std::nullopt, false}; };
  // Fixes the writer as d1 and defaults the time to the same instant as t0, so a case varies only
  // the status unless it says otherwise.
  auto sale = [&](std::optional<std::string> status, std::string at = "2026-03-01T10:00:00.000Z") {
    return RowVersion{at, "d1", status, false};
  };
  // Time and writer are empty because a day close is decided by the explanation flag alone.
  auto close = [](bool explained) { return RowVersion{"", "", std::nullopt, explained}; };
  // Sets the last flag, undoes_sale, which marks a row written to undo a sale and gives
  // insert-only rows their one exception.
  auto undo = [](std::string at, std::string by) {
    return RowVersion{at, by, std::nullopt, false, true};
  };
  struct Case {
    const char* what;
    K kind;
    std::optional<RowVersion> stored;
    RowVersion incoming;
    D want;
  };
  // Last write wins compares the time, then the writer: at equal times d2 beats d1 whichever is
  // stored, so two devices settle on the same row, and an identical pair keeps what is stored.
  // Writers compare as unsigned bytes, so c3 follows 7f. A sale moves only from exactly
  // "completed" to exactly "voided", even with an older time. Between two voids, or two undoing
  // rows, the order is reversed and the earliest wins, except that an incoming void without a time
  // never does, though an empty text would sort first.
  const Case cases[] = {
      {"nothing stored, lww", K::LastWriteWins, std::nullopt, lww("", ""), D::Insert},
      {"nothing stored, insert only", K::InsertOnly, std::nullopt, lww("", ""), D::Insert},
      {"nothing stored, sale", K::SaleStatus, std::nullopt, lww("", ""), D::Insert},
      {"nothing stored, day close", K::DayClose, std::nullopt, lww("", ""), D::Insert},
      {"one ms later", K::LastWriteWins, lww(t0, "d1"), lww(t_later, "d1"), D::TakeIncoming},
      {"one ms earlier", K::LastWriteWins, lww(t0, "d1"), lww(t_earlier, "d9"), D::KeepStored},
      {"same ms, writer after", K::LastWriteWins, lww(t0, "d1"), lww(t0, "d2"), D::TakeIncoming},
      {"same ms, writer before", K::LastWriteWins, lww(t0, "d2"), lww(t0, "d1"), D::KeepStored},
      {"identical pair", K::LastWriteWins, lww(t0, "d1"), lww(t0, "d1"), D::KeepStored},
      {"incoming without time", K::LastWriteWins, lww(t0, "d1"), lww("", "zz"), D::KeepStored},
      {"stored without time", K::LastWriteWins, lww("", ""), lww(t0, ""), D::TakeIncoming},
      {"longer text after its prefix", K::LastWriteWins, lww(t0, "d1"), lww(t0 + "0", "d1"),
       D::TakeIncoming},
      {"bytes compare unsigned", K::LastWriteWins, lww(t0, "d\x7f"), lww(t0, "d\xc3\xa9"),
       D::TakeIncoming},
      {"insert only, newer copy", K::InsertOnly, lww(t0, "d1"), lww(t_later, "d2"), D::KeepStored},
      {"completed to voided, older", K::SaleStatus, sale("completed"),
       sale("voided", "2020-01-01T00:00:00.000Z"), D::TakeIncoming},
      {"voided to completed", K::SaleStatus, sale("voided"), sale("completed"), D::KeepStored},
      {"completed to completed", K::SaleStatus, sale("completed"),
       sale("completed", "2030-01-01T00:00:00.000Z"), D::KeepStored},
      {"stored status absent", K::SaleStatus, sale(std::nullopt), sale("voided"), D::KeepStored},
      {"incoming status absent", K::SaleStatus, sale("completed"), sale(std::nullopt),
       D::KeepStored},
      {"voided in capitals", K::SaleStatus, sale("completed"), sale("Voided"), D::KeepStored},
      {"voided with a blank", K::SaleStatus, sale("completed"), sale("voided "), D::KeepStored},
      {"completed with a blank", K::SaleStatus, sale("completed "), sale("voided"), D::KeepStored},
      {"two voids, incoming earlier", K::SaleStatus, sale("voided"),
       sale("voided", "2026-03-01T09:59:59.999Z"), D::TakeIncoming},
      {"two voids, incoming later", K::SaleStatus, sale("voided"),
       sale("voided", "2026-03-01T10:00:00.001Z"), D::KeepStored},
      {"two voids, same ms, writer before", K::SaleStatus, sale("voided"),
       RowVersion{t0, "d0", "voided", false}, D::TakeIncoming},
      {"two voids, same ms, writer after", K::SaleStatus, sale("voided"),
       RowVersion{t0, "d2", "voided", false}, D::KeepStored},
      {"two voids, incoming without time", K::SaleStatus, sale("voided"), sale("voided", ""),
       D::KeepStored},
      {"void's row, incoming earlier", K::InsertOnly, undo(t0, "d1"), undo(t_earlier, "d9"),
       D::TakeIncoming},
      {"void's row, same ms, writer before", K::InsertOnly, undo(t0, "d2"), undo(t0, "d1"),
       D::TakeIncoming},
      {"void's row, incoming later", K::InsertOnly, undo(t0, "d1"), undo(t_later, "d0"),
       D::KeepStored},
      {"void's row against another row", K::InsertOnly, lww(t0, "d1"), undo(t_earlier, "d1"),
       D::KeepStored},
      {"insert only, older copy", K::InsertOnly, lww(t0, "d1"), lww(t_earlier, "d1"),
       D::KeepStored},
      {"close gains explanation", K::DayClose, close(false), close(true), D::TakeIncoming},
      {"explained close stays", K::DayClose, close(true), close(true), D::KeepStored},
      {"explained close against none", K::DayClose, close(true), close(false), D::KeepStored},
      {"neither explained", K::DayClose, close(false), close(false), D::KeepStored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merge_decision(c.kind, c.stored, c.incoming), c.want);
  }
  // Who is sent the stored version back: the sender of a version that lost by the order of
  // writes, never of one that merely repeats it or was never in the race.
  struct Back {
    const char* what;
    K kind;
    RowVersion stored, incoming;
    bool want;
  };
  // The answer is true only where both versions compete by time and writer: last write wins, two
  // voids, or two undoing rows. A voided sale against a completed one is false because the status
  // decided it, and an ordinary insert-only row or a day close has no such order at all.
  const Back backs[] = {
      {"later write stored", K::LastWriteWins, lww(t_later, "d1"), lww(t0, "d1"), true},
      {"same write", K::LastWriteWins, lww(t0, "d1"), lww(t0, "d1"), false},
      {"earlier void stored", K::SaleStatus, sale("voided"), sale("voided", t_later), true},
      {"voided against completed", K::SaleStatus, sale("voided"), sale("completed", t_later),
       false},
      {"earlier void's row stored", K::InsertOnly, undo(t0, "d1"), undo(t_later, "d1"), true},
      {"ordinary ledger row", K::InsertOnly, lww(t0, "d1"), lww(t_later, "d2"), false},
      {"day close", K::DayClose, close(true), close(false), false},
  };
  for (const Back& b : backs) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(stored_wins_by_order(b.kind, b.stored, b.incoming), b.want);
  }
  // A void's undoing rows are known by their own columns, whatever the table.
  auto undoing = [](const char* json) {
    // Builds the flag through the JSON rule, not by hand as the undo helper above does, and so
    // tests the columns that set it.
    return row_merge_fields(nlohmann::json::parse(json).get<DataObject>()).undoes_sale;
  };
  // A row undoes a sale in one of two ways: it has both a reverses_id and a sale_id as texts, or
  // its type is void and its reason is null. With reverses_id alone it reverses something other
  // than a sale, and a void with a reason such as "return" does not count either.
  EXPECT_TRUE(undoing(R"({"reverses_id":"p1","sale_id":"s1"})"));
  EXPECT_FALSE(undoing(R"({"reverses_id":"e1"})"));
  EXPECT_FALSE(undoing(R"({"reverses_id":null,"sale_id":"s1"})"));
  EXPECT_TRUE(undoing(R"({"type":"void","reason":null})"));
  EXPECT_FALSE(undoing(R"({"type":"void","reason":"return"})"));
  EXPECT_FALSE(undoing(R"({"type":"sale"})"));
  // A JSON null explanation is no explanation, end to end through the JSON rule.
  auto none = row_merge_fields(nlohmann::json::parse(R"({"explanation":null})").get<DataObject>());
  auto some = row_merge_fields(nlohmann::json::parse(R"({"explanation":"x"})").get<DataObject>());
  // With no explanation on either side there is nothing to gain, so the stored close stays; the
  // next line shows the one change a day close accepts.
  EXPECT_EQ(merge_decision(K::DayClose, none, none), D::KeepStored);
  EXPECT_EQ(merge_decision(K::DayClose, none, some), D::TakeIncoming);
}

}  // namespace
}  // namespace vantolo::core
