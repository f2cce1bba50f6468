// The round: the push loop, the pull, the rediscovery of a moved main computer (adopted only
// where this device's token is known), and the outcome in its own transaction.
#include "sync/round.hpp"

#include <algorithm>
#include <mutex>

#include "app/sync_state.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "sync/apply.hpp"
#include "sync/catch_up.hpp"
#include "sync/outbox.hpp"

namespace vantolo::sync {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {

struct Batch {
  std::vector<OutboxEntry> entries;  // in the order sent
  core::PushRequest request;
};

Result<Batch> read_batch(app::AppShared& shared) {
  auto g = shared.lock();
  Batch batch;
  batch.entries = VANTOLO_TRY(oldest_outbox_entries(g.conn(), PUSH_BATCH_ENTRIES));
  std::stable_sort(
      batch.entries.begin(), batch.entries.end(), [](const OutboxEntry& a, const OutboxEntry& b) {
        auto pa = core::sync_table_position(a.tbl), pb = core::sync_table_position(b.tbl);
        return pa != pb ? pa < pb : a.seq < b.seq;
      });
  for (const auto& e : batch.entries) {
    const core::SyncTable* table = core::sync_table(e.tbl);
    if (!table) continue;
    auto row = VANTOLO_TRY(read_push_row(g.conn(), *table, e.id));
    if (!row) continue;
    batch.request.rows.push_back(core::Row{e.tbl, std::move(*row)});
  }
  return batch;
}

// Applies the conflicts and deletes the batch's entries, in one transaction.
Status settle_batch(app::AppShared& shared, const Batch& batch, const core::PushResponse& reply) {
  auto g = shared.lock();
  db::Conn& conn = g.conn();
  return in_unchecked_transaction(conn, [&]() -> Status {
    const std::string now = core::now_iso(shared.clock().now_ms());
    if (!reply.conflicts.empty()) {
      auto mark = VANTOLO_TRY(ApplyingMark::set(conn));
      for (const auto& row : reply.conflicts)
        if (const core::SyncTable* table = core::sync_table(row.table))
          VANTOLO_TRY(apply_pulled_row(conn, *table, row.data, now));
      VANTOLO_TRY(mark.finish());
    }
    for (const auto& e : batch.entries)
      VANTOLO_TRY(execute_int_param(conn, DELETE_OUTBOX_ENTRY, e.seq));
    return Status{};
  });
}

// The mend of following a broadcast answer blindly: a found address is taken only when it
// names this shop and this device's token is known there (the device list lists this device).
std::optional<std::string> proven_address(app::App& app, const std::vector<DiscoveredShop>& found,
                                          const std::string& shop_id, const SyncLink& link) {
  for (const auto& f : found) {
    if (f.shop_id != shop_id) continue;
    std::string address = "http://" + f.address;
    if (address == link.server_url) return std::nullopt;
    auto devices = app.transport()->devices(address, link.token);
    if (!devices) continue;
    const std::string& me = app.shared().device_id();
    if (std::any_of(devices->begin(), devices->end(),
                    [&](const core::DeviceInfo& d) { return d.id == me && !d.revoked; }))
      return address;
  }
  return std::nullopt;
}

// Answers true when a moved main computer was found, proven and stored.
bool follow_moved_main_computer(app::App& app, const RoundOptions& options) {
  app::AppShared& shared = app.shared();
  auto link = load_sync_link(shared);
  if (!link || !*link || !(*link)->server_url.starts_with("http://")) return false;
  auto shop = app::device_shop_id(shared);
  if (!shop || !*shop) return false;
  auto found = options.discover ? options.discover(**shop) : discover_main_computers(**shop);
  if (found.empty()) return false;
  auto address = proven_address(app, found, **shop, **link);
  if (!address) return false;
  core::log_for("vantolo_lib::app::hosting")
      .info("main computer moved: {} -> {}", (*link)->server_url, *address);
  return save_sync_server(shared, *address).has_value();
}

Status record_outcome(app::AppShared& shared, const Result<SyncSummary>& r) {
  return shared.write([&](app::WriteCtx& ctx) -> Status {
    if (r) {
      VANTOLO_TRY(app::set_sync_state(ctx.conn, key::LAST_SYNC_AT,
                                      std::to_string(shared.clock().now_unix())));
      return delete_sync_state(ctx.conn, key::LAST_ERROR);
    }
    if (r.error().kind() == AppError::Kind::Disconnected)
      VANTOLO_TRY(delete_sync_state(ctx.conn, key::TOKEN));
    return app::set_sync_state(ctx.conn, key::LAST_ERROR, core::app_error_text(r.error()));
  });
}

}  // namespace

Result<SyncSummary> sync_round(app::App& app) {
  app::AppShared& shared = app.shared();
  auto link = VANTOLO_TRY(load_sync_link(shared));
  if (!link) return fail(AppError::invalid(std::string(NOT_CONNECTED)));
  SyncSummary summary;
  for (;;) {
    auto batch = VANTOLO_TRY(read_batch(shared));
    if (batch.entries.empty()) break;
    auto reply = VANTOLO_TRY(app.transport()->push(link->server_url, link->token, batch.request));
    summary.pushed += reply.accepted + reply.kept;
    summary.conflicts += reply.conflicts.size();
    summary.rejected += reply.rejected.size();
    for (const auto& r : reply.rejected)
      core::log_for("vantolo_lib::app::sync")
          .warn("cloud refused {} {}: {}", r.table, r.id, r.reason);
    summary.refused.insert(summary.refused.end(), reply.rejected.begin(), reply.rejected.end());
    if (auto s = settle_batch(shared, batch, reply); !s) return fail(s.error());
  }
  summary.pulled = VANTOLO_TRY(pull_and_apply(app));
  // Last, so that a service too old for it still takes this till's pushes and sends the other
  // tills' rows; the round then fails with the reason and the till keeps owing it.
  summary.pulled += VANTOLO_TRY(catch_up_restored(app));
  return summary;
}

Result<SyncSummary> run_sync_round(app::App& app, const RoundOptions& options) {
  std::unique_lock<std::mutex> held(app.shared().services().sync_lock, std::try_to_lock);
  if (!held.owns_lock()) return SyncSummary{0, 0, 0, 0, true};
  Result<SyncSummary> r = sync_round(app);
  // A transport stopped for shutdown is not a moved main computer.
  if (!r && r.error().kind() == AppError::Kind::Offline && !app.transport()->stopped() &&
      !app::is_hosting(app.shared()) && follow_moved_main_computer(app, options))
    r = sync_round(app);
  if (auto s = record_outcome(app.shared(), r); !s) return fail(s.error());
  return r;
}

}  // namespace vantolo::sync
