// The business date: the trading day every money row is filed under. Today's UTC date, moved
// past each day of an unbroken run of closed days that starts today; worked out afresh on every
// use and stored nowhere.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

// The calendar day after a "YYYY-MM-DD" date, written the same way; a text that does not read
// as a date comes back unchanged.
std::string next_day(std::string_view date);

// The business date of the shop when today is `today`, read under the caller's lock.
core::Result<std::string> business_date_locked(db::Conn& conn, std::string_view shop_id,
                                               std::string_view today);

// The same with today from the App's clock, taking the database lock for its one query: call it
// before taking the lock for the reads and the write transaction that use it.
core::Result<std::string> current_business_date(App& app, std::string_view shop_id);

}  // namespace vantolo::app
