// The catch-up of a till restored from a backup: one pass over every row its shop's service
// stored after the restored cursor, this till's own included, before it hands out another
// receipt number.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/app.hpp"
#include "core/error.hpp"

namespace vantolo::sync {

inline constexpr std::string_view OLD_SERVICE_NO_CATCH_UP =
    "the shop's sync service is too old to send this till back what it sent before it was "
    "restored from a backup: update Vantolo on the main computer (or the cloud service), then "
    "sync again";

// Does nothing unless a catch-up is owed (app::CATCH_UP_SINCE). Otherwise pulls, page by page,
// every row above the stored starting point with the service's own-rows flag, and applies each
// page under the merge rules like pulled rows (nothing is queued), moving the starting point
// with the page in its transaction. The transaction of the last page also raises the receipt
// counter above this device's sales, moves "cursor" up to where the catch-up ended, and removes
// the mark. A service that does not say it honoured the flag fails it with
// OLD_SERVICE_NO_CATCH_UP before anything is written. Answers how many rows were written.
core::Result<uint64_t> catch_up_restored(app::App& app);

}  // namespace vantolo::sync
