// Pulling the other devices' rows and applying them under each table's merge rule; reading a
// queued row for a push; the hold in which synced rows are written (foreign-key checks off,
// "applying" at "1").
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/sync_records.hpp"
#include "core/sync_tables.hpp"
#include "db/db.hpp"

namespace vantolo::sync {

// Within one hold of the database lock: foreign-key checks off (outside any transaction, where
// the engine honours it), one "BEGIN IMMEDIATE" transaction running `fn`, then the checks on
// again whatever happened. `fn` may mark "applying" with ApplyingMark. A failed turn of the
// checks back on replaces an earlier answer.
core::Status in_unchecked_transaction(db::Conn& conn, const std::function<core::Status()>& fn);

// Sets "applying" to "1" for the rows written in the open transaction; finish() sets it back
// to "0" before the commit. A transaction that rolls back takes the mark with it; the guard
// also puts "0" back should the mark outlive a rollback.
class ApplyingMark {
 public:
  static core::Result<ApplyingMark> set(db::Conn& conn);
  ApplyingMark(ApplyingMark&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  ApplyingMark& operator=(ApplyingMark&&) = delete;
  ~ApplyingMark();
  core::Status finish();

 private:
  explicit ApplyingMark(db::Conn* conn) : conn_(conn) {}
  db::Conn* conn_;
};

// One row under its table's merge rule, written inside the caller's transaction (foreign-key
// checks off, "applying" at "1"). `now` is the caller's time of the page or batch.
core::Result<core::MergeDecision> apply_pulled_row(db::Conn& conn, const core::SyncTable& table,
                                                   const core::DataObject& data,
                                                   std::string_view now);

// The row `id` of `table` as it travels, or none when it no longer exists.
core::Result<std::optional<core::DataObject>>
read_push_row(db::Conn& conn, const core::SyncTable& table, std::string_view id);

inline constexpr uint32_t PULL_PAGE_ROWS = 1000;
inline constexpr std::string_view DEVICE_REMOVED = "the owner removed this device from the shop";
inline constexpr std::string_view NOT_CONNECTED = "not connected to the cloud";

// Pulls page after page above the cursor, each applied with its new cursor in one transaction;
// then the removal of this device, or the count flags of items sold below zero on two tills.
// Answers how many rows were written.
core::Result<uint64_t> pull_and_apply(app::App& app);

// After pulled stock movements of `items` were applied: a count flag "sold_on_two_tills" for each
// item now below zero on the shelf or in a batch, unless one already waits for a count.
core::Status flag_items_sold_on_two_tills(app::AppShared& shared,
                                          const std::set<std::string>& items);

// The cursor as stored: a signed 64-bit decimal with an optional sign, else 0.
int64_t read_cursor(const std::optional<std::string>& stored);

}  // namespace vantolo::sync
