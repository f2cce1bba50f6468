// Settling a sale id that a page is unsure of: its send was held, cut, or answered by nothing
// that ran it (a page reloaded, a restart, a refusal at the door). The till answers the sale
// when it holds it; otherwise it closes the id in the same transaction, so that whatever send is
// still on its way can never save it, and only then answers that it will never be saved.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "app/sales/sale_view.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;

struct SettledSaved {
  SaleView sale;  // as get_sale answers it
};
struct SettledGivenUp {};
using SaleSettled = std::variant<SettledSaved, SettledGivenUp>;

// Whether the id was given up on this till (the caller holds the lock or the write).
core::Result<bool> sale_given_up(db::Conn& conn, std::string_view sale_id);

// The refusal of a sale sent with a given-up id.
core::AppError given_up_error();

// Command: any signed-in person, for an id of their own on this till. A sale of another person
// or another till, or an id given up by another person, is refused and nothing is written.
core::Result<SaleSettled> settle_sale(App& app, const std::string& id);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::SettledSaved> {
  static constexpr std::string_view name = "SettledSaved";
  static auto fields() { return std::tuple{field("sale", &vantolo::app::SettledSaved::sale)}; }
};
template <> struct vantolo::core::JsonRecord<vantolo::app::SettledGivenUp> {
  static constexpr std::string_view name = "SettledGivenUp";
  static auto fields() { return std::tuple<>{}; }
};
// {"state": "saved", "sale": ...} or {"state": "given_up"}.
template <> struct vantolo::core::JsonTagged<vantolo::app::SaleSettled> {
  static constexpr std::string_view name = "SaleSettled";
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 2> variants{"saved", "given_up"};
};
