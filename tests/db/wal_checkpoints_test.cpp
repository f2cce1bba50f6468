// The write-ahead log's checkpoints on a thread of their own: no commit copies the log into the
// file, the copy happens beside the writer, and the log starts over once it is copied.
#include "db/wal_checkpoints.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "db/keystore.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

namespace fs = std::filesystem;

constexpr int64_t PAGE = 4096;

// A gate the checkpoints' thread stops at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void let_through() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Writes `rows` rows of one page each in one transaction.
void write_pages(db::Db& db, int rows) {
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
  auto st = db.prepare("INSERT INTO filler (body) VALUES (randomblob(3900))");
  ASSERT_TRUE(st);
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(st->run());
    st->reset();
  }
  ASSERT_TRUE(db.exec("COMMIT"));
}

int64_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

template <typename P> bool eventually(P done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(WalCheckpoints, TheLogIsCopiedBesideTheWriterNeverByItsCommit) {
  struct Case {
    const char* name;
    bool own_thread;
  };
  for (const Case c : {Case{"the writer's own checkpoints", false},
                       Case{"checkpoints on their own thread", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path file = tmp.path() / "vantolo.db";
    const fs::path log = tmp.path() / "vantolo.db-wal";
    int64_t at_start = 0;
    {
      db::Db writer = testing::make_test_db(tmp.path());
      ASSERT_TRUE(writer.exec("CREATE TABLE filler (id INTEGER PRIMARY KEY, body BLOB);"
                              "PRAGMA wal_checkpoint(TRUNCATE);"));
      at_start = size_of(file);
      Gate gate;
      std::unique_ptr<db::WalCheckpoints> checkpoints;
      if (c.own_thread) {
        auto started = db::WalCheckpoints::start(writer, [&gate] { gate.wait(); });
        ASSERT_TRUE(started) << started.error().message();
        checkpoints = std::move(*started);
      }
      // Opened however the test ends, so the thread can be joined.
      struct OpenAtEnd {
        Gate& gate;
        ~OpenAtEnd() { gate.let_through(); }
      } open_at_end{gate};
      write_pages(writer, 1'500);
      if (!c.own_thread) {
        // The engine copied the log into the file inside the commit.
        EXPECT_GE(size_of(file), at_start + 1'500 * PAGE);
        continue;
      }
      // The commit left the copy to the thread, which the gate holds.
      EXPECT_LT(size_of(file), at_start + 100 * PAGE);
      EXPECT_GE(size_of(log), 1'500 * PAGE);
      gate.let_through();
      EXPECT_TRUE(eventually([&] { return size_of(file) >= at_start + 1'500 * PAGE; }));
      EXPECT_TRUE(eventually([&] { return checkpoints->runs() >= 1; }));
      // Once copied, the log starts over from its beginning, so it does not grow with every
      // write; a log under its size waits for a later checkpoint or the last close.
      const int64_t log_size = size_of(log);
      write_pages(writer, 500);
      EXPECT_LE(size_of(log), log_size);
      // The writer closes first, then the checkpoints.
      writer.close();
    }
    auto reopened = db::open_database(file, testing::test_key(tmp.path()));
    ASSERT_TRUE(reopened);
    auto rows = reopened->query_int("SELECT count(*) FROM filler");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->value_or(-1), c.own_thread ? 2'000 : 1'500);
  }
}

// A writer that never pauses (a burst of sales, a catch-up sync) always finds its last commits
// left after each of the thread's copies; the log must still start over, and its file be cut
// back once it does, through the burst and after it, a reader's snapshot held for part of it.
TEST(WalCheckpoints, ABurstOfCommitsKeepsTheLogBounded) {
  testing::TempDir tmp;
  const fs::path log = tmp.path() / "vantolo.db-wal";
  db::Db writer = testing::make_test_db(tmp.path());
  ASSERT_TRUE(writer.exec("CREATE TABLE filler (id INTEGER PRIMARY KEY, body BLOB);"
                          "PRAGMA wal_checkpoint(TRUNCATE);"
                          // The sizes are the point, not the disk's flushes.
                          "PRAGMA synchronous = NORMAL;"));
  auto started = db::WalCheckpoints::start(writer);
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<db::WalCheckpoints> checkpoints = std::move(*started);
  auto reader = db::open_reader(writer);
  ASSERT_TRUE(reader) << reader.error().message();

  // The hard size, the commits that pass it before the next write starts the log over, and what
  // the log grows by while the reader's snapshot keeps it from being copied.
  constexpr int COMMITS = 20'000, READ_FROM = 5'000, READ_TO = 5'500;
  constexpr int64_t FRAME = PAGE + 24;
  const int64_t bound = (db::WalCheckpoints::HARD_PAGES + db::WalCheckpoints::LOG_PAGES) * FRAME +
                        (READ_TO - READ_FROM) * 4 * FRAME;
  int64_t largest = 0;
  {
    auto st = writer.prepare("INSERT INTO filler (body) VALUES (randomblob(3000))");
    ASSERT_TRUE(st);
    for (int i = 0; i < COMMITS; ++i) {
      if (i == READ_FROM) {
        ASSERT_TRUE(reader->exec("BEGIN"));
        ASSERT_TRUE(reader->query_int("SELECT count(*) FROM filler"));
      }
      if (i == READ_TO) {
        ASSERT_TRUE(reader->exec("COMMIT"));
      }
      ASSERT_TRUE(st->run());
      st->reset();
      largest = std::max(largest, size_of(log));
    }
    EXPECT_LE(largest, bound) << "the log's file grew to " << largest / (1024 * 1024) << " MiB";
    EXPECT_GT(checkpoints->runs(), 0u);
    // Once the thread has copied the burst, the next write starts the log over and cuts its file
    // back to the limit.
    EXPECT_TRUE(eventually([&] {
      if (!st->run()) return false;
      st->reset();
      return size_of(log) <= db::WalCheckpoints::FILE_LIMIT;
    })) << "the log's file stayed at "
        << size_of(log) / (1024 * 1024) << " MiB";
  }
  reader->close();
  writer.close();
  auto reopened = db::open_database(tmp.path() / "vantolo.db", testing::test_key(tmp.path()));
  ASSERT_TRUE(reopened);
  auto rows = reopened->query_int("SELECT count(*) FROM filler");
  ASSERT_TRUE(rows);
  EXPECT_GT(rows->value_or(-1), COMMITS);
}

// The sale after an import waits for no copy of the import's pages: a commit of one page right
// after a commit past the hard size neither copies those pages itself nor waits for the thread's
// copy of them, which it would take all of, and the log stays bounded. Each round times the
// commit and the thread's copy beside it, so a busy machine slows both alike.
TEST(WalCheckpoints, ACommitAfterABigOneWaitsForNoCopyOfItsPages) {
  testing::TempDir tmp;
  const fs::path log = tmp.path() / "vantolo.db-wal";
  db::Db writer = testing::make_test_db(tmp.path());
  ASSERT_TRUE(writer.exec("CREATE TABLE filler (id INTEGER PRIMARY KEY, body BLOB);"
                          "PRAGMA wal_checkpoint(TRUNCATE);"));
  auto started = db::WalCheckpoints::start(writer);
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<db::WalCheckpoints> checkpoints = std::move(*started);

  constexpr int ROUNDS = 7, BIG = db::WalCheckpoints::HARD_PAGES + 808;
  constexpr int64_t FRAME = PAGE + 24;
  const auto one_page = [&] {
    const auto from = std::chrono::steady_clock::now();
    write_pages(writer, 1);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from)
        .count();
  };
  std::vector<double> alone, after, copy;
  for (int round = 0; round < ROUNDS; ++round) {
    // Each round starts from an empty log, the big commit's rows of the last round deleted so
    // the file does not grow from round to round.
    ASSERT_TRUE(writer.exec("DELETE FROM filler"));
    ASSERT_TRUE(eventually([&] {
      auto busy = writer.query_int("PRAGMA wal_checkpoint(TRUNCATE)");
      return busy && busy->value_or(1) == 0 && size_of(log) == 0;
    }));
    alone.push_back(one_page());
    const uint64_t writer_runs = checkpoints->writer_runs();
    write_pages(writer, BIG);
    const auto big_done = std::chrono::steady_clock::now();
    const uint64_t runs = checkpoints->runs();
    after.push_back(one_page());
    EXPECT_EQ(checkpoints->writer_runs(), writer_runs)
        << "the commits copied the big commit's pages themselves";
    // The thread's copy of the big commit's pages, from the commit's end.
    for (auto until = big_done + std::chrono::seconds(30);
         checkpoints->runs() == runs && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    copy.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - big_done)
            .count());
    EXPECT_LE(size_of(log), 2 * db::WalCheckpoints::HARD_PAGES * FRAME);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The best round after a big commit: on a busy machine the thread's copy beside it slows some
  // rounds, while a commit that copies or waits for those pages is slow in every round. Next to
  // a commit alone it can take a few times as long on two busy cores, where the thread's copy
  // takes one of them; next to the copy it stays small whatever the machine does.
  const double best_after = *std::min_element(after.begin(), after.end());
  EXPECT_LE(best_after, median(copy) / 4)
      << "a commit of one page took " << best_after << " ms at best after a big one, "
      << median(alone) << " ms alone, beside the thread's copy of " << median(copy) << " ms";
  // The thread copies the big commit's pages, and the log starts over at a later write.
  EXPECT_TRUE(eventually([&] {
    write_pages(writer, 1);
    return size_of(log) <= db::WalCheckpoints::FILE_LIMIT;
  })) << "the log's file stayed at "
      << size_of(log) / (1024 * 1024) << " MiB";
}

}  // namespace
}  // namespace vantolo
