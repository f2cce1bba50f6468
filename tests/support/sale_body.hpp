// The argument of "complete_sale" as the sell screen sends it for a cash sale, shared by the
// suites and the benches that sell through the real command path.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace vantolo::testing {

// One line of a sale: `qty` of `item` at `price`, not by the pack. `J` is the JSON type the caller
// builds its calls with (in the order sent, or sorted as the program's own).
template <class J = nlohmann::ordered_json>
J sale_line(const std::string& item, int64_t price, int64_t qty = 1) {
  return {{"item_id", item}, {"qty", qty}, {"unit_price", price}, {"pack", false}};
}

// `lines` (an array of sale_line) paid in cash, retail, under sale id `id`.
template <class J = nlohmann::ordered_json> J cash_sale_of_lines(const std::string& id, J lines) {
  return {{"sale",
           {{"id", id},
            {"lines", std::move(lines)},
            {"wholesale", false},
            {"discount", 0},
            {"method", "cash"},
            {"tendered", nullptr},
            {"customer_id", nullptr},
            {"paid_now", nullptr},
            {"owner_pin", nullptr},
            {"mobile_money", nullptr},
            {"prescription", nullptr}}}};
}

// One `item` at `price`, paid in cash, under sale id `id`.
inline nlohmann::ordered_json cash_sale(const std::string& id, const std::string& item,
                                        int64_t price) {
  return cash_sale_of_lines(id, nlohmann::ordered_json::array({sale_line(item, price)}));
}

}  // namespace vantolo::testing
