// The one writer of payments rows, which sales, repayments and undoing share, and the check that
// a mobile-money reference is not used twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/audit.hpp"
#include "core/error.hpp"
#include "core/input_rules.hpp"
#include "db/db.hpp"

namespace vantolo::app {

struct PaymentRow {
  std::string_view shop_id;
  std::optional<std::string_view> sale_id = std::nullopt;
  std::optional<std::string_view> customer_id = std::nullopt;
  core::PaymentMethod method = core::PaymentMethod::Cash;
  int64_t amount = 0;
  std::optional<int64_t> tendered = std::nullopt;
  std::optional<std::string_view> reverses_id = std::nullopt;
  std::string_view user_id;
  std::string_view business_date;
  std::optional<std::string_view> provider = std::nullopt;
  std::optional<std::string_view> reference = std::nullopt;
};

// The one writer of payments rows; answers the new row's id. A closed business date is refused
// by the database as "that day is closed".
core::Result<std::string> insert_payment(WriteCtx& ctx, const PaymentRow& row);

// The same under an id the caller chose (ids taken in ascending order keep the rows of one
// transaction in the order they were written).
core::Result<std::string> insert_payment(WriteCtx& ctx, std::string id, const PaymentRow& row);

// Inside the caller's transaction: refuses a reference that a live incoming payment of the shop
// already carries and that nothing has reversed, naming the receipt or the repayment.
core::Status check_mobile_money_references(db::Conn& conn, std::string_view shop_id,
                                           const std::optional<core::MobileMoney>& details);

}  // namespace vantolo::app
