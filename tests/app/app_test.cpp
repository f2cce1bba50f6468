// The shared part's long write: what it writes goes out to the log while it runs, all or none
// of it is kept.
#include "app/app.hpp"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "app_fixture.hpp"

namespace vantolo::app::test {
namespace {

class LongWriteTest : public AppTest {};

// Pages the connection has written out of its cache since asked last.
int64_t pages_written(db::Db& db) {
  int now = 0, most = 0;
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_WRITE, &now, &most, 1);
  return now;
}

TEST_F(LongWriteTest, ItsPagesGoOutToTheLogBeforeTheCommitAndAllOrNoneIsKept) {
  ASSERT_TRUE(shared->write([](WriteCtx& ctx) {
    return ctx.conn.exec("CREATE TABLE filler (id INTEGER PRIMARY KEY, body BLOB)");
  }));
  constexpr int ROWS = 1'000;  // a page each: far less than the writer's cache holds
  struct Case {
    const char* name;
    bool keep;
  };
  for (const Case c : {Case{"committed", true}, Case{"given up at the end", false}}) {
    SCOPED_TRACE(c.name);
    int64_t written_out = 0;
    auto out = shared->write_giving_way(
        0, [&](WriteCtx& ctx, const std::function<bool()>& give_way) -> core::Status {
          (void)pages_written(ctx.conn);
          auto st =
              VANTOLO_TRY(ctx.conn.prepare("INSERT INTO filler (body) VALUES (randomblob(3900))"));
          for (int i = 0; i < ROWS; ++i) {
            if (give_way()) return core::fail(core::AppError::internal());
            VANTOLO_TRY(st.run());
            st.reset();
          }
          written_out = pages_written(ctx.conn);
          if (!c.keep) return core::fail(core::invalid_input("given up"));
          return {};
        });
    EXPECT_EQ(static_cast<bool>(out), c.keep);
    // Most of the rows' pages were in the log before the commit was asked for.
    EXPECT_GE(written_out, ROWS * 8 / 10);
    EXPECT_EQ(count("SELECT count(*) FROM filler"), ROWS);
  }
}

}  // namespace
}  // namespace vantolo::app::test
