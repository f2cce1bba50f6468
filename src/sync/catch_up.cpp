// The restored till's catch-up: pages of every row above the restored cursor, each applied with
// its progress in one transaction, the last one also settling the receipt counter.
#include "sync/catch_up.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "app/sales/selling.hpp"
#include "app/sync_state.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "sync/apply.hpp"
#include "sync/outbox.hpp"

namespace vantolo::sync {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {

Result<std::optional<int64_t>> owed_since(app::AppShared& shared) {
  auto g = shared.lock();
  auto mark = VANTOLO_TRY(app::get_sync_state(g.conn(), app::CATCH_UP_SINCE));
  if (!mark) return std::optional<int64_t>();
  return std::optional<int64_t>(read_cursor(mark));
}

// The last page's own steps, in its transaction: after them no receipt number the shop holds
// under this till's letters can be handed out again.
Status finish_catch_up(db::Conn& conn, int64_t next) {
  VANTOLO_TRY(app::raise_receipt_counter(conn));
  const int64_t cursor = read_cursor(VANTOLO_TRY(app::get_sync_state(conn, key::CURSOR)));
  if (next > cursor) VANTOLO_TRY(app::set_sync_state(conn, key::CURSOR, std::to_string(next)));
  return delete_sync_state(conn, app::CATCH_UP_SINCE);
}

}  // namespace

Result<uint64_t> catch_up_restored(app::App& app) {
  app::AppShared& shared = app.shared();
  auto since = VANTOLO_TRY(owed_since(shared));
  if (!since) return uint64_t{0};
  auto link = VANTOLO_TRY(load_sync_link(shared));
  if (!link) return fail(AppError::invalid(std::string(NOT_CONNECTED)));

  uint64_t written = 0;
  std::set<std::string> items;
  for (;;) {
    auto page = VANTOLO_TRY(app.transport()->pull(link->server_url, link->token,
                                                  core::PullRequest{*since, PULL_PAGE_ROWS, true}));
    // A service that does not know the flag answers an ordinary page, without this till's own
    // rows: taking it as the catch-up would lose them for good.
    if (page.include_own != true)
      return fail(AppError::invalid(std::string(OLD_SERVICE_NO_CATCH_UP)));

    auto g = shared.lock();
    db::Conn& conn = g.conn();
    uint64_t page_written = 0;
    std::set<std::string> page_items;
    auto applied = in_unchecked_transaction(conn, [&]() -> Status {
      const std::string now = core::now_iso(shared.clock().now_ms());
      auto mark = VANTOLO_TRY(ApplyingMark::set(conn));
      for (const auto& row : page.rows) {
        const core::SyncTable* table = core::sync_table(row.table);
        if (!table) continue;
        auto decision = VANTOLO_TRY(apply_pulled_row(conn, *table, row.data, now));
        if (decision == core::MergeDecision::KeepStored) continue;
        ++page_written;
        if (table->name == "stock_movements")
          if (auto item = core::json_text_field(row.data, "item_id")) page_items.emplace(*item);
      }
      VANTOLO_TRY(mark.finish());
      if (page.more)
        return app::set_sync_state(conn, app::CATCH_UP_SINCE, std::to_string(page.next));
      return finish_catch_up(conn, page.next);
    });
    if (!applied) return fail(applied.error());
    written += page_written;
    items.merge(page_items);
    if (!page.more) break;
    since = page.next;
  }
  core::log_for("vantolo_lib::app::sync")
      .info("took back {} rows from the shop after a restore from a backup", written);
  VANTOLO_TRY(flag_items_sold_on_two_tills(shared, items));
  return written;
}

}  // namespace vantolo::sync
