// Db: one SQLCipher connection with its cache of prepared statements; Stmt, a statement whose
// every bind is checked; Conn, the connection as a held database lock hands it out; WriteTx.
// Every failure comes back as an AppError.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantolo::db {

using core::AppError;
using core::Result;
using core::Status;

// A value bound to a statement parameter. nullopt-free: use Null for SQL NULL.
struct Null {};
using Value = std::variant<Null, int64_t, double, std::string>;

class Db;
struct StmtCache;
namespace detail {
struct ColumnAccess;
}

// A prepared statement. A bind to a parameter the statement does not have, or one the engine
// refuses, is kept as an "internal" error that the next step answers; a statement is never
// stepped with a parameter left unbound, since the engine would quietly read it as NULL.
// Columns are read only through the checked readers of db/query.hpp.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based, as in SQL's ?1.
  Stmt& bind(int idx, std::nullptr_t);
  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, bool v) { return bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bind(int idx, double v);
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const Value& v);
  template <typename T> Stmt& bind(int idx, const std::optional<T>& v) {
    if (v) return bind(idx, *v);
    return bind(idx, nullptr);
  }
  // Binds ?1, ?2, ... in order.
  template <typename... A> Stmt& bind_all(A&&... args) {
    int i = 0;
    (bind(++i, std::forward<A>(args)), ...);
    return *this;
  }

  // Answers true while a row is ready, false when done.
  Result<bool> step();
  // Steps to completion (for writes).
  Status run();
  // Back to the start with every binding cleared.
  void reset();

  // The engine's stored types; the values are those of sqlite3_column_type.
  enum class Type { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

  int column_count() const;
  // The number of parameters the statement takes (the largest ?N).
  int param_count() const;
  // The stored type of a column of the current row.
  Type column_type(int col) const;
  std::string column_name(int col) const;
  // The statement's SQL text, which its errors name.
  std::string sql() const;

 private:
  friend class Db;
  friend struct detail::ColumnAccess;
  Stmt(std::shared_ptr<StmtCache> cache, std::string key, sqlite3_stmt* st);
  Stmt& note_bind(int idx, int rc);
  Status ready_to_step();
  void release();

  std::shared_ptr<StmtCache> cache_;
  std::string key_;  // the SQL text it was prepared from: its place in the cache
  sqlite3_stmt* st_ = nullptr;
  std::vector<bool> bound_;
  std::optional<AppError> bind_error_;
  bool started_ = false;
};

class Db {
 public:
  // Opens read-write, creating a missing file, with URI names and no engine mutex: the
  // program serialises every use of a connection itself.
  static Result<Db> open(const std::filesystem::path& path);
  // Opens an existing file read-only (backups on the user's drive are never written).
  static Result<Db> open_read_only(const std::filesystem::path& path);

  Db() = default;
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  bool is_open() const { return h_ != nullptr; }
  void close();
  sqlite3* raw() const { return h_; }

  // Runs a batch of statements.
  Status exec(std::string_view sql);
  // A statement from the connection's cache (reset, no bindings) or freshly prepared; it goes
  // back to the cache when dropped.
  Result<Stmt> prepare(std::string_view sql);

  // Convenience reads for one value from the first row; nullopt when no row or NULL.
  Result<std::optional<int64_t>> query_int(std::string_view sql);
  Result<std::optional<std::string>> query_text(std::string_view sql);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  // The connection's current error, converted.
  AppError last_error() const;
  bool in_transaction() const;

  // Takes ownership of an open handle.
  static Db adopt(sqlite3* h);

  // Inside a write transaction: writes the pages it changed so far out of the cache into the
  // write-ahead log, neither committed nor synced, so the commit that follows has only the rest
  // to write. False when the engine could not (the commit then writes them as usual).
  bool write_out_pages();

  // The file the connection reads (empty for a temporary or in-memory database).
  std::filesystem::path file() const;
  // The page cache of this connection, in KiB. The engine's default is 2 MiB, and with an
  // encrypted file every page read past the cache is decrypted again.
  Status set_cache_kib(int64_t kib);

  // The key the connection was unlocked with, kept so that a second connection to the same file
  // can be opened (the reader beside the writer); wiped when the connection closes.
  void keep_key(std::vector<uint8_t> key) { key_ = std::move(key); }
  const std::vector<uint8_t>& kept_key() const { return key_; }

 private:
  sqlite3* h_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
  std::vector<uint8_t> key_;
};

// While it lives, a statement on its connection ends as interrupted once `stop` is set and
// wake_all() called: a long copy (a backup to a slow drive) gives up between the pages it writes,
// not once it is done. (An interrupt, not a progress handler: the connection's handler stays
// its owner's.)
class StopWhenSet {
 public:
  StopWhenSet(Db& conn, const std::atomic<bool>& stop);
  ~StopWhenSet();
  StopWhenSet(const StopWhenSet&) = delete;
  StopWhenSet& operator=(const StopWhenSet&) = delete;
  // Interrupts the statements of every connection whose `stop` is set.
  static void wake_all();

 private:
  sqlite3* h_;
  const std::atomic<bool>* stop_;
};

// The till's page caches: 64 MiB for the writer, and three times as much for the reader beside
// it, which holds the decrypted pages of the item list's and the report's tables between calls.
// A year's report at a big shop's size (50,000 items, a million sales lines) reads more than
// 128 MiB of pages (a year's stored item figures, and each prescription's sale and lines,
// spread one to a page over their tables): in a smaller cache every report reads and decrypts
// all of them again, and a day's report after it finds nothing left. Memory is taken only as pages
// are read, so a small shop's till stays small.
inline constexpr int64_t TILL_CACHE_KIB = 64 * 1024;
inline constexpr int64_t TILL_READER_CACHE_KIB = 3 * TILL_CACHE_KIB;
// The lists' reader reads the item and category tables alone, and only for a list not kept yet.
inline constexpr int64_t TILL_LIST_READER_CACHE_KIB = TILL_CACHE_KIB;

// The connection as a held database lock gives it: only a DbGuard makes one, so a function
// that takes a Conn& can only be called with the lock held.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status exec(std::string_view sql) { return db_->exec(sql); }
  Result<Stmt> prepare(std::string_view sql) { return db_->prepare(sql); }
  Result<std::optional<int64_t>> query_int(std::string_view sql) { return db_->query_int(sql); }
  Result<std::optional<std::string>> query_text(std::string_view sql) {
    return db_->query_text(sql);
  }
  int64_t last_insert_rowid() const { return db_->last_insert_rowid(); }
  int64_t changes() const { return db_->changes(); }
  bool in_transaction() const { return db_->in_transaction(); }

  // Steps that work on any connection (migrations, the query layer, exports) take the bare Db.
  Db& db() { return *db_; }
  operator Db&() { return *db_; }  // NOLINT(google-explicit-constructor)

 private:
  friend class DbGuard;
  explicit Conn(Db& db) : db_(&db) {}
  Db* db_;
};

// A held database lock. The connection is reachable only through it, as a Conn, which
// nothing else can make.
class DbGuard {
 public:
  DbGuard(const DbGuard&) = delete;
  DbGuard& operator=(const DbGuard&) = delete;
  Conn& conn() { return conn_; }

 private:
  friend class LockedDb;
  DbGuard(std::unique_lock<std::mutex> lk, Db& db) : lk_(std::move(lk)), conn_(db) {}
  std::unique_lock<std::mutex> lk_;
  Conn conn_;
};

// The one connection of a process behind its lock: lock() is the only way to it.
class LockedDb {
 public:
  explicit LockedDb(Db db) : db_(std::move(db)) {}
  LockedDb(const LockedDb&) = delete;
  LockedDb& operator=(const LockedDb&) = delete;

  // Blocks until the lock is free; the guard holds it until it goes.
  DbGuard lock() {
    std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) {
      waiting_.fetch_add(1);
      lk.lock();
      waiting_.fetch_sub(1);
    }
    taken_.fetch_add(1);
    return DbGuard(std::move(lk), db_);
  }

  // Whether another thread is blocked in lock() now: a long holder that can start again later
  // (an import's write) checks it between its steps and gives the lock up.
  bool others_waiting() const { return waiting_.load() > 0; }
  // With the lock not held: waits, a moment at most (`bound`), until the threads that were
  // waiting when called have taken the lock, so a holder that gave it up does not take it back
  // first.
  void let_waiting_in(std::chrono::milliseconds bound) const;

 private:
  std::mutex mu_;
  std::atomic<int> waiting_{0};
  std::atomic<uint64_t> taken_{0};
  Db db_;
};

// "BEGIN IMMEDIATE" on construction via begin(); rolls back unless committed.
class WriteTx {
 public:
  static Result<WriteTx> begin(Db& db);
  WriteTx(WriteTx&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  WriteTx& operator=(WriteTx&&) = delete;
  WriteTx(const WriteTx&) = delete;
  ~WriteTx();
  Status commit();
  Db& db() { return *db_; }

 private:
  explicit WriteTx(Db* db) : db_(db) {}
  Db* db_;
};

// The linked library's SQLCipher version ("4.6.1 community"), or empty when the library
// is not SQLCipher.
std::string cipher_version();
// True when the linked SQLCipher is 4.6.x.
bool cipher_version_ok(std::string_view version);

}  // namespace vantolo::db
