// Db: one SQLCipher connection, its prepared statements and the write-transaction guard.
// Every failure comes back as an AppError converted by error_from_db.
#pragma once

#include <cstdint>
#include <filesystem>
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

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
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
  template <typename T>
  Stmt& bind(int idx, const std::optional<T>& v) {
    if (v) return bind(idx, *v);
    return bind(idx, nullptr);
  }
  template <typename... A>
  Stmt& bind_all(A&&... args) {
    int i = 0;
    (bind(++i, std::forward<A>(args)), ...);
    return *this;
  }

  // Answers true while a row is ready, false when done.
  Result<bool> step();
  // Steps to completion (for writes).
  Status run();
  void reset();

  // The engine's stored types; the values are those of sqlite3_column_type.
  enum class Type { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

  int column_count() const;
  // The number of parameters the statement takes (the largest ?N).
  int param_count() const;
  // The stored type of a column of the current row.
  Type column_type(int col) const;
  bool is_null(int col) const;
  int64_t get_int(int col) const;
  double get_double(int col) const;
  std::string get_text(int col) const;
  std::optional<std::string> get_opt_text(int col) const;
  std::optional<int64_t> get_opt_int(int col) const;
  std::vector<uint8_t> get_blob(int col) const;
  std::string column_name(int col) const;

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Db* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

class Db {
 public:
  // Opens read-write, creating a missing file, with URI names and no engine mutex: the
  // program serialises every use of a connection itself.
  static Result<Db> open(const std::filesystem::path& path);
  // Opens an existing file read-only (backups on the user's drive are never written).
  static Result<Db> open_read_only(const std::filesystem::path& path);

  Db() = default;
  Db(Db&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  bool is_open() const { return h_ != nullptr; }
  void close();
  sqlite3* raw() const { return h_; }

  // Runs a batch of statements.
  Status exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);

  // Convenience reads for one value from the first row; nullopt when no row.
  Result<std::optional<int64_t>> query_int(std::string_view sql);
  Result<std::optional<std::string>> query_text(std::string_view sql);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  // The connection's current error, converted.
  AppError last_error() const;
  bool in_transaction() const;

 private:
  explicit Db(sqlite3* h) : h_(h) {}
 public:
  // Takes ownership of an open handle.
  static Db adopt(sqlite3* h) { return Db(h); }
 private:
  sqlite3* h_ = nullptr;
};

// A connection reachable only through a held database lock.
using Conn = Db;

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
