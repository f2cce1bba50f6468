// Completing a sale: the cart as the screens send it, its checks and pricing, the stock each
// line takes, the owner's approvals, and the one write transaction with the device's next
// receipt number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audit.hpp"
#include "app/money/payments.hpp"
#include "app/people/session.hpp"
#include "app/sales/customers.hpp"
#include "app/sales/sale_view.hpp"
#include "core/error.hpp"
#include "core/input_rules.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;
class AppShared;

// ---- The cart as sent ----

struct CartLine {
  std::string item_id;
  int64_t qty = 0;         // line units: base units, or whole packs when `pack`
  int64_t unit_price = 0;  // the price of one line unit as the screen showed it
  bool pack = false;
};

struct NewSale {
  std::string id;  // made by the page for the cart; stored exactly as sent
  std::vector<CartLine> lines;
  int64_t discount = 0;
  core::PaymentMethod method = core::PaymentMethod::Cash;
  std::optional<int64_t> tendered = std::nullopt;
  std::optional<std::string> customer_id = std::nullopt;
  std::optional<int64_t> paid_now = std::nullopt;
  std::optional<std::string> owner_pin = std::nullopt;
  std::optional<core::MobileMoney> mobile_money = std::nullopt;
  std::optional<core::Prescription> prescription = std::nullopt;
  bool wholesale = false;
};

// A UUID in one of its standard text forms: 32 hex digits, 8-4-4-4-12, that form in braces, or
// behind "urn:uuid:" (the prefix in any case).
bool is_sale_id(std::string_view text);

// ---- The plan that write_sale stores ----

struct SalePlanLine {
  std::string item_id;
  std::string batch_id;
  std::string name;
  int64_t qty = 0;          // line units
  int64_t per = 1;          // base units in one line unit
  int64_t unit_price = 0;   // money for one line unit
  int64_t unit_cost = 0;    // cost units for one base unit
  int64_t stock_after = 0;  // shop mode: the item's recorded stock after this line
  size_t cart_line = 0;     // the cart line it comes from (one cart line, several batches)
  // The words of a pharmacy line's short-stock refusal, should its batch run short meanwhile.
  std::string base_unit;
  std::optional<std::string> pack_unit;
};

struct CreditPlan {
  Customer customer;
  int64_t paid_now = 0;
  int64_t on_credit = 0;
  int64_t owed_before = 0;
  bool needs_approval = false;
};

struct SalePlan {
  Session session;
  std::optional<core::MobileMoney> mobile_money;  // checked; mobile-money sales only
  std::string sale_id;
  core::PaymentMethod method = core::PaymentMethod::Cash;
  bool wholesale = false;
  std::optional<CreditPlan> credit;  // credit sales only
  std::string business_date;
  int64_t subtotal = 0;
  int64_t discount = 0;
  int64_t total = 0;
  std::optional<std::string> discount_approved_by;
  bool wholesale_needs_approval = false;
  std::optional<std::string> approved_by;
  std::optional<core::Prescription> prescription;
  std::vector<SalePlanLine> lines;
  std::optional<int64_t> tendered;  // cash sales only
  // Pharmacy mode: each line's batch take is checked again inside the transaction, against
  // the balances as they stand then, with `today` deciding what has expired.
  bool pharmacy = false;
  std::string today;
};

struct SaleWrite {
  // The id was already stored (another call with the same id got in first): nothing written.
  bool already_stored = false;
  std::string receipt_no;
  // One per line that left the item's recorded stock below zero.
  std::vector<std::string> warnings;
};

// Inside the caller's transaction: the device's next receipt number is put above the highest
// that a stored sale holds under its receipt letters (a counter already above is kept).
core::Status raise_receipt_counter(db::Conn& conn);

// Stores the plan in one write transaction: all of it, with the next receipt number, or nothing.
core::Result<SaleWrite> write_sale(AppShared& shared, const SalePlan& plan);

// Command: any signed-in person; the owner's PIN is asked for inside when a cashier needs it.
core::Result<SaleView> complete_sale(App& app, const NewSale& sale);

// What a pharmacy line's short-stock refusal names.
struct LineStock {
  std::string name;
  std::string base_unit;
  std::optional<std::string> pack_unit;
  int64_t per = 1;
};
// The refusal of a line that the in-date whole units cannot cover: `available` whole units in
// date and `expired` units past their date, both in base units.
core::AppError short_stock_error(const LineStock& line, int64_t available, int64_t expired);

}  // namespace vantolo::app

// ---- JSON forms of the input records, members in declaration order ----

template <> struct vantolo::core::JsonRecord<vantolo::app::CartLine> {
  static constexpr std::string_view name = "CartLine";
  static auto fields() {
    using R = vantolo::app::CartLine;
    return std::tuple{field("item_id", &R::item_id), field("qty", &R::qty),
                      field("unit_price", &R::unit_price), field_or("pack", &R::pack, false)};
  }
};

// discount and wholesale may be left out but not sent as null.
template <> struct vantolo::core::JsonRecord<vantolo::app::NewSale> {
  static constexpr std::string_view name = "NewSale";
  static auto fields() {
    using R = vantolo::app::NewSale;
    return std::tuple{field("id", &R::id),
                      field("lines", &R::lines),
                      field_or("discount", &R::discount, int64_t{0}),
                      field("method", &R::method),
                      field("tendered", &R::tendered),
                      field("customer_id", &R::customer_id),
                      field("paid_now", &R::paid_now),
                      field("owner_pin", &R::owner_pin),
                      field("mobile_money", &R::mobile_money),
                      field("prescription", &R::prescription),
                      field_or("wholesale", &R::wholesale, false)};
  }
};
