// The SQLCipher connection wrapper: open, batches, statements, transactions.
#include "db/db.hpp"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "db/ledger_functions.hpp"
#include "db/query.hpp"

namespace vantolo::db {

namespace {
// Code and message belong to the handle's latest call, so this must run before anything else is
// done with the connection. An open that could not even allocate a handle leaves null, which is
// reported as a failure to open.
AppError from_handle(sqlite3* h) {
  if (!h) return AppError::db(SQLITE_CANTOPEN, "unable to open database file");
  return core::error_from_db(sqlite3_extended_errcode(h), sqlite3_errmsg(h));
}

Result<Db> open_with(const std::filesystem::path& path, int flags) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle. Its message lives inside it, so the error is built
    // first and the handle closed afterwards; closing null does nothing.
    AppError e = h ? from_handle(h) : AppError::db(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(h);
    return core::fail(std::move(e));
  }
  sqlite3_extended_result_codes(h, 1);
  // A lock held by another connection is waited for up to 5000 ms before a statement fails as
  // busy.
  sqlite3_busy_timeout(h, 5000);
  if (!detail::define_ledger_functions(h)) {
    AppError e = from_handle(h);
    sqlite3_close_v2(h);
    return core::fail(std::move(e));
  }
  return Db::adopt(h);
}
}  // namespace

// Statements kept for reuse, keyed by their SQL text. A statement in use is out of the map; a
// second user of the same text while it is out gets a fresh one.
struct StmtCache {
  static constexpr size_t kMax = 128;  // texts built at run time must not grow it forever
  // The db module's lock order: the database lock (LockedDb's) before this one, a leaf.
  std::mutex mu;
  // The map owns the statements in it, and a Stmt owns the one it took out, so each is finalized
  // by one side only.
  std::unordered_map<std::string, sqlite3_stmt*> idle;
  // A Stmt shares the cache and can outlive the connection's close. Once this is set, release()
  // finalizes its statement instead of putting it back where nothing would use it.
  bool closed = false;

  void finalize_all() {
    for (auto& [sql, st] : idle) sqlite3_finalize(st);
    idle.clear();
  }
  ~StmtCache() { finalize_all(); }
};

// Parameters count from 1, so there is one slot more than the largest parameter: a statement with
// ?1 and ?2 gets three slots, and slot 0 is never looked at.
Stmt::Stmt(std::shared_ptr<StmtCache> cache, std::string key, sqlite3_stmt* st)
    : cache_(std::move(cache)), key_(std::move(key)), st_(st),
      bound_(static_cast<size_t>(sqlite3_bind_parameter_count(st)) + 1, false) {}

Stmt::Stmt(Stmt&& o) noexcept
    : cache_(std::move(o.cache_)), key_(std::move(o.key_)), st_(std::exchange(o.st_, nullptr)),
      bound_(std::move(o.bound_)), bind_error_(std::move(o.bind_error_)), started_(o.started_) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held so far must go back under its own text and cache, so this comes before
    // those members are overwritten.
    release();
    cache_ = std::move(o.cache_);
    key_ = std::move(o.key_);
    st_ = std::exchange(o.st_, nullptr);
    bound_ = std::move(o.bound_);
    bind_error_ = std::move(o.bind_error_);
    started_ = o.started_;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

// Back to the cache, reset and without its bindings (a bound key or PIN text must not linger),
// unless the connection is closed or the cache already holds this text.
void Stmt::release() {
  if (!st_) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  if (cache_) {
    std::lock_guard<std::mutex> lk(cache_->mu);
    // Nothing is evicted: with 128 texts idle, the next one returned is finalized below. The same
    // happens to the second of two statements with one text.
    if (!cache_->closed && cache_->idle.size() < StmtCache::kMax &&
        cache_->idle.emplace(key_, st_).second) {
      st_ = nullptr;
      return;
    }
  }
  sqlite3_finalize(st_);
  st_ = nullptr;
}

std::string Stmt::sql() const {
  const char* s = st_ ? sqlite3_sql(st_) : nullptr;
  return s ? s : "";
}

// Only the first failure is kept, so a chain of binds runs on and the error names the parameter
// that went wrong first.
Stmt& Stmt::note_bind(int idx, int rc) {
  if (rc == SQLITE_OK) {
    if (idx > 0 && static_cast<size_t>(idx) < bound_.size())
      bound_[static_cast<size_t>(idx)] = true;
    return *this;
  }
  if (!bind_error_) {
    bind_error_ = AppError::db(rc, fmt::format("binding parameter {} of the statement \"{}\": {}",
                                               idx, sql(), sqlite3_errstr(rc)));
  }
  return *this;
}

Stmt& Stmt::bind(int idx, std::nullptr_t) { return note_bind(idx, sqlite3_bind_null(st_, idx)); }
Stmt& Stmt::bind(int idx, int64_t v) { return note_bind(idx, sqlite3_bind_int64(st_, idx, v)); }
Stmt& Stmt::bind(int idx, double v) { return note_bind(idx, sqlite3_bind_double(st_, idx, v)); }
// SQLITE_TRANSIENT makes the engine copy the text, so the view need not outlive the call.
Stmt& Stmt::bind(int idx, std::string_view v) {
  return note_bind(
      idx, sqlite3_bind_text64(st_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Stmt& Stmt::bind(int idx, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>)
          bind(idx, nullptr);
        else
          bind(idx, x);
      },
      v);
  return *this;
}

// Checked before the first step only, until reset() starts over. A refused bind also leaves its
// slot false, so the bind error is answered first; otherwise it would show up as a parameter not
// bound. With three parameters and only 1 and 3 bound, the error names 2.
Status Stmt::ready_to_step() {
  if (started_) return {};
  if (bind_error_) return core::fail(*bind_error_);
  for (size_t i = 1; i < bound_.size(); ++i) {
    if (!bound_[i])
      return core::fail(
          AppError::db(SQLITE_RANGE,
                       fmt::format("parameter {} of the statement \"{}\" is not bound", i, sql())));
  }
  started_ = true;
  return {};
}

Result<bool> Stmt::step() {
  VANTOLO_TRY(ready_to_step());
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::fail(from_handle(sqlite3_db_handle(st_)));
}

// Rows the statement yields are stepped over and dropped.
Status Stmt::run() {
  for (;;) {
    auto r = VANTOLO_TRY(step());
    if (!r) return {};
  }
}

// The engine's reset keeps bindings, so they are cleared separately. The slots go back to false
// with them, and every parameter must be bound again before the next step.
void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  std::fill(bound_.begin(), bound_.end(), false);
  bind_error_.reset();
  started_ = false;
}

int Stmt::column_count() const { return sqlite3_column_count(st_); }
int Stmt::param_count() const { return sqlite3_bind_parameter_count(st_); }
Stmt::Type Stmt::column_type(int col) const {
  return static_cast<Type>(sqlite3_column_type(st_, col));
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

Db Db::adopt(sqlite3* h) {
  Db db;
  db.h_ = h;
  db.cache_ = std::make_shared<StmtCache>();
  return db;
}

// Statements hold the cache and not the Db, so those in use stay valid when the Db moves.
Db::Db(Db&& o) noexcept
    : h_(std::exchange(o.h_, nullptr)), cache_(std::move(o.cache_)), key_(std::move(o.key_)) {}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    h_ = std::exchange(o.h_, nullptr);
    cache_ = std::move(o.cache_);
    key_ = std::move(o.key_);
  }
  return *this;
}

std::filesystem::path Db::file() const {
  const char* name = h_ ? sqlite3_db_filename(h_, "main") : nullptr;
  return name ? std::filesystem::path(name) : std::filesystem::path();
}

// The engine reads a negative size as KiB and a positive one as pages: 64 MiB is -65536.
Status Db::set_cache_kib(int64_t kib) { return exec(fmt::format("PRAGMA cache_size = -{};", kib)); }

Db::~Db() { close(); }

namespace {
std::mutex stoppable_mu;
std::vector<std::pair<sqlite3*, const std::atomic<bool>*>> stoppable;
}  // namespace

// The raw handle is kept, so this object must go before the connection is closed. A connection
// that is not open is never listed.
StopWhenSet::StopWhenSet(Db& conn, const std::atomic<bool>& stop) : h_(conn.raw()), stop_(&stop) {
  if (!h_) return;
  std::lock_guard lock(stoppable_mu);
  stoppable.emplace_back(h_, stop_);
}

StopWhenSet::~StopWhenSet() {
  if (!h_) return;
  std::lock_guard lock(stoppable_mu);
  std::erase(stoppable, std::pair{h_, stop_});
}

void StopWhenSet::wake_all() {
  // Under the lock: a connection is let go only after it leaves the list.
  std::lock_guard lock(stoppable_mu);
  // An interrupt reaches only statements already running, so `stop` has to be set before
  // wake_all() is called.
  for (const auto& [h, stop] : stoppable)
    if (stop->load()) sqlite3_interrupt(h);
}

// Can be called again without effect. Idle statements are finalized first; one still held by a
// Stmt keeps the engine's connection alive until it is finalized too, which sqlite3_close_v2
// allows.
void Db::close() {
  std::fill(key_.begin(), key_.end(), uint8_t{0});
  key_.clear();
  if (cache_) {
    std::lock_guard<std::mutex> lk(cache_->mu);
    cache_->finalize_all();
    cache_->closed = true;
  }
  cache_.reset();
  if (h_) {
    sqlite3_close_v2(h_);
    h_ = nullptr;
  }
}

// The engine needs a terminated string, hence the copy. A batch stops at its first error, and what
// ran before it stays unless a transaction is rolled back.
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
  std::string key(sql);
  if (cache_) {
    std::lock_guard<std::mutex> lk(cache_->mu);
    if (auto it = cache_->idle.find(key); it != cache_->idle.end()) {
      sqlite3_stmt* st = it->second;
      cache_->idle.erase(it);
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      return Stmt(cache_, std::move(key), st);
    }
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return core::fail(from_handle(h_));
  // Blank or comment-only text prepares without error but yields no statement.
  if (!st)
    return core::fail(
        AppError::db(SQLITE_MISUSE, fmt::format("the statement \"{}\" is empty", sql)));
  return Stmt(cache_, std::move(key), st);
}

Result<std::optional<int64_t>> Db::query_int(std::string_view sql) {
  auto v = VANTOLO_TRY(query_one<std::optional<int64_t>>(*this, sql));
  return v.value_or(std::nullopt);
}

Result<std::optional<std::string>> Db::query_text(std::string_view sql) {
  auto v = VANTOLO_TRY(query_one<std::optional<std::string>>(*this, sql));
  return v.value_or(std::nullopt);
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(h_); }
int64_t Db::changes() const { return sqlite3_changes64(h_); }
AppError Db::last_error() const { return from_handle(h_); }
bool Db::in_transaction() const { return h_ && sqlite3_get_autocommit(h_) == 0; }

// IMMEDIATE takes the write lock here, so a busy database is met before any work is done, not at
// the first write.
Result<WriteTx> WriteTx::begin(Db& db) {
  VANTOLO_TRY(db.exec("BEGIN IMMEDIATE"));
  return WriteTx(&db);
}

// Counts locks taken instead of waiting for an empty queue, so later arrivals cannot prolong it:
// with 40 taken and 2 waiting, it returns at 42, or sooner when nobody waits or `bound` has
// passed.
void LockedDb::let_waiting_in(std::chrono::milliseconds bound) const {
  const uint64_t taken = taken_.load();
  const int waiting = waiting_.load();
  const auto until = std::chrono::steady_clock::now() + bound;
  while (waiting_.load() > 0 && taken_.load() < taken + static_cast<uint64_t>(waiting) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

WriteTx::~WriteTx() {
  // Some errors make the engine roll back by itself, so the transaction is checked first. After
  // commit() or a move db_ is null and nothing happens.
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

bool Db::write_out_pages() { return h_ && sqlite3_db_cacheflush(h_) == SQLITE_OK; }

Status WriteTx::commit() {
  auto s = db_->exec("COMMIT");
  if (!s) {
    // A COMMIT that fails, as when busy, can leave the transaction open; it is rolled back, not
    // retried. Either way this object is then spent, and db() must not be used.
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
  }
  db_ = nullptr;
  return s;
}

std::string cipher_version() {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(":memory:", &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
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

// The character after "4.6" decides: "4.6.1 community" passes, while "4.60.0" fails on its '0'.
bool cipher_version_ok(std::string_view version) {
  return version.rfind("4.6", 0) == 0 &&
         (version.size() == 3 || version[3] == '.' || version[3] == ' ');
}

}  // namespace vantolo::db
