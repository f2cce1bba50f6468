// The sales this till saved that their person has not yet seen on a page: each is named to them
// at every visit to Sell, from any tab or address, until a page of theirs says it has shown its
// receipt. The record is written with the sale, so neither a kill, a Lock, another sign-in, a
// reload nor a restart between the save and the showing can lose it; it is this till's alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/audit.hpp"
#include "app/sales/sale_view.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vantolo::app {

class App;

// At most this many are answered at once, newest first: a person who has not looked for that
// long needs the newest; the rest are counted.
inline constexpr int64_t UNSEEN_SALES_SHOWN = 20;

struct UnseenSales {
  std::vector<SaleView> sales;  // newest first
  int64_t more = 0;             // older unseen sales left out
};

// Inside the sale's own write, right after the sale row: the sale is unseen by `user_id`.
core::Status note_unseen_locked(WriteCtx& ctx, std::string_view sale_id, std::string_view user_id,
                                std::string_view business_date);

// Inside the close's write: the unseen sales of `business_date` and earlier are given up.
core::Status give_up_unseen_locked(WriteCtx& ctx, std::string_view shop_id,
                                   std::string_view business_date);

// Command: the signed-in person's unseen sales of this till, of days not yet closed.
core::Result<UnseenSales> unseen_sales(App& app);

// Command: a page of the signed-in person has shown this sale's receipt. Saying it again is
// harmless; a sale of another person or another till is refused and nothing changes.
core::Status sale_seen(App& app, const std::string& id);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::UnseenSales> {
  static constexpr std::string_view name = "UnseenSales";
  static auto fields() {
    using R = vantolo::app::UnseenSales;
    return std::tuple{field("sales", &R::sales), field("more", &R::more)};
  }
};
