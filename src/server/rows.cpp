// Pushed rows checked, merged under their table's rule and stored in one transaction; pull pages
// cut from one snapshot of the store.
#include "server/rows.hpp"

#include <algorithm>
#include <utility>

#include "core/error.hpp"

namespace vantolo::server {

std::expected<ValidRow, core::Rejected> validate_row(const core::Row& row, const Device& device) {
  std::string id(core::json_text_field(row.data, "id").value_or(""));
  auto reject = [&](const char* reason) {
    return std::unexpected(core::Rejected{row.table, id, reason});
  };
  const core::SyncTable* table = core::sync_table(row.table);
  if (!table) return reject("unknown table");
  if (id.empty()) return reject("no id");
  auto shop = core::json_text_field(row.data, table->name == "shops" ? "id" : "shop_id");
  if (!shop || *shop != device.shop_id) return reject("belongs to another shop");
  auto by = core::json_text_field(row.data, "updated_by");
  if (!by || *by != device.id) return reject("signed by another device");
  for (const auto& [key, value] : row.data)
    if (!table->has_column(key)) return reject("unknown column");
  if (core::write_data_object(row.data).size() > MAX_ROW_BYTES) return reject("too large");
  return ValidRow{table, std::move(id)};
}

namespace {

bool removes_device(const core::SyncTable& table, const core::DataObject& data) {
  if (table.name != "devices") return false;
  auto it = data.find("deleted_at");
  return it != data.end() && !it->second.is_null();
}

StoreStatus handle_row(PushTx& tx, const Device& device, const core::Row& row,
                       std::string_view main_computer_device, core::PushResponse& out) {
  auto valid = validate_row(row, device);
  if (!valid) {
    out.rejected.push_back(std::move(valid.error()));
    return {};
  }
  const core::SyncTable& table = *valid->table;
  // The main computer runs the service every till syncs through: removed from elsewhere it would
  // lock its own till out of its own records.
  if (!main_computer_device.empty() && valid->id == main_computer_device &&
      device.id != main_computer_device && removes_device(table, row.data)) {
    out.rejected.push_back(core::Rejected{row.table, valid->id, MAIN_COMPUTER_REMOVAL});
    return {};
  }
  auto stored = VANTOLO_TRY(tx.stored_row(table.name, valid->id));
  std::optional<core::RowVersion> stored_version;
  if (stored) stored_version = core::row_merge_fields(*stored);
  const core::RowVersion incoming = core::row_merge_fields(row.data);
  const core::MergeDecision decision =
      core::merge_decision(table.merge_kind, stored_version, incoming);

  // A removal revokes the device whatever the merge decides: a resent row counted "kept", or one
  // that lost to a skewed clock, must still end the removed device's syncing.
  if (removes_device(table, row.data)) VANTOLO_TRY(tx.revoke_device(valid->id));

  if (decision == core::MergeDecision::Insert && table.merge_kind == core::MergeKind::DayClose) {
    std::string date(core::json_text_field(row.data, "business_date").value_or(""));
    auto other = VANTOLO_TRY(tx.other_live_day_close(date, valid->id));
    if (other) {
      out.conflicts.push_back(core::Row{std::string(table.name), std::move(*other)});
      return {};
    }
  }
  if (decision == core::MergeDecision::KeepStored) {
    // The stored version beats the incoming one outright, not by a tie: a till whose clock ran
    // behind, or whose void of a sale came second, must be sent the winner, or it keeps its own
    // version for ever.
    if (core::stored_wins_by_order(table.merge_kind, *stored_version, incoming))
      out.conflicts.push_back(core::Row{std::string(table.name), std::move(*stored)});
    else
      ++out.kept;
    return {};
  }
  VANTOLO_TRY(tx.upsert_row(table.name, valid->id, row.data));
  ++out.accepted;
  return {};
}

}  // namespace

StoreResult<core::PushResponse> push_rows(Store& store, const Device& device,
                                          const core::PushRequest& push,
                                          std::string_view main_computer_device) {
  core::PushResponse out;
  VANTOLO_TRY(store.push(device.shop_id, device.id, [&](PushTx& tx) -> StoreStatus {
    std::vector<RowKey> keys;
    keys.reserve(push.rows.size());
    for (const core::Row& row : push.rows)
      keys.push_back(
          RowKey{row.table, std::string(core::json_text_field(row.data, "id").value_or(""))});
    VANTOLO_TRY(tx.preload(keys));
    for (const core::Row& row : push.rows)
      VANTOLO_TRY(handle_row(tx, device, row, main_computer_device, out));
    return {};
  }));
  return out;
}

StoreResult<core::PullResponse> pull_rows(Store& store, const Device& device,
                                          const core::PullRequest& pull) {
  const int64_t n = std::clamp<int64_t>(pull.limit, 1, MAX_PULL_ROWS);
  // A till restored from a backup asks once for its own rows too, to take back what it sent
  // after the backup; the reply says so, so that it can tell this service from one that does
  // not know the flag.
  const bool own = pull.include_own.value_or(false);
  auto page =
      VANTOLO_TRY(store.pull_page(device.shop_id, pull.since, own ? NO_DEVICE : device.id, n + 1));
  core::PullResponse out;
  // A page the store cut at its byte bound ends early; the rest comes with the next pull.
  out.more = static_cast<int64_t>(page.seqs.size()) > n || (page.cut && !page.seqs.empty());
  const size_t kept = std::min<size_t>(page.seqs.size(), static_cast<size_t>(n));
  out.rows.reserve(kept);
  for (size_t i = 0; i < kept; ++i)
    out.rows.push_back(
        core::PulledRow{page.seqs[i], std::move(page.tables[i]), std::move(page.data[i])});
  out.next = out.more ? out.rows.back().seq : std::max(page.max_seq, pull.since);
  if (own) out.include_own = true;
  return out;
}

}  // namespace vantolo::server
