// The payments writer: every payment row, whatever made it, is written here.
#include "app/money/payments.hpp"

#include <fmt/format.h>

#include "app/synced_write.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::fail;
using core::invalid_input;
using core::Result;
using core::Status;

// The row's method is turned into its stored text here, and the device is taken from the write
// context. The id is handed back unchanged.
Result<std::string> insert_payment(WriteCtx& ctx, std::string id, const PaymentRow& r) {
  VANTOLO_TRY(
      insert_synced<"payments", "id, shop_id, sale_id, customer_id, method, amount, tendered, "
                                "reverses_id, user_id, device_id, business_date, provider, "
                                "reference">(ctx, id, r.shop_id, r.sale_id, r.customer_id,
                                             core::payment_method_text(r.method), r.amount,
                                             r.tendered, r.reverses_id, r.user_id, ctx.device_id,
                                             r.business_date, r.provider, r.reference));
  return id;
}

// Makes the id from the write's timestamp and leaves the insert to the overload above.
Result<std::string> insert_payment(WriteCtx& ctx, const PaymentRow& row) {
  return insert_payment(ctx, platform::new_uuid_v7(ctx.at_ms), row);
}

Status check_mobile_money_references(db::Conn& conn, std::string_view shop_id,
                                     const std::optional<core::MobileMoney>& details) {
  // Payments without a reference have nothing to compare and pass.
  if (!details || !details->reference) return {};
  const std::string& reference = *details->reference;
  // The result has two levels: the outer is empty when no payment matches, the inner when one does
  // but has no receipt number, as the LEFT JOIN gives for a payment without a sale. Only positive
  // amounts count, and a reversed payment frees its reference for use again.
  auto used = VANTOLO_TRY(db::query_one<std::optional<std::string>>(
      conn,
      "SELECT s.receipt_no FROM payments p LEFT JOIN sales s ON s.id = p.sale_id\n"
      "WHERE p.shop_id = ?1 AND p.reference = ?2 AND p.amount > 0 AND p.deleted_at IS NULL\n"
      "AND NOT EXISTS (SELECT 1 FROM payments r WHERE r.reverses_id = p.id)\n"
      "LIMIT 1",
      shop_id, reference));
  if (!used) return {};
  // A match without a receipt is reported as a repayment.
  if (!*used)
    return fail(invalid_input(
        fmt::format("the mobile money reference {} was already used on a repayment", reference)));
  return fail(invalid_input(fmt::format(
      "the mobile money reference {} was already used on receipt {}", reference, **used)));
}

}  // namespace vantolo::app
