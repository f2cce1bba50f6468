// The sync round: push the outbox in batches, take back conflicts, pull and apply, follow a
// main computer that moved, and record the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/sync_records.hpp"
#include "sync/discovery.hpp"

namespace vantolo::sync {

struct SyncSummary {
  uint64_t pushed = 0;
  uint64_t pulled = 0;
  uint64_t conflicts = 0;
  uint64_t rejected = 0;
  bool busy = false;
  // The pushed rows the service refused, with its reasons (not part of the command's reply).
  std::vector<core::Rejected> refused = {};
  bool operator==(const SyncSummary&) const = default;
};

inline constexpr int64_t PUSH_BATCH_ENTRIES = 500;

struct RoundOptions {
  // How a moved main computer is looked for; discover_main_computers when empty.
  std::function<std::vector<DiscoveredShop>(const std::optional<std::string>&)> discover;
};

// One round at a time per App: a second caller is answered busy at once. Records the outcome
// in "last_sync_at" or "last_error" (and drops the token when the service no longer knows this
// device).
core::Result<SyncSummary> run_sync_round(app::App& app, const RoundOptions& options = {});
// The round itself; the caller holds the App's sync lock.
core::Result<SyncSummary> sync_round(app::App& app);

}  // namespace vantolo::sync
