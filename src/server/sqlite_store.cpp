// Every statement of the SQLite store. Each operation holds the connection's mutex for its
// statements only; an exception inside one becomes its StoreError and its transaction is rolled
// back, so the store stays usable after it (no lock is ever left marked broken).
#include "server/sqlite_store.hpp"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/error.hpp"
#include "core/sync_records.hpp"
#include "db/query.hpp"

namespace vantolo::server {

namespace {

// The schema steps of hub.db, each run once in order; PRAGMA user_version records how many ran.
// The first uses IF NOT EXISTS throughout: files made before the steps were counted (version 0)
// keep their rows and gain what they lack. hub_rows_seq lets a push find the store's highest
// number without reading the whole table; hub_code_devices remembers which device spent a code,
// so that the same request repeated after a lost reply can be answered again.
constexpr std::string_view SCHEMA_STEPS[] = {
    R"(
CREATE TABLE IF NOT EXISTS hub_registration_codes (code TEXT PRIMARY KEY, used_at INTEGER, shop_id TEXT);
CREATE TABLE IF NOT EXISTS hub_shops (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS hub_devices (id TEXT PRIMARY KEY, shop_id TEXT NOT NULL, name TEXT NOT NULL,
  receipt_prefix TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE, last_seen INTEGER,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS hub_pairing_codes (code TEXT PRIMARY KEY, shop_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL, used_at INTEGER);
CREATE TABLE IF NOT EXISTS hub_rows (shop_id TEXT NOT NULL, tbl TEXT NOT NULL, id TEXT NOT NULL,
  data TEXT NOT NULL, updated_by TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (shop_id, tbl, id));
CREATE INDEX IF NOT EXISTS hub_rows_pull ON hub_rows (shop_id, seq);
CREATE INDEX IF NOT EXISTS hub_rows_seq ON hub_rows (seq);
CREATE TABLE IF NOT EXISTS hub_code_devices (kind TEXT NOT NULL, code TEXT NOT NULL,
  device_id TEXT NOT NULL, claimed_at INTEGER NOT NULL, PRIMARY KEY (kind, code));
)",
    // A pull skips the caller's own rows: with updated_by in the index it skips them there, not
    // through a lookup of each row.
    R"(
DROP INDEX IF EXISTS hub_rows_pull;
CREATE INDEX hub_rows_pull ON hub_rows (shop_id, seq, updated_by);
)",
};

// The page cache of the hub's connection: pulls and pushes walk the pull index and the rows of
// the shop's latest numbers, which this holds for a shop of a million rows.
constexpr int HUB_CACHE_KIB = 32 * 1024;

constexpr std::string_view DEVICE_COLUMNS =
    "id, shop_id, name, receipt_prefix, token_hash, last_seen, revoked";

StoreError from_app(const core::AppError& e) {
  if (e.kind() != core::AppError::Kind::Db) return StoreError{"sqlite: " + e.message()};
  // The primary result code: a busy or locked file may pass later; a key or constraint refused a
  // row that is already there.
  StoreErrorKind kind = StoreErrorKind::Internal;
  switch (e.db_failure().code & 0xff) {
  case 5:  // SQLITE_BUSY
  case 6:  // SQLITE_LOCKED
    kind = StoreErrorKind::Transient;
    break;
  case 19:  // SQLITE_CONSTRAINT
    kind = StoreErrorKind::Conflict;
    break;
  default:
    break;
  }
  return StoreError{"sqlite: " + e.db_failure().message, kind};
}

template <typename T> StoreResult<T> lift(core::Result<T> r) {
  if (!r) return std::unexpected(from_app(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// A column read that does not fit the schema throws; the operation's guard answers it as a
// StoreError and rolls back.
template <typename T> T must(core::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

Device read_device(const db::Stmt& st) {
  Device d;
  d.id = must(db::col_text(st, 0));
  d.shop_id = must(db::col_text(st, 1));
  d.name = must(db::col_text(st, 2));
  d.receipt_prefix = must(db::col_text(st, 3));
  d.token_hash = must(db::col_text(st, 4));
  d.last_seen = must(db::col_opt_int(st, 5));
  d.revoked = must(db::col_bool(st, 6));
  return d;
}

// The test hook of the operation running on this thread (see StatementHook).
thread_local const StatementHook* current_hook = nullptr;

// Prepares `sql` and binds the arguments in order.
template <typename... A>
StoreResult<db::Stmt> statement(db::Db& db, std::string_view sql, A&&... args) {
  if (current_hook && *current_hook) (*current_hook)(sql);
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(from_app(st.error()));
  st->bind_all(std::forward<A>(args)...);
  return std::move(*st);
}

template <typename... A> StoreStatus run(db::Db& db, std::string_view sql, A&&... args) {
  auto st = VANTOLO_TRY(statement(db, sql, std::forward<A>(args)...));
  return lift(st.run());
}

// The first row's first column as text, or none.
template <typename... A>
StoreResult<std::optional<std::string>> first_text(db::Db& db, std::string_view sql, A&&... args) {
  auto st = VANTOLO_TRY(statement(db, sql, std::forward<A>(args)...));
  auto row = st.step();
  if (!row) return std::unexpected(from_app(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(must(db::col_text(st, 0)));
}

template <typename... A>
StoreResult<std::optional<Device>> first_device(db::Db& db, std::string_view sql, A&&... args) {
  auto st = VANTOLO_TRY(statement(db, sql, std::forward<A>(args)...));
  auto row = st.step();
  if (!row) return std::unexpected(from_app(row.error()));
  if (!*row) return std::optional<Device>();
  return std::optional<Device>(read_device(st));
}

std::string device_select(std::string_view rest) {
  return "SELECT " + std::string(DEVICE_COLUMNS) + " FROM hub_devices " + std::string(rest);
}

StoreResult<std::optional<core::DataObject>> parse_data(std::optional<std::string> text) {
  if (!text) return std::optional<core::DataObject>();
  auto data = core::read_data_object(*text);
  if (!data) return store_fail("json: " + data.error());
  return std::optional<core::DataObject>(std::move(*data));
}

// The push's statements on the connection its transaction holds.
class SqlitePushTx final : public PushTx {
 public:
  SqlitePushTx(db::Db& db, std::string_view shop, std::string_view device, int64_t last_seq)
      : db_(db), shop_(shop), device_(device), last_seq_(last_seq) {}

  StoreResult<std::optional<core::DataObject>> stored_row(std::string_view table,
                                                          std::string_view row_id) override {
    auto text = VANTOLO_TRY(
        first_text(db_, "SELECT data FROM hub_rows WHERE shop_id = ?1 AND tbl = ?2 AND id = ?3",
                   shop_, table, row_id));
    return parse_data(std::move(text));
  }

  StoreResult<std::optional<core::DataObject>>
  other_live_day_close(std::string_view business_date, std::string_view row_id) override {
    auto text = VANTOLO_TRY(
        first_text(db_,
                   "SELECT data FROM hub_rows WHERE shop_id = ?1 AND tbl = 'day_closes' AND "
                   "json_extract(data, '$.business_date') = ?2 AND id <> ?3 AND "
                   "json_extract(data, '$.deleted_at') IS NULL ORDER BY seq LIMIT 1",
                   shop_, business_date, row_id));
    return parse_data(std::move(text));
  }

  StoreResult<int64_t> upsert_row(std::string_view table, std::string_view row_id,
                                  const core::DataObject& data) override {
    // Numbers are taken from the highest one read when the push began: the push is the store's
    // only writer of rows while its transaction lasts.
    int64_t seq = last_seq_ + 1;
    VANTOLO_TRY(run(db_,
                    "INSERT INTO hub_rows (shop_id, tbl, id, data, updated_by, seq) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (shop_id, tbl, id) DO UPDATE SET "
                    "data = excluded.data, updated_by = excluded.updated_by, seq = excluded.seq",
                    shop_, table, row_id, core::write_data_object(data), device_, seq));
    last_seq_ = seq;
    return seq;
  }

  StoreStatus revoke_device(std::string_view device_id) override {
    return run(db_, "UPDATE hub_devices SET revoked = 1 WHERE id = ?1 AND shop_id = ?2", device_id,
               shop_);
  }

 private:
  db::Db& db_;
  std::string_view shop_;
  std::string_view device_;
  int64_t last_seq_;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(db::Db conn, StatementHook hook) : db_(std::move(conn)), hook_(std::move(hook)) {}

  StoreStatus push(std::string_view shop_id, std::string_view device_id,
                   const std::function<StoreStatus(PushTx&)>& body) override {
    return guarded<void>([&](db::Db& db) -> StoreStatus {
      auto tx = VANTOLO_TRY(lift(db::WriteTx::begin(db)));
      auto st = VANTOLO_TRY(statement(db, "SELECT COALESCE(MAX(seq), 0) FROM hub_rows"));
      if (auto row = st.step(); !row) return std::unexpected(from_app(row.error()));
      SqlitePushTx push(db, shop_id, device_id, must(db::col_int(st, 0)));
      st = db::Stmt();
      VANTOLO_TRY(body(push));
      return lift(tx.commit());
    });
  }

  StoreResult<PullPage> pull_page(std::string_view shop_id, int64_t since,
                                  std::string_view device_id, int64_t count) override {
    std::vector<std::string> texts;
    PullPage page;
    VANTOLO_TRY(guarded<void>([&](db::Db& db) -> StoreStatus {
      // One read transaction: the page and the highest number come from the same snapshot, so
      // `next` never passes a row stored between the two reads.
      VANTOLO_TRY(lift(db.exec("BEGIN")));
      auto max = VANTOLO_TRY(
          statement(db, "SELECT COALESCE(MAX(seq), 0) FROM hub_rows WHERE shop_id = ?1", shop_id));
      if (auto row = max.step(); !row) return std::unexpected(from_app(row.error()));
      page.max_seq = must(db::col_int(max, 0));
      auto st = VANTOLO_TRY(
          statement(db,
                    "SELECT seq, tbl, data FROM hub_rows WHERE shop_id = ?1 AND seq > ?2 AND "
                    "seq <= ?5 AND updated_by <> ?3 ORDER BY seq LIMIT ?4",
                    shop_id, since, device_id, count, page.max_seq));
      size_t bytes = 0;
      for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(from_app(row.error()));
        if (!*row) break;
        // A row follows the one that passed the bound: the page ends here, its data unread.
        if (bytes >= MAX_PULL_PAGE_BYTES) {
          page.cut = true;
          break;
        }
        page.seqs.push_back(must(db::col_int(st, 0)));
        page.tables.push_back(must(db::col_text(st, 1)));
        texts.push_back(must(db::col_text(st, 2)));
        bytes += texts.back().size();
      }
      st = db::Stmt();
      return lift(db.exec("COMMIT"));
    }));
    // Parsed after the connection is released: a page of photos never holds the store up.
    page.data.reserve(texts.size());
    for (std::string& text : texts) {
      auto data = core::read_data_object(text);
      if (!data) return store_fail("json: " + data.error());
      page.data.push_back(std::move(*data));
      std::string().swap(text);
    }
    return page;
  }

  StoreResult<std::optional<Device>> device_by_token_hash(std::string_view hash) override {
    return guarded<std::optional<Device>>(
        [&](db::Db& db) { return first_device(db, device_select("WHERE token_hash = ?1"), hash); });
  }

  StoreStatus touch_device(std::string_view id, int64_t now) override {
    return guarded<void>([&](db::Db& db) {
      return run(db, "UPDATE hub_devices SET last_seen = ?2 WHERE id = ?1", id, now);
    });
  }

  StoreResult<std::vector<Device>> list_shop_devices(std::string_view shop_id) override {
    return guarded<std::vector<Device>>([&](db::Db& db) -> StoreResult<std::vector<Device>> {
      auto st = VANTOLO_TRY(
          statement(db, device_select("WHERE shop_id = ?1 ORDER BY receipt_prefix"), shop_id));
      std::vector<Device> out;
      for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(from_app(row.error()));
        if (!*row) return out;
        out.push_back(read_device(st));
      }
    });
  }

  StoreResult<std::vector<std::string>> live_device_row_letters(std::string_view shop_id) override {
    return guarded<std::vector<std::string>>(
        [&](db::Db& db) -> StoreResult<std::vector<std::string>> {
          auto st = VANTOLO_TRY(statement(
              db,
              "SELECT json_extract(data, '$.receipt_prefix') FROM hub_rows WHERE shop_id = ?1 AND "
              "tbl = 'devices' AND json_extract(data, '$.deleted_at') IS NULL AND "
              "json_type(data, '$.receipt_prefix') = 'text'",
              shop_id));
          std::vector<std::string> out;
          for (;;) {
            auto row = st.step();
            if (!row) return std::unexpected(from_app(row.error()));
            if (!*row) return out;
            out.push_back(must(db::col_text(st, 0)));
          }
        });
  }

  StoreResult<bool> register_shop(const Registration& r) override {
    return guarded<bool>([&](db::Db& db) -> StoreResult<bool> {
      auto tx = VANTOLO_TRY(lift(db::WriteTx::begin(db)));
      auto shop = VANTOLO_TRY(first_text(db, "SELECT id FROM hub_shops WHERE id = ?1", r.shop_id));
      if (shop) {
        // Only the device that made this shop with this very code, within the window, is
        // answered again; anyone else finds the shop taken and the code untouched.
        auto renewed = VANTOLO_TRY(
            renew(db, "register", r.code, r.device.id, r.shop_id, r.device.token_hash, r.now));
        if (!renewed) return false;
        VANTOLO_TRY(lift(tx.commit()));
        return true;
      }
      VANTOLO_TRY(run(db,
                      "UPDATE hub_registration_codes SET used_at = ?3, shop_id = ?2 "
                      "WHERE code = ?1 AND used_at IS NULL",
                      r.code, r.shop_id, r.now));
      if (db.changes() != 1) return false;
      VANTOLO_TRY(
          run(db, "INSERT INTO hub_shops (id, name) VALUES (?1, ?2)", r.shop_id, r.shop_name));
      VANTOLO_TRY(insert_device(db, r.device));
      VANTOLO_TRY(remember_claim(db, "register", r.code, r.device.id, r.now));
      VANTOLO_TRY(lift(tx.commit()));
      return true;
    });
  }

  StoreStatus insert_registration_code(std::string_view code) override {
    return guarded<void>([&](db::Db& db) {
      return run(
          db, "INSERT INTO hub_registration_codes (code) VALUES (?1) ON CONFLICT (code) DO NOTHING",
          code);
    });
  }

  StoreStatus insert_pairing_code(std::string_view code, std::string_view shop_id,
                                  int64_t expires_at) override {
    return guarded<void>([&](db::Db& db) {
      return run(db,
                 "INSERT INTO hub_pairing_codes (code, shop_id, expires_at) VALUES (?1, ?2, ?3)",
                 code, shop_id, expires_at);
    });
  }

  StoreResult<std::optional<std::string>> redeem_pairing_code(std::string_view code,
                                                              int64_t now) override {
    return guarded<std::optional<std::string>>([&](db::Db& db) {
      return first_text(db,
                        "UPDATE hub_pairing_codes SET used_at = ?2 WHERE code = ?1 AND used_at IS "
                        "NULL AND expires_at > ?2 RETURNING shop_id",
                        code, now);
    });
  }

  StoreResult<std::optional<std::string>>
  repeated_redeem_shop(std::string_view code, std::string_view device_id, int64_t now) override {
    return guarded<std::optional<std::string>>([&](db::Db& db) {
      return first_text(db,
                        "SELECT p.shop_id FROM hub_pairing_codes p JOIN hub_code_devices c "
                        "ON c.kind = 'pairing' AND c.code = p.code "
                        "WHERE p.code = ?1 AND c.device_id = ?2 AND c.claimed_at > ?3",
                        code, device_id, now - REPEAT_WINDOW_SECONDS);
    });
  }

  StoreStatus insert_paired_device(const Device& device, std::string_view code,
                                   int64_t now) override {
    return guarded<void>([&](db::Db& db) -> StoreStatus {
      auto tx = VANTOLO_TRY(lift(db::WriteTx::begin(db)));
      VANTOLO_TRY(insert_device(db, device));
      VANTOLO_TRY(remember_claim(db, "pairing", code, device.id, now));
      return lift(tx.commit());
    });
  }

  StoreResult<std::optional<Device>> renew_paired_device(std::string_view code,
                                                         std::string_view device_id,
                                                         std::string_view new_hash,
                                                         int64_t now) override {
    return guarded<std::optional<Device>>([&](db::Db& db) -> StoreResult<std::optional<Device>> {
      auto tx = VANTOLO_TRY(lift(db::WriteTx::begin(db)));
      auto shop = VANTOLO_TRY(
          first_text(db, "SELECT shop_id FROM hub_pairing_codes WHERE code = ?1", code));
      if (!shop) return std::optional<Device>();
      auto renewed = VANTOLO_TRY(renew(db, "pairing", code, device_id, *shop, new_hash, now));
      if (!renewed) return renewed;
      VANTOLO_TRY(lift(tx.commit()));
      return renewed;
    });
  }

  StoreResult<std::optional<core::DataObject>> get_synced_row(std::string_view shop_id,
                                                              std::string_view table,
                                                              std::string_view row_id) override {
    auto text = VANTOLO_TRY(guarded<std::optional<std::string>>([&](db::Db& db) {
      return first_text(db, "SELECT data FROM hub_rows WHERE shop_id = ?1 AND tbl = ?2 AND id = ?3",
                        shop_id, table, row_id);
    }));
    if (!text) return std::optional<core::DataObject>();
    // Parsed after the connection is released: a large row never holds the store up.
    auto data = core::read_data_object(*text);
    if (!data) return store_fail("json: " + data.error());
    return std::optional<core::DataObject>(std::move(*data));
  }

 private:
  // Runs one operation under the connection's mutex. An exception becomes the operation's error;
  // the WriteTx it unwound through has already rolled back.
  template <typename T, typename F> StoreResult<T> guarded(F&& op) {
    std::lock_guard lock(mu_);
    current_hook = &hook_;
    struct Clear {
      ~Clear() { current_hook = nullptr; }
    } clear;
    StoreResult<T> result = [&]() -> StoreResult<T> {
      try {
        return op(db_);
      } catch (const std::exception& e) {
        return store_fail(std::string("internal: ") + e.what());
      } catch (...) {
        return store_fail("internal: unknown failure");
      }
    }();
    // Whatever way the operation ended, it leaves no transaction open for the next one.
    if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
    return result;
  }

  static StoreStatus insert_device(db::Db& db, const Device& d) {
    return run(db,
               "INSERT INTO hub_devices (id, shop_id, name, receipt_prefix, token_hash, last_seen) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               d.id, d.shop_id, d.name, d.receipt_prefix, d.token_hash, d.last_seen);
  }

  static StoreStatus remember_claim(db::Db& db, std::string_view kind, std::string_view code,
                                    std::string_view device_id, int64_t now) {
    return run(db,
               "INSERT INTO hub_code_devices (kind, code, device_id, claimed_at) "
               "VALUES (?1, ?2, ?3, ?4)",
               kind, code, device_id, now);
  }

  // Inside a transaction: when `device_id` spent the code of `kind` within the window and is
  // still an active device of `shop_id`, gives it `new_hash` and answers it.
  static StoreResult<std::optional<Device>> renew(db::Db& db, std::string_view kind,
                                                  std::string_view code, std::string_view device_id,
                                                  std::string_view shop_id,
                                                  std::string_view new_hash, int64_t now) {
    auto claimed = VANTOLO_TRY(
        first_text(db,
                   "SELECT device_id FROM hub_code_devices WHERE kind = ?1 AND code = ?2 "
                   "AND device_id = ?3 AND claimed_at > ?4",
                   kind, code, device_id, now - REPEAT_WINDOW_SECONDS));
    if (!claimed) return std::optional<Device>();
    auto device = first_device(db, device_select("WHERE id = ?1 AND shop_id = ?2 AND revoked = 0"),
                               device_id, shop_id);
    if (!device || !*device) return device;
    VANTOLO_TRY(run(db, "UPDATE hub_devices SET token_hash = ?2, last_seen = ?3 WHERE id = ?1",
                    device_id, new_hash, now));
    (*device)->token_hash = std::string(new_hash);
    return device;
  }

  std::mutex mu_;
  db::Db db_;
  StatementHook hook_;
};

}  // namespace

StoreResult<std::shared_ptr<Store>> make_sqlite_store(db::Db conn, StatementHook hook) {
  auto version = conn.query_int("PRAGMA user_version");
  if (!version) return std::unexpected(from_app(version.error()));
  const int64_t recorded = version->value_or(0);
  if (recorded > HUB_SCHEMA_VERSION)
    return store_fail("hub.db was made by a newer version of Vantolo (schema " +
                      std::to_string(recorded) + "; this program knows up to " +
                      std::to_string(HUB_SCHEMA_VERSION) + "): update Vantolo on this computer");
  for (int64_t step = recorded; step < HUB_SCHEMA_VERSION; ++step) {
    auto tx = VANTOLO_TRY(lift(db::WriteTx::begin(conn)));
    if (auto s = conn.exec(SCHEMA_STEPS[step]); !s) return std::unexpected(from_app(s.error()));
    if (auto s = conn.exec("PRAGMA user_version = " + std::to_string(step + 1)); !s)
      return std::unexpected(from_app(s.error()));
    VANTOLO_TRY(lift(tx.commit()));
  }
  if (auto s = conn.exec("PRAGMA cache_size = -" + std::to_string(HUB_CACHE_KIB)); !s)
    return std::unexpected(from_app(s.error()));
  return std::shared_ptr<Store>(std::make_shared<SqliteStore>(std::move(conn), std::move(hook)));
}

StoreResult<std::shared_ptr<Store>> open_sqlite_store(const std::filesystem::path& path,
                                                      const db::DbKey& key, StatementHook hook) {
  auto conn = db::open_database(path, key);
  if (!conn) return std::unexpected(from_app(conn.error()));
  return make_sqlite_store(std::move(*conn), std::move(hook));
}

}  // namespace vantolo::server
