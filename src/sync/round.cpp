// The round: the push loop, the pull, the rediscovery of a moved main computer (adopted only
// where this device's token is known), and the outcome in its own transaction.
#include "sync/round.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "app/sync_state.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "db/query.hpp"
#include "sync/apply.hpp"
#include "sync/catch_up.hpp"
#include "sync/outbox.hpp"
#include "sync/transport.hpp"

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

bool removed(const core::DataObject& data) {
  auto it = data.find("deleted_at");
  return it != data.end() && !it->second.is_null();
}

// True when this till's row of the device is a removal this till made.
Result<bool> removed_here(db::Conn& conn, std::string_view device_id, std::string_view me) {
  auto found = VANTOLO_TRY(db::query_one<int64_t>(
      conn,
      "SELECT count(*) FROM devices WHERE id = ?1 AND deleted_at IS NOT NULL AND updated_by = ?2",
      device_id, me));
  return found.value_or(0) > 0;
}

// The answer to a removal of a device this till sent. Refused: the row goes back to the version
// it had before, live and not queued again. Beaten by a later version of the row (a clock behind,
// or the same millisecond and a device id after this one): the service has ended the device's
// syncing all the same, so the removal is written again after that version and queued, and every
// till ends with the device removed. Taken: nothing is kept for it any more.
Status settle_removals(db::Conn& conn, std::string_view me, int64_t now_ms, const Batch& batch,
                       const core::PushResponse& reply,
                       const std::vector<const core::DataObject*>& beaten) {
  std::set<std::string> answered;
  for (const auto& r : reply.rejected) {
    if (r.table != "devices") continue;
    auto before = VANTOLO_TRY(app::get_sync_state(conn, removal_before_key(r.id)));
    if (!before || !VANTOLO_TRY(removed_here(conn, r.id, me))) continue;
    auto space = before->find(' ');
    std::string at = before->substr(0, space);
    std::optional<std::string> by;
    if (space != std::string::npos && space + 1 < before->size()) by = before->substr(space + 1);
    auto mark = VANTOLO_TRY(ApplyingMark::set(conn));
    VANTOLO_TRY(db::execute(
        conn,
        "UPDATE devices SET deleted_at = NULL, updated_at = ?2, updated_by = ?3 WHERE id = ?1",
        r.id, at, by));
    VANTOLO_TRY(mark.finish());
    VANTOLO_TRY(delete_sync_state(conn, removal_before_key(r.id)));
    answered.insert(r.id);
  }
  for (const core::DataObject* winner : beaten) {
    std::string id(core::json_text_field(*winner, "id").value_or(""));
    std::string won_at(core::json_text_field(*winner, "updated_at").value_or(""));
    std::string won_by(core::json_text_field(*winner, "updated_by").value_or(""));
    int64_t at = std::max(now_ms, core::parse_time_text(won_at).value_or(0) + 1);
    const std::string stamp = core::now_iso(at);
    VANTOLO_TRY(db::execute(conn,
                            "UPDATE devices SET deleted_at = ?2, updated_at = ?2, updated_by = ?3 "
                            "WHERE id = ?1",
                            id, stamp, me));
    VANTOLO_TRY(app::set_sync_state(conn, removal_before_key(id), won_at + " " + won_by));
    answered.insert(id);
  }
  for (const auto& row : batch.request.rows) {
    if (row.table != "devices" || !removed(row.data)) continue;
    std::string id(core::json_text_field(row.data, "id").value_or(""));
    if (!answered.contains(id)) VANTOLO_TRY(delete_sync_state(conn, removal_before_key(id)));
  }
  return Status{};
}

// Applies the conflicts and deletes the batch's entries, in one transaction.
Status settle_batch(app::AppShared& shared, const Batch& batch, const core::PushResponse& reply) {
  auto g = shared.lock();
  db::Conn& conn = g.conn();
  const std::string& me = shared.device_id();
  return in_unchecked_transaction(conn, [&]() -> Status {
    const int64_t now_ms = shared.clock().now_ms();
    const std::string now = core::now_iso(now_ms);
    std::vector<const core::DataObject*> beaten;
    if (!reply.conflicts.empty()) {
      auto mark = VANTOLO_TRY(ApplyingMark::set(conn));
      for (const auto& row : reply.conflicts) {
        const core::SyncTable* table = core::sync_table(row.table);
        if (!table) continue;
        if (table->name == "devices" && !removed(row.data)) {
          auto id = core::json_text_field(row.data, "id");
          if (id && VANTOLO_TRY(removed_here(conn, *id, me))) beaten.push_back(&row.data);
        }
        VANTOLO_TRY(apply_pulled_row(conn, *table, row.data, now));
      }
      VANTOLO_TRY(mark.finish());
    }
    VANTOLO_TRY(settle_removals(conn, me, now_ms, batch, reply, beaten));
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
  if (!link || !*link || (*link)->kind != LinkKind::MainComputer) return false;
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
    VANTOLO_TRY(settle_batch(shared, batch, reply));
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
  if (!r)
    if (auto link = load_sync_link(app.shared()); link && *link)
      r = naming_the_service(std::move(r), (*link)->kind);
  VANTOLO_TRY(record_outcome(app.shared(), r));
  return r;
}

}  // namespace vantolo::sync
