// Undoing a sale: voiding a sale of the current business date as a whole, and taking goods back
// from a completed sale of any day, line by line, with the refund's share of the discount.
// Both are owner decisions: a cashier needs an owner's PIN.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/sales/sale_view.hpp"
#include "core/error.hpp"
#include "core/input_rules.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

namespace vantolo::app {

class App;
class AppShared;

inline constexpr size_t MAX_UNDO_REASON = 200;

struct ReturnLineInput {
  std::string sale_item_id;
  int64_t qty = 0;  // in the line's own units: packs when the line was sold in packs
  bool restock = false;
};

struct ReturnInput {
  std::string sale_id;
  std::vector<ReturnLineInput> lines;
  core::PaymentMethod method = core::PaymentMethod::Cash;
  std::string reason;
  std::optional<std::string> owner_pin;
};

// What has come back from one sale so far.
struct RefundedSoFar {
  int64_t refunded = 0;        // money given back by its live returns
  int64_t returned_value = 0;  // qty x unit price of every live line that came back
  bool operator==(const RefundedSoFar&) const = default;
};

// Read under the caller's lock (or inside the caller's write transaction).
core::Result<RefundedSoFar> refunded_so_far(db::Conn& conn, std::string_view sale_id);

// The money a return of goods worth `value` gives back when goods worth `returned_before` came
// back from the same sale earlier. The discount's share is taken on the running total of what
// came back, each share rounded half up, so over several returns the shares add up to the
// discount of the returned whole and the refunds to what was paid.
core::Result<int64_t> return_refund(int64_t subtotal, int64_t discount, int64_t returned_before,
                                    int64_t value);

struct VoidRequest {
  std::string_view sale_id;
  const Session& session;
  std::optional<std::string> approver;  // the approving owner's user id
  std::string_view reason;              // trimmed
  std::string_view business_date;       // the current business date, the sale's own
  std::string_view receipt_no;
  int64_t total = 0;
};

// Marks the sale voided, puts back what is still out of each line and reverses every payment,
// with the audit entry, in one write transaction. Inside it the sale must still be completed,
// still of the current business date and have nothing of value returned: another till, a phone
// or a sync round may have changed that since the caller's checks.
core::Status write_void(AppShared& shared, const VoidRequest& req);

struct ReturnRequest {
  std::string_view sale_id;
  std::string_view receipt_no;
  std::optional<std::string> customer_id;  // the sale's
  int64_t subtotal = 0;
  int64_t discount = 0;
  std::span<const ReturnLineInput> lines;
  core::PaymentMethod method = core::PaymentMethod::Cash;
  const Session& session;
  std::string_view business_date;
  std::string_view reason;  // trimmed
  std::optional<std::string> approver;
};

// Records what came back, restocks what is fit to sell and gives the refund back, with the audit
// entry, in one write transaction that reads the lines and what came back of them itself, so two
// returns can never together take more than was sold, and a sale voided meanwhile takes none.
core::Status write_return(AppShared& shared, const ReturnRequest& req);

// Commands: anyone signed in; a cashier names an owner's PIN (NeedsOwnerPin without one). Each
// answers the sale as it now stands.
core::Result<SaleView> void_sale(App& app, const std::string& id, const std::string& reason,
                                 const std::optional<std::string>& owner_pin);
core::Result<SaleView> return_items(App& app, const ReturnInput& input);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::ReturnLineInput> {
  static constexpr std::string_view name = "ReturnLineInput";
  static auto fields() {
    using R = vantolo::app::ReturnLineInput;
    return std::tuple{field("sale_item_id", &R::sale_item_id), field("qty", &R::qty),
                      field("restock", &R::restock)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ReturnInput> {
  static constexpr std::string_view name = "ReturnInput";
  static auto fields() {
    using R = vantolo::app::ReturnInput;
    return std::tuple{field("sale_id", &R::sale_id), field("lines", &R::lines),
                      field("method", &R::method), field("reason", &R::reason),
                      field("owner_pin", &R::owner_pin)};
  }
};
