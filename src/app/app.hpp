// The App, through which every command runs, and AppShared, the one database connection,
// device id and services that all Apps of the process share.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/audit.hpp"
#include "app/clock.hpp"
#include "app/people/pins.hpp"
#include "app/people/session.hpp"
#include "app/services.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sync_records.hpp"
#include "db/db.hpp"
#include "db/wal_checkpoints.hpp"

namespace vantolo::app {

class ItemListCache;

// This device's identity in its shop.
struct ThisDevice {
  std::string id;
  std::string name;
  std::string receipt_prefix;
  int64_t next_receipt_no = 0;
};
// Every record of the application core is written by the one JSON writer.
using core::to_json;

// A held database lock (see db::LockedDb).
using db::DbGuard;

// The place in the order the interface sent its calls of the call this thread runs, while one is
// in scope (the dispatcher puts it there): a hold on writes refuses the calls sent after the one
// that took it, never one sent before. 0 outside any call: a write of the program's own, or a
// phone's.
class SentOrder {
 public:
  explicit SentOrder(uint64_t order);
  ~SentOrder();
  SentOrder(const SentOrder&) = delete;
  SentOrder& operator=(const SentOrder&) = delete;
  static uint64_t current();

 private:
  uint64_t outer_;
};

// The program's stop, for a long write (thousands of price changes, an import): from the moment
// it begins, such a write gives up between its pages, its transaction rolled back, and its call
// is answered that nothing was done (not_done_at_stop), rather than holding the stop for as long
// as a slow disk makes it take. A short write never asks, and finishes.
void stop_long_writes();
// Asked before step `step` (from 0) of a long write: the stop's refusal once it has begun. Every
// LONG_WRITE_PAGE steps a test program may hold here, at LONG_WRITE_PAGE_GATE, inside the write.
core::Status long_write_goes_on(uint64_t step);
inline constexpr uint64_t LONG_WRITE_PAGE = 100;
inline constexpr std::string_view LONG_WRITE_PAGE_GATE = "long-write-page";
// What a call whose change a stop gave up is answered: nothing of it was kept.
core::AppError not_done_at_stop();

class AppShared : public std::enable_shared_from_this<AppShared> {
 public:
  // Makes sure the device has its id, then keeps the connection behind the lock. On failure
  // the connection is closed.
  static core::Result<std::shared_ptr<AppShared>> open(db::Db db,
                                                       std::shared_ptr<Clock> clock = nullptr);

  AppShared(const AppShared&) = delete;
  AppShared& operator=(const AppShared&) = delete;

  const std::string& device_id() const { return device_id_; }
  // The generation of the item list's stamps in the records open (ensure_list_generation).
  const std::string& list_generation() const { return list_generation_; }
  const Clock& clock() const { return *clock_; }
  std::shared_ptr<Clock> clock_ptr() const { return clock_; }
  // What the process runs once, whichever App reaches for it.
  Services& services() { return services_; }

  // Takes the process-wide database lock. Hold it for one read or one write transaction,
  // never across slow work (argon2, network, files).
  DbGuard lock() { return db_.lock(); }

  // The log's checkpoints beside the writer; null where they could not start (the writer then
  // copies the log as it commits).
  db::WalCheckpoints* checkpoints() { return checkpoints_.get(); }

  // The item list kept between calls (app/stock/item_views.cpp), reached with the lock held. It
  // belongs to this database: another database is another AppShared, with nothing kept.
  ItemListCache& item_list_cache(DbGuard& held);

  // The one write path: takes the lock, begins "BEGIN IMMEDIATE", runs `fn` with the
  // transaction's context and commits. An error answer of `fn`, a failed commit or an exception
  // out of `fn` rolls everything back (the exception then goes on). `fn` answers a Status or a
  // Result<T>, which write answers in turn.
  // While writes are refused (a restore waiting for the next start), answers that refusal.
  template <typename F> std::invoke_result_t<F&, WriteCtx&> write(F&& fn) {
    auto g = lock();
    if (auto refused = write_refusal_locked()) return core::fail(std::move(*refused));
    return write_locked(g, fn);
  }

  // A restore replaces these records at the next start: from the moment it begins preparing its
  // records until then, every write answers `refusal`, so the till never answers a sale as saved
  // that the restart then sets aside. nullopt lets writes through again (a restore that failed
  // and left nothing waiting). Takes the lock, so a write under way ends first.
  void refuse_writes(std::optional<core::AppError> refusal) {
    auto g = lock();
    writes_refused_ = std::move(refusal);
  }
  // Writes answer `refusal` from now until the hold answered is let go, whatever refuse_writes
  // says meanwhile: a restore holds them from the moment it is sent, while it waits for its turn
  // and checks its file, before it knows whether it will stage anything. The hold is taken by the
  // call at `sent_order` (SentOrder): it refuses the writes of the calls sent after that one and
  // every write made outside a call, never those of a call sent before it, which the restore
  // that failed would have let through; a hold taken outside any call (0) refuses every write.
  // Holds add up; the last one let go ends them. The hold keeps these shared parts alive.
  [[nodiscard]] std::shared_ptr<void> hold_writes(core::AppError refusal, uint64_t sent_order);
  // What a write answers now, if it is refused (with the lock held).
  std::optional<core::AppError> write_refusal_locked() const;
  // At a stop that will not wait any longer for the calls under way: no write commits from now
  // on (each answers not_done_at_stop), and the one under way, if any, rolls back where it would
  // have committed, so a call still running can be answered that nothing it did was kept. False,
  // with nothing given up, while a commit is under way, whose outcome no one can tell yet.
  bool give_up_writes();
  // The restore's own audit entry: written into these records while writes are refused.
  template <typename F> std::invoke_result_t<F&, WriteCtx&> write_despite_refusal(F&& fn) {
    auto g = lock();
    return write_locked(g, fn);
  }

  // A long write that can start again from nothing: `fn` runs as in write(), and is handed
  // `give_way`, which it asks between its steps; when another thread waits for the lock, that
  // answers true and `fn` answers any error: its transaction is rolled back, the waiting writes
  // (a sale) go first, and `fn` runs again from the start, seeing what they wrote. All or none
  // of each run is kept, as with write(). After `tries` runs that gave way, the next one runs
  // to its end.
  template <typename F>
  std::invoke_result_t<F&, WriteCtx&, const std::function<bool()>&> write_giving_way(int tries,
                                                                                     F&& fn) {
    for (int run = 0;; ++run) {
      bool gave_way = false;
      bool stopped = false;  // the program's stop gave it up
      auto out = write([&](WriteCtx& ctx) {
        int asked = 0;
        const std::function<bool()> give_way = [&, may = run < tries] {
          if (!stopped && !gave_way && !long_write_goes_on(static_cast<uint64_t>(asked)))
            stopped = true;
          if (stopped) return true;
          gave_way = gave_way || (may && db_.others_waiting());
          // What is written so far goes out to the log now and then, while a waiting write can
          // still be let in: the commit, which nothing can interrupt, is left the last pages
          // and the sync.
          if (!gave_way && ++asked % WRITE_OUT_EVERY == 0) (void)ctx.conn.db().write_out_pages();
          return gave_way;
        };
        return fn(ctx, give_way);
      });
      if (stopped) return core::fail(not_done_at_stop());
      if (!gave_way || out) return out;
      db_.let_waiting_in(GIVE_WAY_BOUND);
    }
  }

  // One of the short writes a long one is made of (a page of an import's rows): runs as write(),
  // then the writes that waited for it meanwhile (a sale) take the lock before the caller's next
  // page can, so none of them waits for more than one page; and the log's copy under way ends
  // first, so the pages never grow the log to where a commit copies it under the lock.
  template <typename F> std::invoke_result_t<F&, WriteCtx&> write_page(F&& fn) {
    auto out = write(std::forward<F>(fn));
    if (db_.others_waiting()) db_.let_waiting_in(GIVE_WAY_BOUND);
    if (checkpoints_) checkpoints_->wait_for_copy(COPY_BOUND);
    return out;
  }

  // A long read (a report, its workbook) on the reader connection, never the write lock: `fn`
  // sees one snapshot from start to end while sales go on committing. Where no reader could be
  // opened (a database without a file), it runs under the write lock as before.
  template <typename F> std::invoke_result_t<F&, db::Conn&> read(F&& fn) {
    return read_on(read_lock(), std::forward<F>(fn));
  }
  // The same on the lists' own reader connection (the whole item list, the categories' counts),
  // so a list never waits for a report's read, nor a report for a list's.
  template <typename F> std::invoke_result_t<F&, db::Conn&> read_list(F&& fn) {
    return read_on(list_read_lock(), std::forward<F>(fn));
  }

 private:
  template <typename F> static std::invoke_result_t<F&, db::Conn&> read_on(DbGuard g, F&& fn) {
    if (auto b = g.conn().exec("BEGIN"); !b) return core::fail(b.error());
    struct End {
      db::Conn& conn;
      ~End() { (void)conn.exec("COMMIT"); }  // a read has nothing to keep or lose
    } end{g.conn()};
    return fn(g.conn());
  }

  AppShared(db::Db db, std::shared_ptr<Clock> clock)
      : db_(std::move(db)), clock_(std::move(clock)) {}
  WriteCtx write_ctx(db::Conn& conn) const;
  template <typename F> std::invoke_result_t<F&, WriteCtx&> write_locked(DbGuard& g, F& fn) {
    const WritePhase phase(write_phase_);
    if (!phase.begun()) return core::fail(not_done_at_stop());
    auto tx = VANTOLO_TRY(db::WriteTx::begin(g.conn()));
    WriteCtx ctx = write_ctx(g.conn());
    auto out = fn(ctx);  // an exception leaves through WriteTx's destructor, which rolls back
    if (!out) return out;
    // A stop that gave up the writes meanwhile: rolled back, as its call was told.
    if (!phase.commits()) return core::fail(not_done_at_stop());
    VANTOLO_TRY(tx.commit());
    return out;
  }
  // Where the write holding the lock is: changed by that write alone, but for a stop's give_up.
  enum : int { NO_WRITE, WRITING, COMMITTING, GIVEN_UP };
  class WritePhase {
   public:
    explicit WritePhase(std::atomic<int>& phase) : phase_(phase) {
      int idle = NO_WRITE;
      begun_ = phase_.compare_exchange_strong(idle, WRITING);
    }
    ~WritePhase() {
      if (!begun_) return;
      int now = phase_.load();
      while (now != GIVEN_UP && !phase_.compare_exchange_weak(now, NO_WRITE)) {
      }
    }
    WritePhase(const WritePhase&) = delete;
    WritePhase& operator=(const WritePhase&) = delete;
    bool begun() const { return begun_; }
    bool commits() const {
      int writing = WRITING;
      return phase_.compare_exchange_strong(writing, COMMITTING);
    }

   private:
    std::atomic<int>& phase_;
    bool begun_ = false;
  };
  std::atomic<int> write_phase_{NO_WRITE};
  DbGuard read_lock();
  DbGuard list_read_lock();
  // How long a write that gave way waits at most for the writes it let in to take the lock.
  static constexpr std::chrono::milliseconds GIVE_WAY_BOUND{50};
  // How long a page of a long write waits at most for the log's copy under way.
  static constexpr std::chrono::milliseconds COPY_BOUND{2'000};
  // How many of a long write's steps go between two writes of its pages out to the log.
  static constexpr int WRITE_OUT_EVERY = 100;
  // Before the writer, so it goes after the writer has closed (the writer's commits reach it).
  std::unique_ptr<db::WalCheckpoints> checkpoints_;  // null: the writer checkpoints as it commits
  db::LockedDb db_;
  std::unique_ptr<db::LockedDb> reader_;       // the long reads' connection; null: none could open
  std::unique_ptr<db::LockedDb> list_reader_;  // the lists' connection; null: none could open
  std::string device_id_;
  std::string list_generation_;
  std::shared_ptr<Clock> clock_;
  Services services_;
  std::shared_ptr<ItemListCache> item_list_cache_;
  std::optional<core::AppError> writes_refused_;  // read and set under the lock
  std::multiset<uint64_t> write_holds_;  // the sent order of each hold's call, under the lock
  std::optional<core::AppError> held_refusal_;  // what writes answer while holds are kept
};

// The sync client's reach to a sync service: one request per call, the reply record or one
// AppError. Safe to call from several threads at once.
class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual core::Result<core::RegisterResponse>
  register_device(const std::string& server, const core::RegisterRequest& request) = 0;
  virtual core::Result<core::RedeemResponse> redeem(const std::string& server,
                                                    const core::RedeemRequest& request) = 0;
  virtual core::Result<core::PairingCodeResponse>
  pairing_code(const std::string& server, const std::string& token,
               const core::PairingCodeRequest& request) = 0;
  virtual core::Result<core::DeviceList> devices(const std::string& server,
                                                 const std::string& token) = 0;
  virtual core::Result<core::PushResponse> push(const std::string& server, const std::string& token,
                                                const core::PushRequest& request) = 0;
  virtual core::Result<core::PullResponse> pull(const std::string& server, const std::string& token,
                                                const core::PullRequest& request) = 0;
  // Cuts short every call in flight and fails every later one: quitting never waits out a
  // request.
  virtual void stop() {}
  virtual bool stopped() const { return false; }
};

// Stands in where no network is wanted: every call answers Offline.
class UnavailableSyncTransport final : public SyncTransport {
 public:
  core::Result<core::RegisterResponse> register_device(const std::string&,
                                                       const core::RegisterRequest&) override;
  core::Result<core::RedeemResponse> redeem(const std::string&,
                                            const core::RedeemRequest&) override;
  core::Result<core::PairingCodeResponse> pairing_code(const std::string&, const std::string&,
                                                       const core::PairingCodeRequest&) override;
  core::Result<core::DeviceList> devices(const std::string&, const std::string&) override;
  core::Result<core::PushResponse> push(const std::string&, const std::string&,
                                        const core::PushRequest&) override;
  core::Result<core::PullResponse> pull(const std::string&, const std::string&,
                                        const core::PullRequest&) override;
};

// An embedded interface file.
struct Asset {
  std::string_view bytes;  // valid for the life of the process
  std::string content_type;
};
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// The App's signed-in person. A sign-in handed to run beside the command thread is counted,
// with the person it names, from its handing on until it has answered, so that a call sent after
// it sees the session it makes: whatever ends the session waits for every such sign-in, and a
// call that reads the session waits unless the person signed in is the one signing in again
// (then either outcome of the sign-in leaves that same person signed in). Sign-ins run one at a
// time, in the order they were handed on, so they end in that order too.
struct SessionSlot {
  // Handed the session a call sent at a given moment runs as: the slot's value once every
  // sign-in handed on before that moment has ended.
  using Sent = std::move_only_function<void(std::optional<Session>)>;

  std::mutex mu;
  std::condition_variable settled;
  std::optional<Session> value;
  // The shop's idle limit in seconds as last read for `value`: whether it is still live when a
  // call is sent decides whether a sign-in of the same person can change who the call runs as.
  int64_t idle_seconds = 0;
  std::vector<std::string> signing_in;  // the person each sign-in under way names
  uint64_t sign_ins_begun = 0;
  uint64_t sign_ins_ended = 0;
  // Calls sent while a sign-in that can change who they run as was under way, in the order
  // sent, each with the count of sign-ins begun when it was sent.
  std::vector<std::pair<uint64_t, Sent>> waiting;

  // The slot's lock, taken once no sign-in handed on before is still running.
  std::unique_lock<std::mutex> settled_lock() {
    std::unique_lock lock(mu);
    wait_settled(lock);
    return lock;
  }
  void wait_settled(std::unique_lock<std::mutex>& held) {
    settled.wait(held, [this] { return signing_in.empty(); });
  }
  // The slot's lock, taken once no sign-in still running can change who a call made at `now`
  // runs as.
  std::unique_lock<std::mutex> session_lock(int64_t now) {
    std::unique_lock lock(mu);
    settled.wait(lock, [this, now] { return sign_ins_keep_person(now); });
    return lock;
  }
  // Calls `sent` with the session a call sent at `now` runs as, without waiting for it: at once
  // (on this thread) when no sign-in under way can change it, else from the thread that ends
  // the last sign-in handed on so far, right after it ends. Calls sent one after another are
  // handed their sessions in the order sent.
  void when_sent(int64_t now, Sent sent) {
    std::unique_lock lock(mu);
    if (waiting.empty() && sign_ins_keep_person(now)) {
      std::optional<Session> now = value;
      lock.unlock();
      sent(std::move(now));
      return;
    }
    waiting.emplace_back(sign_ins_begun, std::move(sent));
  }
  void begin_sign_in(std::string user_id) {
    std::lock_guard lock(mu);
    signing_in.push_back(std::move(user_id));
    ++sign_ins_begun;
  }
  void end_sign_in(const std::string& user_id) {
    {
      std::lock_guard lock(mu);
      if (auto it = std::find(signing_in.begin(), signing_in.end(), user_id);
          it != signing_in.end())
        signing_in.erase(it);
      ++sign_ins_ended;
      // Handed on under the lock, so a call sent after these never overtakes them; each only
      // hands its call on to a lane.
      auto done = std::find_if(waiting.begin(), waiting.end(),
                               [this](const auto& w) { return w.first > sign_ins_ended; });
      for (auto it = waiting.begin(); it != done; ++it) it->second(value);
      waiting.erase(waiting.begin(), done);
    }
    settled.notify_all();
  }

 private:
  // Whether every sign-in under way leaves a call made at `now` running as it would now: each
  // names the person signed in, whose session is still live then (either outcome of the sign-in
  // leaves them signed in). A session past its idle limit ends at the call's check, unless the
  // sign-in of that same person lands first: the call waits for it, as it would have behind it.
  bool sign_ins_keep_person(int64_t now) const {
    if (signing_in.empty()) return true;
    if (!value || now - value->last_seen >= idle_seconds) return false;
    return std::all_of(signing_in.begin(), signing_in.end(),
                       [this](const std::string& id) { return value->user_id == id; });
  }
};

class App {
 public:
  // A new App over the shared part and transport: nobody signed in, no data folder, no
  // assets. Each phone session gets one of these.
  static std::unique_ptr<App> create(std::shared_ptr<AppShared> shared,
                                     std::shared_ptr<SyncTransport> transport);
  // The till's App, with the process's one sync transport (start-up makes it; the stand-in
  // when none is given).
  static std::unique_ptr<App> for_till(std::shared_ptr<AppShared> shared,
                                       std::shared_ptr<SyncTransport> transport = nullptr);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  App& with_data_dir(std::filesystem::path dir);
  App& with_assets(AssetLookup lookup);
  // Marks a phone session's App: its PINs count on the phones' own tallies, at the place whose
  // pass the phone presents.
  App& for_phone() {
    pin_tally_ = PinTally::Phone;
    return *this;
  }
  PinTally pin_tally() const { return pin_tally_; }
  // A phone's passes to its places: those its call brought, and the one a right PIN gives it.
  PhonePasses& phone_passes() { return passes_; }
  // The place whose own tally a phone's try of `user_id`'s PIN counts on: the place whose pass
  // this phone presented for the person; empty (their one phone tally) otherwise, and on a till.
  core::Result<std::string> pin_place(std::string_view user_id, int64_t now);

  AppShared& shared() { return *shared_; }
  const std::shared_ptr<AppShared>& shared_ptr() const { return shared_; }
  const Clock& clock() const { return shared_->clock(); }
  SessionSlot& session_slot() { return session_; }
  // The phone server while this computer serves phones; empty otherwise.
  PhonesSlot& phones() { return *shared_->services().phones; }
  const std::shared_ptr<SyncTransport>& transport() const { return transport_; }
  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  const std::optional<AssetLookup>& assets() const { return assets_; }

 private:
  App(std::shared_ptr<AppShared> shared, std::shared_ptr<SyncTransport> transport)
      : shared_(std::move(shared)), transport_(std::move(transport)) {}

  std::shared_ptr<AppShared> shared_;
  SessionSlot session_;
  std::shared_ptr<SyncTransport> transport_;
  std::optional<std::filesystem::path> data_dir_;
  std::optional<AssetLookup> assets_;
  PinTally pin_tally_ = PinTally::Till;
  PhonePasses passes_;
};

// This device's id, made (version-7 UUID) and stored on the first start; runs outside any
// explicit transaction.
core::Result<std::string> ensure_device_id(db::Conn& conn, const Clock& clock);
// The generation of the item list's stamps, drawn at random and stored when the records hold
// none: on the first start, and on the first start after a restore, whose copy leaves it out.
// A page's mark of another generation was taken from other records, or from these before the
// restore; its stamps say nothing of what these hold. Runs outside any explicit transaction.
core::Result<std::string> ensure_list_generation(db::Conn& conn);

// The shop this device belongs to, or none before set-up.
core::Result<std::optional<std::string>> read_device_shop_id(db::Conn& conn);
// The same, taking the database lock for the one read.
core::Result<std::optional<std::string>> device_shop_id(AppShared& shared);

// This device's identity, or none when it has no devices row yet.
core::Result<std::optional<ThisDevice>> load_this_device(db::Conn& conn);
// The same, taking the database lock for the one read.
core::Result<std::optional<ThisDevice>> this_device(AppShared& shared);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::ThisDevice> {
  static constexpr std::string_view name = "ThisDevice";
  static auto fields() {
    using R = vantolo::app::ThisDevice;
    return std::tuple{field("id", &R::id), field("name", &R::name),
                      field("receipt_prefix", &R::receipt_prefix),
                      field("next_receipt_no", &R::next_receipt_no)};
  }
};
