// The sales this till saved that their person has not yet seen on a page: each is named to them
// at every visit to Sell, from any tab or address, until a page of theirs says they have seen its
// receipt. The record is written with the sale, so neither a kill, a Lock, another sign-in, a
// reload nor a restart between the save and the seeing can lose it; it is this till's alone.
// A page that shows a receipt says so at once: the sale is still named until it is seen, but as
// one whose receipt was shown, never as one whose answer was lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audit.hpp"
#include "app/sales/sale_view.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

// At most this many are answered at once, newest first: a person who has not looked for that
// long needs the newest; the rest are counted.
inline constexpr int64_t UNSEEN_SALES_SHOWN = 20;

struct UnseenSales {
  std::vector<SaleView> sales;     // those never shown first, each part newest first
  int64_t more = 0;                // unseen sales left out
  std::vector<std::string> shown;  // the ids of `sales` whose receipt a page has shown
};

// Inside the sale's own write, right after the sale row: the sale is unseen by `user_id`.
core::Status note_unseen_locked(WriteCtx& ctx, std::string_view sale_id, std::string_view user_id,
                                std::string_view business_date);

// Inside the close's write: the unseen sales of `business_date` and earlier whose receipts a page
// has shown are given up. One never shown stays named, whatever day closed: its person has never
// been told it was saved.
core::Status give_up_unseen_locked(WriteCtx& ctx, std::string_view shop_id,
                                   std::string_view business_date);

// What a restore runs on the copy it stages (attached as "backup"), so the restored record says
// what these records know: a sale they hold keeps what became of it here (seen, shown or still
// never shown), since that came after the backup; a sale they do not hold keeps the backup's
// word. Read while the restore holds every write, so nothing changes here after it.
core::Result<std::string> unseen_on_restore_sql(App& app, db::Db& backup);

// Command: the signed-in person's unseen sales of this till, each shown one of a day not yet
// closed.
core::Result<UnseenSales> unseen_sales(App& app);

// Command: the signed-in person has seen this sale's receipt; with `shown`, a page has only shown
// it (its sheet is up). Saying it again is harmless, and a seen sale is never shown again; a sale
// of another person or another till is refused and nothing changes.
core::Status sale_seen(App& app, const std::string& id, std::optional<bool> shown = std::nullopt);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::UnseenSales> {
  static constexpr std::string_view name = "UnseenSales";
  static auto fields() {
    using R = vantolo::app::UnseenSales;
    return std::tuple{field("sales", &R::sales), field("more", &R::more),
                      field("shown", &R::shown)};
  }
};
