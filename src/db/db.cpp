// The SQLCipher connection wrapper: open, batches, statements, transactions.
#include "db/db.hpp"

#include <sqlcipher/sqlite3.h>

namespace vantolo::db {

namespace {
AppError from_handle(sqlite3* h) {
  if (!h) return AppError::db(SQLITE_CANTOPEN, "unable to open database file");
  return core::error_from_db(sqlite3_extended_errcode(h), sqlite3_errmsg(h));
}

Result<Db> open_with(const std::filesystem::path& path, int flags) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    AppError e = h ? from_handle(h) : AppError::db(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(h);
    return core::fail(std::move(e));
  }
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_timeout(h, 5000);
  return Db::adopt(h);
}
}  // namespace

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::bind(int idx, std::nullptr_t) {
  sqlite3_bind_null(st_, idx);
  return *this;
}
Stmt& Stmt::bind(int idx, int64_t v) {
  sqlite3_bind_int64(st_, idx, v);
  return *this;
}
Stmt& Stmt::bind(int idx, double v) {
  sqlite3_bind_double(st_, idx, v);
  return *this;
}
Stmt& Stmt::bind(int idx, std::string_view v) {
  sqlite3_bind_text64(st_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind(int idx, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) bind(idx, nullptr);
        else bind(idx, x);
      },
      v);
  return *this;
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::fail(from_handle(sqlite3_db_handle(st_)));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return core::fail(r.error());
    if (!*r) return {};
  }
}

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Stmt::column_count() const { return sqlite3_column_count(st_); }
int Stmt::param_count() const { return sqlite3_bind_parameter_count(st_); }
Stmt::Type Stmt::column_type(int col) const {
  return static_cast<Type>(sqlite3_column_type(st_, col));
}
bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int64_t Stmt::get_int(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::get_double(int col) const { return sqlite3_column_double(st_, col); }
std::string Stmt::get_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}
std::optional<std::string> Stmt::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}
std::optional<int64_t> Stmt::get_opt_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_int(col);
}
std::vector<uint8_t> Stmt::get_blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}
std::string Stmt::column_name(int col) const {
  const char* n = sqlite3_column_name(st_, col);
  return n ? n : "";
}

Result<Db> Db::open(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                             SQLITE_OPEN_NOMUTEX);
}

Result<Db> Db::open_read_only(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  if (h_) {
    sqlite3_close_v2(h_);
    h_ = nullptr;
  }
}

Status Db::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(h_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return core::fail(core::error_from_db(sqlite3_extended_errcode(h_), msg));
  }
  return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return core::fail(from_handle(h_));
  return Stmt(this, st);
}

Result<std::optional<int64_t>> Db::query_int(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return core::fail(st.error());
  auto r = st->step();
  if (!r) return core::fail(r.error());
  if (!*r || st->is_null(0)) return std::optional<int64_t>();
  return std::optional<int64_t>(st->get_int(0));
}

Result<std::optional<std::string>> Db::query_text(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return core::fail(st.error());
  auto r = st->step();
  if (!r) return core::fail(r.error());
  if (!*r) return std::optional<std::string>();
  return st->get_opt_text(0);
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(h_); }
int64_t Db::changes() const { return sqlite3_changes64(h_); }
AppError Db::last_error() const { return from_handle(h_); }
bool Db::in_transaction() const { return h_ && sqlite3_get_autocommit(h_) == 0; }

Result<WriteTx> WriteTx::begin(Db& db) {
  if (auto s = db.exec("BEGIN IMMEDIATE"); !s) return core::fail(s.error());
  return WriteTx(&db);
}

WriteTx::~WriteTx() {
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Status WriteTx::commit() {
  auto s = db_->exec("COMMIT");
  if (!s) {
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
  }
  db_ = nullptr;
  return s;
}

std::string cipher_version() {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(":memory:", &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(h);
    return {};
  }
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "PRAGMA cipher_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (p) out = p;
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(h);
  return out;
}

bool cipher_version_ok(std::string_view version) { return version.rfind("4.6", 0) == 0 && (version.size() == 3 || version[3] == '.' || version[3] == ' '); }

}  // namespace vantolo::db
