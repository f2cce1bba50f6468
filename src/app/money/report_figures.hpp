// The report's sums over a stretch of business dates: read from the ledgers by one scan, or
// from the figures the close stored for whole days and months, and added together in date
// order, so a long range reads a few stored rows and scans only what no close has covered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"

namespace vantolo::app {

// Every sum of the report goes through this: the first that leaves 64 bits is remembered and
// the report answers "that amount is too large" rather than a wrapped figure.
class ReportTally {
 public:
  void add(int64_t& to, int64_t v) { overflow_ |= __builtin_add_overflow(to, v, &to); }
  void sub(int64_t& to, int64_t v) { overflow_ |= __builtin_sub_overflow(to, v, &to); }
  int64_t diff(int64_t a, int64_t b) {
    int64_t out = 0;
    overflow_ |= __builtin_sub_overflow(a, b, &out);
    return out;
  }
  // The cost of a line in hundredths: cost units per base unit times base units, rounded half
  // away from zero on its own, before anything is summed.
  int64_t line_cost(int64_t unit_cost, int64_t base_units);
  bool overflowed() const { return overflow_; }
  core::Status status() const;

 private:
  bool overflow_ = false;
};

// Rows kept in the order they were first made, found again by their key. A key is looked up as
// a view, so a row met again (most of a long range's rows) costs no copy of its key.
template <typename Row> class FirstSeenRows {
 public:
  template <typename Make> Row& at(std::string_view key, Make&& make) {
    if (auto it = index_.find(key); it != index_.end()) return rows_[it->second];
    index_.emplace(std::string(key), rows_.size());
    rows_.push_back(make());
    return rows_.back();
  }
  const Row* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &rows_[it->second];
  }
  const std::vector<Row>& rows() const { return rows_; }
  std::vector<Row> take() { return std::move(rows_); }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
  std::vector<Row> rows_;
};

struct ItemFigure {
  std::string item_id;
  std::string name;
  int64_t qty = 0;
  int64_t sales = 0;
  int64_t profit = 0;
};

struct CashierFigure {
  std::string user_id;
  int64_t count = 0;
  int64_t sales = 0;
};

struct DateFigure {
  int64_t sales = 0;
  int64_t profit = 0;
  int64_t count = 0;
};

// What the report sums over a stretch of dates. Lists keep the order in which their keys were
// first met, dates ascending, so adding the figures of consecutive stretches in date order
// gives exactly the figures of one scan over them all.
struct PeriodFigures {
  ReportTally tally;
  // Stored figures leave out nothing: a sale whose seller, or a returned line whose sale line,
  // has not arrived yet is left out of the scan (as the report's joins leave it out) and the
  // figures are then not stored, since that row's arrival would not drop them.
  bool complete = true;
  int64_t sales = 0, profit = 0, discounts = 0, count = 0, voids = 0, cash = 0, mobile_money = 0,
          credit = 0, supplier_paid = 0, returns = 0;
  std::map<std::string, DateFigure> by_date;  // dates with a completed sale or a return
  FirstSeenRows<ItemFigure> sold;             // the sale lines' sums by item
  FirstSeenRows<ItemFigure> returned;         // what returned lines take off, by item
  FirstSeenRows<CashierFigure> cashiers;      // by the seller's id
  std::map<std::string, int64_t> expenses;    // by category
};

// Adds one scan of the ledgers over the dates from `from` to `to` (texts, both included).
core::Status scan_period_figures(db::Conn& conn, std::string_view shop_id, std::string_view from,
                                 std::string_view to, PeriodFigures& into);

// The figures of `from` to `to`: from the stored days and months where `use_stored`, scanning
// only the dates no stored figures cover; from one scan otherwise.
core::Result<PeriodFigures> range_figures(db::Conn& conn, std::string_view shop_id,
                                          std::string_view from, std::string_view to,
                                          bool use_stored);

// Inside the close's transaction of `date`: stores that day's figures, those of a few earlier
// closed days that have none (late rows from another till drop them), and those of every
// finished month that has none, a few at a time. Figures that are incomplete or overflowed are
// not stored; the report then scans those dates.
core::Status keep_period_figures_locked(db::Conn& conn, std::string_view shop_id,
                                        std::string_view date);

}  // namespace vantolo::app
