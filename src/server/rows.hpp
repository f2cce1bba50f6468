// What the service does with synced rows: the check of each pushed row, a push stored whole in
// one transaction of the store, and a pull page that never passes over a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "core/sync_records.hpp"
#include "core/sync_tables.hpp"
#include "server/store.hpp"

namespace vantolo::server {

inline constexpr std::size_t MAX_PUSH_ROWS = 1000;
inline constexpr uint32_t MAX_PULL_ROWS = 2000;
// The most a pushed row's data may take as compact JSON. The largest real row, an item's photo of
// at most 60,000 characters with its other columns, fits four times over; a row above it is
// rejected "too large", so no stored row can make a pull page huge.
inline constexpr std::size_t MAX_ROW_BYTES = 256 * 1024;

struct ValidRow {
  const core::SyncTable* table = nullptr;
  std::string id;
};

// The checks in their order: "unknown table", "no id", "belongs to another shop", "signed by
// another device", "unknown column", "too large". Touches no store.
std::expected<ValidRow, core::Rejected> validate_row(const core::Row& row, const Device& device);

// What a row removing the main computer's device, pushed by another device, is rejected with.
inline constexpr const char* MAIN_COMPUTER_REMOVAL =
    "the main computer can't be removed from another device";

// Handles the rows in order inside one transaction of the store: every row ends in exactly one
// of accepted, kept, conflicts and rejected. A store failure stores none of the push. A row that
// removes `main_computer_device` (when not empty) is rejected unless that device pushes it.
StoreResult<core::PushResponse> push_rows(Store& store, const Device& device,
                                          const core::PushRequest& push,
                                          std::string_view main_computer_device = {});

// One page of the rows other devices of the shop stored after `since`; with `include_own`, of
// every row of the shop, the caller's own included, and the reply's `include_own` set.
StoreResult<core::PullResponse> pull_rows(Store& store, const Device& device,
                                          const core::PullRequest& pull);

}  // namespace vantolo::server
