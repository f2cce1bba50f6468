// Every statement of the PostgreSQL store, its pool of connections and the FIFO turn that lends
// them. An operation holds a connection from its first statement to its last; whatever way it
// ends, the connection goes back idle (rolled back, or dropped when that cannot be made sure of).
#include "server/pg_store.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/sync_records.hpp"

namespace vantolo::server {

namespace {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;

constexpr std::string_view DEVICE_SELECT =
    "SELECT id, shop_id, name, receipt_prefix, token_hash, last_seen, revoked FROM devices ";

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A parameter in libpq's text form; none is SQL NULL.
using Param = std::optional<std::string>;

Param param(std::string_view v) { return std::string(v); }
Param param(const std::string& v) { return v; }
Param param(int64_t v) { return std::to_string(v); }
Param param(std::optional<int64_t> v) { return v ? param(*v) : Param(); }

// A text[] literal: every element quoted, with its quotes and backslashes escaped; none is NULL.
std::string text_array(const std::vector<std::optional<std::string_view>>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    if (!items[i]) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string text_array(const std::vector<std::string_view>& items) {
  return text_array(std::vector<std::optional<std::string_view>>(items.begin(), items.end()));
}

// The business date under which a day close counts as live (its "deleted_at" absent or null);
// none for a removed close and for every other table's row.
std::optional<std::string_view> live_close_date(std::string_view table,
                                                const core::DataObject& data) {
  if (table != "day_closes") return std::nullopt;
  if (auto d = data.find("deleted_at"); d != data.end() && !d->second.is_null())
    return std::nullopt;
  return core::json_text_field(data, "business_date");
}

// A column read that does not fit the schema throws; the operation's guard answers it as a
// StoreError and rolls back.
int64_t int_at(const PGresult* r, int row, int col) {
  const char* text = PQgetvalue(r, row, col);
  std::string_view v(text, static_cast<size_t>(PQgetlength(r, row, col)));
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size())
    throw std::runtime_error("not a whole number: " + std::string(v));
  return out;
}

std::string text_at(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) throw std::runtime_error("an unexpected null");
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

Device device_at(const PGresult* r, int row) {
  Device d;
  d.id = text_at(r, row, 0);
  d.shop_id = text_at(r, row, 1);
  d.name = text_at(r, row, 2);
  d.receipt_prefix = text_at(r, row, 3);
  d.token_hash = text_at(r, row, 4);
  if (!PQgetisnull(r, row, 5)) d.last_seen = int_at(r, row, 5);
  d.revoked = text_at(r, row, 6) == "t";
  return d;
}

StoreResult<core::DataObject> parse_data(const std::string& text) {
  auto data = core::read_data_object(text);
  if (!data) return store_fail("json: " + data.error());
  return std::move(*data);
}

thread_local const StatementHook* current_pg_hook = nullptr;

// What a server error lets the caller do: its SQLSTATE class decides.
StoreErrorKind kind_of_state(std::string_view state) {
  std::string_view cls = state.substr(0, 2);
  // Connection exceptions, serialisation failures and deadlocks, the server shutting down or
  // refusing connections, and a lack of resources all pass.
  if (cls == "08" || cls == "40" || cls == "57" || cls == "53") return StoreErrorKind::Transient;
  if (cls == "23") return StoreErrorKind::Conflict;
  return StoreErrorKind::Internal;
}

StoreError failure_of(PGconn* conn, const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (state)
    return StoreError{"postgres " + std::string(state) + ": " +
                          trimmed(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)),
                      kind_of_state(state)};
  // No answer from the server: the connection failed under the statement.
  return StoreError{trimmed(PQerrorMessage(conn)), PQstatus(conn) == CONNECTION_OK
                                                       ? StoreErrorKind::Internal
                                                       : StoreErrorKind::Transient};
}

bool succeeded(const PGresult* r) {
  ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// One connection and the statements prepared on it, by their text.
struct Link {
  Conn conn;
  std::map<std::string, std::string, std::less<>> prepared;
};

// The connection lent to one operation.
class Session {
 public:
  explicit Session(Link& link) : link_(link) {}

  // Runs one statement with its parameters in text form.
  template <typename... A> StoreResult<Result> exec(std::string_view sql, A&&... args) {
    std::vector<Param> params = {param(std::forward<A>(args))...};
    return exec_params(sql, params);
  }

  // A statement with parameters is prepared on its first use on this connection and run by name
  // after that: the server plans it once. One without runs as it is (it may hold several).
  StoreResult<Result> exec_params(std::string_view sql, const std::vector<Param>& params) {
    if (current_pg_hook && *current_pg_hook) (*current_pg_hook)(sql);
    PGconn* conn = link_.conn.get();
    if (params.empty()) {
      std::string text(sql);
      Result r(PQexec(conn, text.c_str()));
      if (succeeded(r.get())) return r;
      return std::unexpected(failure_of(conn, r.get()));
    }
    auto name = VANTOLO_TRY(prepared(sql, static_cast<int>(params.size())));
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    Result r(PQexecPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(),
                            nullptr, nullptr, 0));
    if (succeeded(r.get())) return r;
    return std::unexpected(failure_of(conn, r.get()));
  }

  template <typename... A> StoreStatus run(std::string_view sql, A&&... args) {
    VANTOLO_TRY(exec(sql, std::forward<A>(args)...));
    return {};
  }

  // The first row's first column, or none; a second row is an error.
  template <typename... A>
  StoreResult<std::optional<std::string>> one_text(std::string_view sql, A&&... args) {
    auto r = VANTOLO_TRY(exec(sql, std::forward<A>(args)...));
    if (PQntuples(r.get()) > 1) return store_fail("query returned more than one row");
    if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return std::optional<std::string>();
    return std::optional<std::string>(text_at(r.get(), 0, 0));
  }

  template <typename... A>
  StoreResult<std::optional<Device>> one_device(std::string_view sql, A&&... args) {
    auto r = VANTOLO_TRY(exec(sql, std::forward<A>(args)...));
    if (PQntuples(r.get()) > 1) return store_fail("query returned more than one row");
    if (PQntuples(r.get()) == 0) return std::optional<Device>();
    return std::optional<Device>(device_at(r.get(), 0));
  }

 private:
  StoreResult<std::string> prepared(std::string_view sql, int count) {
    if (auto it = link_.prepared.find(sql); it != link_.prepared.end()) return it->second;
    std::string name = "s" + std::to_string(link_.prepared.size() + 1);
    std::string text(sql);
    Result r(PQprepare(link_.conn.get(), name.c_str(), text.c_str(), count, nullptr));
    if (!succeeded(r.get())) return std::unexpected(failure_of(link_.conn.get(), r.get()));
    link_.prepared.emplace(std::move(text), name);
    return name;
  }

  Link& link_;
};

std::string device_sql(std::string_view rest) {
  return std::string(DEVICE_SELECT) + std::string(rest);
}

StoreStatus insert_device(Session& s, const Device& d) {
  // last_seen is written as on the SQLite kind, so both kinds answer a device list alike.
  return s.run("INSERT INTO devices (id, shop_id, name, receipt_prefix, token_hash, last_seen) "
               "VALUES ($1, $2, $3, $4, $5, $6)",
               d.id, d.shop_id, d.name, d.receipt_prefix, d.token_hash, d.last_seen);
}

StoreStatus remember_claim(Session& s, std::string_view kind, std::string_view code,
                           std::string_view device_id, int64_t now) {
  return s.run("INSERT INTO code_devices (kind, code, device_id, claimed_at) "
               "VALUES ($1, $2, $3, $4)",
               kind, code, device_id, now);
}

// Inside a transaction: when `device_id` spent the code of `kind` within the window and is still
// an active device of `shop_id`, gives it `new_hash` and answers it.
StoreResult<std::optional<Device>> renew(Session& s, std::string_view kind, std::string_view code,
                                         std::string_view device_id, std::string_view shop_id,
                                         std::string_view new_hash, int64_t now) {
  auto claimed =
      VANTOLO_TRY(s.one_text("SELECT device_id FROM code_devices WHERE kind = $1 AND code = $2 "
                             "AND device_id = $3 AND claimed_at > $4",
                             kind, code, device_id, now - REPEAT_WINDOW_SECONDS));
  if (!claimed) return std::optional<Device>();
  auto device = s.one_device(device_sql("WHERE id = $1 AND shop_id = $2 AND NOT revoked"),
                             device_id, shop_id);
  if (!device || !*device) return device;
  VANTOLO_TRY(s.run("UPDATE devices SET token_hash = $2, last_seen = $3 WHERE id = $1", device_id,
                    new_hash, now));
  (*device)->token_hash = std::string(new_hash);
  return device;
}

// The push's reads and writes inside its transaction. The rows it looks at are read in one round
// trip; the winners are written in one multi-row upsert when the push ends (or before a lookup
// that must see them), each numbered from sync_seq when the push decides it.
class PgPushTx final : public PushTx {
 public:
  PgPushTx(Session& s, std::string_view shop, std::string_view device)
      : s_(s), shop_(shop), device_(device) {}

  StoreStatus preload(const std::vector<RowKey>& keys) override {
    if (keys.empty()) return {};
    std::vector<std::string_view> tables, ids;
    for (const RowKey& k : keys) {
      tables.push_back(k.table);
      ids.push_back(k.id);
      stored_.emplace(k, std::nullopt);
    }
    // One key lookup per pushed row: a join of the keys to the table may be planned as a hash of
    // the shop's whole history when the table's statistics are stale.
    auto r = VANTOLO_TRY(
        s_.exec("SELECT k.tbl, k.id, s.data FROM unnest($2::text[], $3::text[]) AS k(tbl, id) "
                "CROSS JOIN LATERAL (SELECT data FROM sync_rows WHERE shop_id = $1 AND "
                "tbl = k.tbl AND id = k.id LIMIT 1) s",
                shop_, text_array(tables), text_array(ids)));
    for (int i = 0; i < PQntuples(r.get()); ++i)
      stored_[RowKey{text_at(r.get(), i, 0), text_at(r.get(), i, 1)}] = text_at(r.get(), i, 2);
    // One number per row the push may store, taken in the same order the rows are decided.
    return reserve(static_cast<int64_t>(keys.size()));
  }

  StoreResult<std::optional<core::DataObject>> stored_row(std::string_view table,
                                                          std::string_view row_id) override {
    RowKey key{std::string(table), std::string(row_id)};
    if (auto w = written_.find(key); w != written_.end())
      return std::optional<core::DataObject>(w->second.data);
    auto it = stored_.find(key);
    if (it == stored_.end()) {
      auto text =
          VANTOLO_TRY(s_.one_text("SELECT data FROM sync_rows WHERE shop_id = $1 AND tbl = $2 AND "
                                  "id = $3",
                                  shop_, table, row_id));
      it = stored_.emplace(std::move(key), std::move(text)).first;
    }
    if (!it->second) return std::optional<core::DataObject>();
    return std::optional<core::DataObject>(VANTOLO_TRY(parse_data(*it->second)));
  }

  StoreResult<std::optional<core::DataObject>>
  other_live_day_close(std::string_view business_date, std::string_view row_id) override {
    VANTOLO_TRY(flush());
    auto text = VANTOLO_TRY(
        s_.one_text("SELECT data FROM sync_rows WHERE shop_id = $1 AND tbl = 'day_closes' AND "
                    "live_close = $2 AND id <> $3 ORDER BY seq LIMIT 1",
                    shop_, business_date, row_id));
    if (!text) return std::optional<core::DataObject>();
    return std::optional<core::DataObject>(VANTOLO_TRY(parse_data(*text)));
  }

  StoreResult<int64_t> upsert_row(std::string_view table, std::string_view row_id,
                                  const core::DataObject& data) override {
    if (next_ == numbers_.size()) VANTOLO_TRY(reserve(16));
    const int64_t seq = numbers_[next_++];
    RowKey key{std::string(table), std::string(row_id)};
    written_.insert_or_assign(key, Written{data, seq});
    if (!pending_index_.contains(key)) {
      pending_index_.emplace(key, pending_.size());
      pending_.push_back(std::move(key));
    }
    return seq;
  }

  StoreStatus revoke_device(std::string_view device_id) override {
    return s_.run("UPDATE devices SET revoked = TRUE WHERE id = $1 AND shop_id = $2", device_id,
                  shop_);
  }

  // Writes the rows decided since the last flush in one statement.
  StoreStatus flush() {
    if (pending_.empty()) return {};
    std::vector<std::string> texts;
    texts.reserve(pending_.size());
    std::vector<std::string_view> tables, ids, datas;
    std::vector<std::optional<std::string_view>> closes;
    std::string seqs = "{";
    for (const RowKey& k : pending_) {
      const Written& w = written_.at(k);
      tables.push_back(k.table);
      ids.push_back(k.id);
      closes.push_back(live_close_date(k.table, w.data));
      texts.push_back(core::write_data_object(w.data));
      if (seqs.size() > 1) seqs += ',';
      seqs += std::to_string(w.seq);
    }
    for (const std::string& t : texts) datas.push_back(t);
    seqs += '}';
    VANTOLO_TRY(
        s_.run("INSERT INTO sync_rows (shop_id, tbl, id, data, updated_by, seq, live_close) "
               "SELECT $1, t, i, d::json, $2, s, c FROM unnest($3::text[], $4::text[], "
               "$5::text[], $6::bigint[], $7::text[]) AS u(t, i, d, s, c) "
               "ON CONFLICT (shop_id, tbl, id) DO UPDATE SET data = EXCLUDED.data, "
               "updated_by = EXCLUDED.updated_by, seq = EXCLUDED.seq, "
               "live_close = EXCLUDED.live_close",
               shop_, device_, text_array(tables), text_array(ids), text_array(datas), seqs,
               text_array(closes)));
    pending_.clear();
    pending_index_.clear();
    return {};
  }

 private:
  struct Written {
    core::DataObject data;
    int64_t seq;
  };

  StoreStatus reserve(int64_t count) {
    auto r = VANTOLO_TRY(s_.exec("SELECT nextval('sync_seq') FROM generate_series(1, $1)", count));
    for (int i = 0; i < PQntuples(r.get()); ++i) numbers_.push_back(int_at(r.get(), i, 0));
    return {};
  }

  Session& s_;
  std::string_view shop_;
  std::string_view device_;
  std::map<RowKey, std::optional<std::string>> stored_;
  std::map<RowKey, Written> written_;
  std::vector<RowKey> pending_;
  std::map<RowKey, size_t> pending_index_;
  std::vector<int64_t> numbers_;
  size_t next_ = 0;
};

void ignore_notice(void*, const char*) {}

// The connections of one store: at most `size` of them, lent first come, first served. A
// connection is made outside the pool's lock, so a server that is slow to answer holds up only the
// operation that waits for it.
class Pool {
 public:
  Pool(std::string conninfo, std::size_t size)
      : conninfo_(std::move(conninfo)), size_(std::max<std::size_t>(size, 1)) {}

  StoreResult<std::unique_ptr<Link>> take() {
    std::unique_ptr<Link> link;
    {
      std::unique_lock lock(mu_);
      const uint64_t mine = next_ticket_++;
      cv_.wait(lock, [&] { return serving_ == mine && (!idle_.empty() || open_ < size_); });
      ++serving_;
      if (!idle_.empty()) {
        link = std::move(idle_.back());
        idle_.pop_back();
      } else {
        ++open_;
        link = std::make_unique<Link>();
      }
    }
    cv_.notify_all();
    if (link->conn && !alive(*link)) ended(*link);
    if (!link->conn) {
      Conn fresh(PQconnectdb(conninfo_.c_str()));
      if (!fresh || PQstatus(fresh.get()) != CONNECTION_OK) {
        std::string why = fresh ? trimmed(PQerrorMessage(fresh.get())) : "out of memory";
        give_back(nullptr);
        return store_fail(why, StoreErrorKind::Transient);
      }
      PQsetNoticeProcessor(fresh.get(), ignore_notice, nullptr);
      link->conn = std::move(fresh);
      link->prepared.clear();
    }
    return link;
  }

  // Takes the connection back idle: a transaction still open (a refusal, an error, a failed
  // statement in it: 25P02) is rolled back; a connection that cannot be brought back is dropped,
  // so that a later operation connects anew.
  void give_back(std::unique_ptr<Link> link) {
    if (link) settle(*link);
    {
      std::lock_guard lock(mu_);
      if (link && link->conn)
        idle_.push_back(std::move(link));
      else
        --open_;
    }
    cv_.notify_all();
  }

 private:
  // Reads whatever the server sent while the connection sat idle: a server that shut down or
  // restarted is noticed here, before a statement is sent into a dead socket. (Twice: the first
  // read may only take the server's farewell, the second meets the end.)
  static bool alive(Link& link) {
    PGconn* c = link.conn.get();
    return PQstatus(c) == CONNECTION_OK && PQconsumeInput(c) && PQconsumeInput(c) &&
           PQtransactionStatus(c) == PQTRANS_IDLE;
  }

  static void ended(Link& link) {
    if (PQstatus(link.conn.get()) != CONNECTION_OK || !PQconsumeInput(link.conn.get())) {
      core::log_for("vantolo_server")
          .error("postgres connection ended: {}", trimmed(PQerrorMessage(link.conn.get())));
    }
    link.conn.reset();
    link.prepared.clear();
  }

  static void settle(Link& link) {
    if (!link.conn) return;
    PGconn* c = link.conn.get();
    if (PQstatus(c) != CONNECTION_OK) return ended(link);
    PGTransactionStatusType t = PQtransactionStatus(c);
    if (t == PQTRANS_IDLE) return;
    if (t == PQTRANS_INTRANS || t == PQTRANS_INERROR) {
      Result r(PQexec(c, "ROLLBACK"));
      if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK &&
          PQtransactionStatus(c) == PQTRANS_IDLE)
        return;
    }
    if (PQstatus(c) != CONNECTION_OK) return ended(link);
    link.conn.reset();
    link.prepared.clear();
  }

  std::string conninfo_;
  std::size_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::size_t open_ = 0;  // lent, idle or being made
  std::vector<std::unique_ptr<Link>> idle_;
};

class PgStore final : public Store {
 public:
  PgStore(std::string conninfo, PgStoreOptions options)
      : pool_(std::move(conninfo), options.connections), hook_(std::move(options.hook)),
        codes_(std::move(options.registration_codes)) {}

  StoreResult<std::optional<Device>> device_by_token_hash(std::string_view hash) override {
    return guarded<std::optional<Device>>(
        [&](Session& s) { return s.one_device(device_sql("WHERE token_hash = $1"), hash); });
  }

  StoreStatus touch_device(std::string_view id, int64_t now) override {
    return guarded<void>([&](Session& s) {
      return s.run("UPDATE devices SET last_seen = $2 WHERE id = $1", id, now);
    });
  }

  StoreResult<std::vector<Device>> list_shop_devices(std::string_view shop_id) override {
    return guarded<std::vector<Device>>([&](Session& s) -> StoreResult<std::vector<Device>> {
      // COLLATE "C": the receipt letters in byte order, as the SQLite kind answers them.
      auto r = VANTOLO_TRY(
          s.exec(device_sql("WHERE shop_id = $1 ORDER BY receipt_prefix COLLATE \"C\""), shop_id));
      std::vector<Device> out;
      for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(device_at(r.get(), i));
      return out;
    });
  }

  StoreResult<std::vector<std::string>> live_device_row_letters(std::string_view shop_id) override {
    return guarded<std::vector<std::string>>(
        [&](Session& s) -> StoreResult<std::vector<std::string>> {
          auto r = VANTOLO_TRY(
              s.exec("SELECT data->>'receipt_prefix' FROM sync_rows WHERE shop_id = $1 AND "
                     "tbl = 'devices' AND data->>'deleted_at' IS NULL AND "
                     "json_typeof(data->'receipt_prefix') = 'string'",
                     shop_id));
          std::vector<std::string> out;
          for (int i = 0; i < PQntuples(r.get()); ++i) out.emplace_back(PQgetvalue(r.get(), i, 0));
          return out;
        });
  }

  StoreResult<bool> register_shop(const Registration& r) override {
    return guarded<bool>([&](Session& s) -> StoreResult<bool> {
      VANTOLO_TRY(s.run("START TRANSACTION"));
      auto shop = VANTOLO_TRY(s.one_text("SELECT id FROM shops WHERE id = $1", r.shop_id));
      if (shop) {
        // Only the device that made this shop with this very code, within the window, is
        // answered again; anyone else finds the shop taken and the code untouched.
        auto renewed = VANTOLO_TRY(
            renew(s, "register", r.code, r.device.id, r.shop_id, r.device.token_hash, r.now));
        if (!renewed) return false;
        VANTOLO_TRY(s.run("COMMIT"));
        return true;
      }
      auto spent = VANTOLO_TRY(s.exec("UPDATE registration_codes SET used_at = now(), shop_id = $2 "
                                      "WHERE code = $1 AND used_at IS NULL",
                                      r.code, r.shop_id));
      if (std::string_view(PQcmdTuples(spent.get())) != "1") return false;
      if (auto i = s.run("INSERT INTO shops (id, name) VALUES ($1, $2)", r.shop_id, r.shop_name);
          !i) {
        // Another service process made the same shop first: refused like a shop already
        // present, and the rollback leaves this code unspent.
        if (i.error().kind == StoreErrorKind::Conflict) return false;
        return std::unexpected(i.error());
      }
      VANTOLO_TRY(insert_device(s, r.device));
      VANTOLO_TRY(remember_claim(s, "register", r.code, r.device.id, r.now));
      VANTOLO_TRY(s.run("COMMIT"));
      return true;
    });
  }

  StoreStatus insert_registration_code(std::string_view code) override {
    return guarded<void>([&](Session& s) { return store_code(s, code); });
  }

  StoreStatus insert_pairing_code(std::string_view code, std::string_view shop_id,
                                  int64_t expires_at) override {
    return guarded<void>([&](Session& s) {
      return s.run("INSERT INTO pairing_codes (code, shop_id, expires_at) VALUES ($1, $2, $3)",
                   code, shop_id, expires_at);
    });
  }

  StoreResult<std::optional<std::string>> redeem_pairing_code(std::string_view code,
                                                              int64_t now) override {
    return guarded<std::optional<std::string>>([&](Session& s) {
      return s.one_text("UPDATE pairing_codes SET used_at = $2 WHERE code = $1 AND used_at IS "
                        "NULL AND expires_at > $2 RETURNING shop_id",
                        code, now);
    });
  }

  StoreResult<std::optional<std::string>>
  repeated_redeem_shop(std::string_view code, std::string_view device_id, int64_t now) override {
    return guarded<std::optional<std::string>>([&](Session& s) {
      return s.one_text("SELECT p.shop_id FROM pairing_codes p JOIN code_devices c "
                        "ON c.kind = 'pairing' AND c.code = p.code "
                        "WHERE p.code = $1 AND c.device_id = $2 AND c.claimed_at > $3",
                        code, device_id, now - REPEAT_WINDOW_SECONDS);
    });
  }

  StoreStatus insert_paired_device(const Device& device, std::string_view code,
                                   int64_t now) override {
    return guarded<void>([&](Session& s) -> StoreStatus {
      VANTOLO_TRY(s.run("START TRANSACTION"));
      VANTOLO_TRY(insert_device(s, device));
      VANTOLO_TRY(remember_claim(s, "pairing", code, device.id, now));
      return s.run("COMMIT");
    });
  }

  StoreResult<std::optional<Device>> renew_paired_device(std::string_view code,
                                                         std::string_view device_id,
                                                         std::string_view new_hash,
                                                         int64_t now) override {
    return guarded<std::optional<Device>>([&](Session& s) -> StoreResult<std::optional<Device>> {
      VANTOLO_TRY(s.run("START TRANSACTION"));
      auto shop =
          VANTOLO_TRY(s.one_text("SELECT shop_id FROM pairing_codes WHERE code = $1", code));
      if (!shop) return std::optional<Device>();
      auto renewed = VANTOLO_TRY(renew(s, "pairing", code, device_id, *shop, new_hash, now));
      if (!renewed) return renewed;
      VANTOLO_TRY(s.run("COMMIT"));
      return renewed;
    });
  }

  StoreStatus push(std::string_view shop_id, std::string_view device_id,
                   const std::function<StoreStatus(PushTx&)>& body) override {
    return guarded<void>([&](Session& s) -> StoreStatus {
      VANTOLO_TRY(s.run("START TRANSACTION"));
      // The shop's pushes take their numbers and commit one after another, across connections
      // and service processes alike: a pull's snapshot then never holds a higher number of the
      // shop without every lower one.
      VANTOLO_TRY(s.run("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", shop_id));
      PgPushTx tx(s, shop_id, device_id);
      VANTOLO_TRY(body(tx));
      VANTOLO_TRY(tx.flush());
      return s.run("COMMIT");
    });
  }

  StoreResult<PullPage> pull_page(std::string_view shop_id, int64_t since,
                                  std::string_view device_id, int64_t count) override {
    std::vector<std::string> texts;
    PullPage page;
    VANTOLO_TRY(guarded<void>([&](Session& s) -> StoreStatus {
      // The page and the highest number from one snapshot, so `next` never passes a row.
      VANTOLO_TRY(s.run("START TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"));
      auto max = VANTOLO_TRY(
          s.one_text("SELECT COALESCE(MAX(seq), 0) FROM sync_rows WHERE shop_id = $1", shop_id));
      page.max_seq = std::stoll(max.value_or("0"));
      // Past the row that passes the byte bound the data is left on the server: the rows after
      // it come back without it, and only show that the page was cut.
      auto r = VANTOLO_TRY(s.exec(
          "SELECT seq, tbl, CASE WHEN before < $6 THEN data END FROM (SELECT seq, tbl, data, "
          "COALESCE(sum(octet_length(data::text)) OVER (ORDER BY seq ROWS BETWEEN UNBOUNDED "
          "PRECEDING AND 1 PRECEDING), 0) AS before FROM (SELECT seq, tbl, data FROM sync_rows "
          "WHERE shop_id = $1 AND seq > $2 AND seq <= $5 AND updated_by <> $3 ORDER BY seq "
          "LIMIT $4) AS page) AS sized ORDER BY seq",
          shop_id, since, device_id, count, page.max_seq,
          static_cast<int64_t>(MAX_PULL_PAGE_BYTES)));
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        if (PQgetisnull(r.get(), i, 2)) {
          page.cut = true;
          break;
        }
        page.seqs.push_back(int_at(r.get(), i, 0));
        page.tables.push_back(text_at(r.get(), i, 1));
        texts.push_back(text_at(r.get(), i, 2));
      }
      return s.run("COMMIT");
    }));
    // Parsed after the connection is lent on: a page of photos never holds the store up.
    page.data.reserve(texts.size());
    for (std::string& text : texts) {
      page.data.push_back(VANTOLO_TRY(parse_data(text)));
      std::string().swap(text);
    }
    return page;
  }

  StoreResult<std::optional<core::DataObject>> get_synced_row(std::string_view shop_id,
                                                              std::string_view table,
                                                              std::string_view row_id) override {
    auto text = VANTOLO_TRY(guarded<std::optional<std::string>>([&](Session& s) {
      return s.one_text("SELECT data FROM sync_rows WHERE shop_id = $1 AND tbl = $2 AND id = $3",
                        shop_id, table, row_id);
    }));
    if (!text) return std::optional<core::DataObject>();
    return std::optional<core::DataObject>(VANTOLO_TRY(parse_data(*text)));
  }

 private:
  static StoreStatus store_code(Session& s, std::string_view code) {
    return s.run("INSERT INTO registration_codes (code) VALUES ($1) ON CONFLICT (code) DO NOTHING",
                 code);
  }

  // At the first connection that reaches the server: the schema and the codes of the command
  // line, under the lock that keeps two service processes from creating a table at once. A
  // database that records a newer schema is left untouched and refused.
  StoreStatus prepare_database(Session& s) {
    VANTOLO_TRY(s.run("START TRANSACTION"));
    VANTOLO_TRY(s.run("SELECT pg_advisory_xact_lock(7305063)"));
    auto table = VANTOLO_TRY(s.one_text("SELECT to_regclass('schema_version')::text"));
    if (table) {
      auto recorded = VANTOLO_TRY(s.one_text("SELECT max(version) FROM schema_version"));
      if (recorded && std::stoll(*recorded) > PG_SCHEMA_VERSION)
        return store_fail("the database was made by a newer version of the sync service (schema " +
                          *recorded + "; this program knows up to " +
                          std::to_string(PG_SCHEMA_VERSION) +
                          "): run that version, or point this one at another database");
    }
    VANTOLO_TRY(s.run(postgres_schema()));
    for (const std::string& code : codes_) VANTOLO_TRY(store_code(s, code));
    return s.run("COMMIT");
  }

  template <typename T, typename F> StoreResult<T> guarded(F&& op) {
    auto link = VANTOLO_TRY(pool_.take());
    current_pg_hook = &hook_;
    struct Clear {
      ~Clear() { current_pg_hook = nullptr; }
    } clear;
    Session session(*link);
    StoreResult<T> result = [&]() -> StoreResult<T> {
      try {
        if (!ready_.load()) {
          std::lock_guard lock(ready_mu_);
          if (!ready_.load()) {
            VANTOLO_TRY(prepare_database(session));
            ready_ = true;
          }
        }
        return op(session);
      } catch (const std::exception& e) {
        return store_fail(std::string("internal: ") + e.what());
      } catch (...) {
        return store_fail("internal: unknown failure");
      }
    }();
    pool_.give_back(std::move(link));
    return result;
  }

  Pool pool_;
  StatementHook hook_;
  std::vector<std::string> codes_;
  std::mutex ready_mu_;
  std::atomic<bool> ready_{false};
};

}  // namespace

StoreResult<std::shared_ptr<Store>> open_postgres_store(std::string conninfo,
                                                        PgStoreOptions options) {
  // Only the form is checked here; whether the server answers is the first operation's business.
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
  if (!parsed) {
    std::string why = error ? trimmed(error) : "out of memory";
    PQfreemem(error);
    return store_fail("the PostgreSQL connection string does not read: " + why);
  }
  PQconninfoFree(parsed);
  return std::shared_ptr<Store>(std::make_shared<PgStore>(std::move(conninfo), std::move(options)));
}

StoreResult<std::shared_ptr<Store>> open_postgres_store(std::string conninfo, StatementHook hook) {
  PgStoreOptions options;
  options.hook = std::move(hook);
  return open_postgres_store(std::move(conninfo), std::move(options));
}

}  // namespace vantolo::server
