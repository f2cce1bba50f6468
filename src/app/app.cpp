// The App and its shared part: building them, the database lock, the device's id and identity.
#include "app/app.hpp"

#include "core/dates.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "db/keystore.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"
#include "platform/test_gate.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::ThisDevice> {
  using T = vantolo::app::ThisDevice;
  static constexpr auto columns() {
    return std::tuple{column("id", &T::id), column("name", &T::name),
                      column("receipt_prefix", &T::receipt_prefix),
                      column("next_receipt_no", &T::next_receipt_no)};
  }
};

namespace vantolo::app {

Result<std::shared_ptr<AppShared>> AppShared::open(db::Db db, std::shared_ptr<Clock> clock) {
  if (!clock) clock = system_clock();
  VANTOLO_TRY(db.set_cache_kib(db::TILL_CACHE_KIB));
  // Without a reader (no file behind the connection) long reads take the write lock instead.
  std::unique_ptr<db::LockedDb> reader;
  if (auto r = db::open_reader(db); r && r->set_cache_kib(db::TILL_READER_CACHE_KIB))
    reader = std::make_unique<db::LockedDb>(std::move(*r));
  std::unique_ptr<db::LockedDb> list_reader;
  if (auto r = db::open_reader(db); r && r->set_cache_kib(db::TILL_LIST_READER_CACHE_KIB))
    list_reader = std::make_unique<db::LockedDb>(std::move(*r));
  std::shared_ptr<AppShared> shared(new AppShared(std::move(db), std::move(clock)));
  shared->reader_ = std::move(reader);
  shared->list_reader_ = std::move(list_reader);
  auto g = shared->lock();
  // A commit never copies the log into the file under the write lock; where no connection or
  // thread can be had for that, the writer copies it as before.
  if (auto c = db::WalCheckpoints::start(g.conn().db())) shared->checkpoints_ = std::move(*c);
  auto id = ensure_device_id(g.conn(), *shared->clock_);
  if (!id) {
    g.conn().db().close();
    return fail(id.error());
  }
  shared->device_id_ = std::move(*id);
  // A generation that cannot be stored costs no start: this run draws one of its own, so every
  // page's mark of before is answered with the whole list, and so is every mark of this run after
  // the next start.
  auto generation = ensure_list_generation(g.conn());
  if (!generation)
    core::log_for("vantolo_lib")
        .warn("the item list's generation could not be kept: {}", generation.error().debug());
  shared->list_generation_ =
      generation ? std::move(*generation) : core::hex_encode(platform::random_bytes(16));
  return shared;
}

namespace {
thread_local uint64_t sent_order = 0;
// Set at the program's stop: read between the pages of a long write.
std::atomic<bool> long_writes_stopped{false};
}  // namespace

void stop_long_writes() { long_writes_stopped = true; }

core::Status long_write_goes_on(uint64_t step) {
  if (long_writes_stopped.load()) return core::fail(not_done_at_stop());
  if (step > 0 && step % LONG_WRITE_PAGE == 0) platform::pass_test_gate(LONG_WRITE_PAGE_GATE);
  return {};
}

AppError not_done_at_stop() {
  return core::invalid_input(std::string(core::refusal_text::TILL_CLOSING));
}

bool AppShared::give_up_writes() {
  int now = write_phase_.load();
  for (;;) {
    if (now == COMMITTING) return false;
    if (now == GIVEN_UP) return true;
    if (write_phase_.compare_exchange_weak(now, GIVEN_UP)) return true;
  }
}

SentOrder::SentOrder(uint64_t order) : outer_(sent_order) { sent_order = order; }

SentOrder::~SentOrder() { sent_order = outer_; }

uint64_t SentOrder::current() { return sent_order; }

std::shared_ptr<void> AppShared::hold_writes(AppError refusal, uint64_t sent_order) {
  {
    auto g = lock();
    if (write_holds_.empty()) held_refusal_ = std::move(refusal);
    write_holds_.insert(sent_order);
  }
  // The hold is only an entry: what it points at is these shared parts, kept alive until it is
  // let go, whichever thread lets it go last.
  std::shared_ptr<AppShared> self = shared_from_this();
  AppShared* raw = self.get();
  return {raw, [self = std::move(self), sent_order](AppShared*) {
            auto g = self->lock();
            self->write_holds_.erase(self->write_holds_.find(sent_order));
            if (self->write_holds_.empty()) self->held_refusal_.reset();
          }};
}

std::optional<AppError> AppShared::write_refusal_locked() const {
  if (!write_holds_.empty() && held_refusal_) {
    // The earliest hold decides: a call sent before it was sent before them all.
    const uint64_t first = *write_holds_.begin();
    const uint64_t sent = SentOrder::current();
    if (first == 0 || sent == 0 || first < sent) return held_refusal_;
  }
  return writes_refused_;
}

DbGuard AppShared::read_lock() { return reader_ ? reader_->lock() : lock(); }

DbGuard AppShared::list_read_lock() { return list_reader_ ? list_reader_->lock() : read_lock(); }

WriteCtx AppShared::write_ctx(db::Conn& conn) const {
  int64_t ms = clock_->now_ms();
  return WriteCtx{core::format_time_text(ms), conn, device_id_, ms};
}

namespace {
AppError not_reachable() {
  return AppError::offline("the sync service can't be reached from this Vantolo yet");
}
}  // namespace

Result<core::RegisterResponse>
UnavailableSyncTransport::register_device(const std::string&, const core::RegisterRequest&) {
  return fail(not_reachable());
}
Result<core::RedeemResponse> UnavailableSyncTransport::redeem(const std::string&,
                                                              const core::RedeemRequest&) {
  return fail(not_reachable());
}
Result<core::PairingCodeResponse>
UnavailableSyncTransport::pairing_code(const std::string&, const std::string&,
                                       const core::PairingCodeRequest&) {
  return fail(not_reachable());
}
Result<core::DeviceList> UnavailableSyncTransport::devices(const std::string&, const std::string&) {
  return fail(not_reachable());
}
Result<core::PushResponse> UnavailableSyncTransport::push(const std::string&, const std::string&,
                                                          const core::PushRequest&) {
  return fail(not_reachable());
}
Result<core::PullResponse> UnavailableSyncTransport::pull(const std::string&, const std::string&,
                                                          const core::PullRequest&) {
  return fail(not_reachable());
}

std::unique_ptr<App> App::create(std::shared_ptr<AppShared> shared,
                                 std::shared_ptr<SyncTransport> transport) {
  return std::unique_ptr<App>(new App(std::move(shared), std::move(transport)));
}

std::unique_ptr<App> App::for_till(std::shared_ptr<AppShared> shared,
                                   std::shared_ptr<SyncTransport> transport) {
  // Phone Apps get copies of this same reference.
  static const std::shared_ptr<SyncTransport> stand_in =
      std::make_shared<UnavailableSyncTransport>();
  return create(std::move(shared), transport ? std::move(transport) : stand_in);
}

App& App::with_data_dir(std::filesystem::path dir) {
  data_dir_ = std::move(dir);
  return *this;
}

App& App::with_assets(AssetLookup lookup) {
  assets_ = std::move(lookup);
  return *this;
}

Result<std::string> App::pin_place(std::string_view user_id, int64_t now) {
  if (pin_tally_ != PinTally::Phone) return std::string();
  const std::string pass = passes_.presented(user_id);
  if (pass.empty()) return std::string();
  auto g = shared_->lock();
  return find_phone_place(g.conn(), user_id, pass, now, !passes_.secure());
}

Result<std::string> ensure_device_id(db::Conn& conn, const Clock& clock) {
  auto existing = VANTOLO_TRY(db::query_one<std::optional<std::string>>(
      conn, "SELECT device_id FROM device_local WHERE id = 1"));
  if (existing && *existing) return **existing;
  std::string id = platform::new_uuid_v7(clock.now_ms());
  VANTOLO_TRY(db::execute(conn, "INSERT INTO device_local (id, device_id) VALUES (1, ?1)", id));
  return id;
}

Result<std::string> ensure_list_generation(db::Conn& conn) {
  auto existing = VANTOLO_TRY(
      db::query_one<std::string>(conn, "SELECT generation FROM item_list_generation WHERE id = 1"));
  if (existing) return std::move(*existing);
  std::string generation = core::hex_encode(platform::random_bytes(16));
  VANTOLO_TRY(db::execute(conn, "INSERT INTO item_list_generation (id, generation) VALUES (1, ?1)",
                          generation));
  return generation;
}

Result<std::optional<std::string>> read_device_shop_id(db::Conn& conn) {
  auto shop = VANTOLO_TRY(db::query_one<std::optional<std::string>>(
      conn, "SELECT shop_id FROM device_local WHERE id = 1"));
  return shop.value_or(std::nullopt);
}

Result<std::optional<std::string>> device_shop_id(AppShared& shared) {
  auto g = shared.lock();
  return read_device_shop_id(g.conn());
}

Result<std::optional<ThisDevice>> load_this_device(db::Conn& conn) {
  return db::query_one<ThisDevice>(
      conn, "SELECT d.id, d.name, d.receipt_prefix, l.next_receipt_no\n"
            "         FROM device_local l JOIN devices d ON d.id = l.device_id WHERE l.id = 1");
}

Result<std::optional<ThisDevice>> this_device(AppShared& shared) {
  auto g = shared.lock();
  return load_this_device(g.conn());
}

}  // namespace vantolo::app
