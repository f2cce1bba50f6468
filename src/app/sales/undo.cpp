// Voids and returns: the checks before the write, the owner's approval, and the two write
// transactions with their stock movements, reversing or refund payments and audit entries.
#include "app/sales/undo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/audit.hpp"
#include "app/business_date.hpp"
#include "app/money/payments.hpp"
#include "app/people/pins.hpp"
#include "app/people/session.hpp"
#include "app/sales/sale_view.hpp"
#include "app/stock/stock.hpp"
#include "app/synced_write.hpp"
#include "core/codes.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

// Undoes sales in two steps: a command checks what it can under a short hold of the lock, gets the
// owner's approval with the lock released, then passes a request to a write function that tests
// the sale again inside one transaction. A void flips the sale's status and books counter-entries
// for the stock still out and for the payments. A return adds its own rows beside the sale, which
// stays completed, and pays back the goods' value less their share of the discount. Both paths
// rely on refunded_so_far, voids to refuse and returns to price the refund.
template <> struct vantolo::db::RowColumns<vantolo::app::RefundedSoFar> {
  using T = vantolo::app::RefundedSoFar;
  static constexpr auto columns() {
    // The fields stand in the order of the two subqueries in refunded_so_far, which give their
    // results no names.
    return std::tuple{column("refunded", &T::refunded),
                      column("returned_value", &T::returned_value)};
  }
};

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

namespace {

// These refusals are shared by the commands' early checks and the checks inside the write, so a
// person reads the same words whichever one stops them.
constexpr std::string_view kAlreadyVoided = "this sale has already been voided";
constexpr std::string_view kOnlyToday =
    "only today's sales can be voided, before the day is closed";
constexpr std::string_view kItemsCameBack =
    "items have come back from this sale, so it can't be voided: return the rest instead";
constexpr std::string_view kVoidedTakesNoReturn =
    "this sale was voided: nothing can come back from it";

// Two tills may void one sale before either hears of the other. The rows that undo it take ids
// derived from what they undo (the sale line, the payment), so both tills write the same ids,
// and the merge, which keeps a stored ledger row, puts the money and the stock back only once.
constexpr std::string_view kVoidPurpose = "void";

// Trimming comes first, so a reason of blanks counts as empty and outer spaces don't use up the
// limit. The caller supplies the question for an empty reason, since a void and a return ask
// differently.
Result<std::string> check_reason(std::string_view reason, std::string_view when_empty) {
  std::string trimmed = core::trim(reason);
  if (trimmed.empty()) return fail(core::invalid_input(when_empty));
  // Exactly 200 characters pass and 201 fail. The message spells the number out, so it has to
  // change together with MAX_UNDO_REASON.
  if (core::char_count(trimmed) > MAX_UNDO_REASON)
    return fail(core::invalid_input("the reason is too long (200 characters at most)"));
  return trimmed;
}

// The approving owner's id for a cashier, none for an owner.
Result<std::optional<std::string>> owner_approval(App& app, const Session& session,
                                                  const std::optional<std::string>& pin) {
  // An owner needs no approval, and a PIN sent along is not looked at. The empty result is what
  // later leaves the approver column unset.
  if (session.role == Role::Owner) return std::optional<std::string>();
  if (!pin) return fail(AppError::needs_owner_pin());
  auto owner =
      VANTOLO_TRY(check_owner_approval(app.shared(), session.shop_id, *pin, session.user_id,
                                       app.clock().now_unix(), app.pin_tally()));
  return std::optional<std::string>(owner.id);
}

}  // namespace

// The two sums are separate subqueries because a single join would repeat a return's amount for
// each of its lines: a refund of 90 over three lines would count as 270. SUM over no rows is NULL,
// hence the COALESCE to 0 for a sale without returns.
Result<RefundedSoFar> refunded_so_far(db::Conn& conn, std::string_view sale_id) {
  auto row = VANTOLO_TRY(db::query_one<RefundedSoFar>(
      conn,
      "SELECT COALESCE((SELECT SUM(amount) FROM sale_returns WHERE sale_id = ?1 AND deleted_at IS "
      "NULL), 0),\n"
      "COALESCE((SELECT SUM(r.line_total) FROM sale_return_items r JOIN sale_returns h ON h.id = "
      "r.return_id WHERE h.sale_id = ?1 AND r.deleted_at IS NULL), 0)",
      sale_id));
  return row.value_or(RefundedSoFar{});
}

// Three returns of 100 each from a subtotal of 300 with a discount of 50: the running shares are
// 17, 33 and 50, so the refunds are 83, 84 and 83, together the 250 that was paid. Rounding each
// return alone would take 17 three times and refund 249.
Result<int64_t> return_refund(int64_t subtotal, int64_t discount, int64_t returned_before,
                              int64_t value) {
  // Guards the division in share: a sale with no subtotal has nothing to pay back.
  if (subtotal <= 0) return int64_t{0};
  // The product of two 64-bit amounts can pass 64 bits, so the sums are done in 128 and narrowed
  // after the range check.
  const __int128 s = subtotal;
  const __int128 d = discount;
  // Adding s before dividing by 2s rounds v * d / s half up in whole numbers: for v 100, d 50 and
  // s 300 it is 10300 / 600, which gives 17.
  auto share = [&](__int128 v) { return (2 * v * d + s) / (2 * s); };
  const __int128 before = returned_before;
  const __int128 refund = value - (share(before + value) - share(before));
  if (refund < INT64_MIN || refund > INT64_MAX) return fail(core::amount_too_large());
  return static_cast<int64_t>(refund);
}

Status write_void(AppShared& shared, const VoidRequest& req) {
  const Session& session = req.session;
  return shared.write([&](WriteCtx& ctx) -> Status {
    // The status condition lets one void claim the sale. The checks that follow come after this
    // update, so they rely on an error returned from the lambda undoing it.
    if (auto u = update_synced<"sales",
                               "status = 'voided', voided_at = ?2, voided_by = ?3, "
                               "void_approved_by = ?4, void_reason = ?5",
                               "id = ?1 AND status = 'completed'">(
            ctx, req.sale_id, ctx.at, session.user_id, req.approver, req.reason);
        !u)
      return u;
    // changes() speaks of the latest statement, so nothing may run between the update and this
    // test.
    if (ctx.conn.changes() != 1) return fail(core::invalid_input(kAlreadyVoided));

    // The caller's date and returns checks ran under earlier holds of the lock; a close, a new
    // day or a return may have landed since, so both are made again where they count.
    auto sale = VANTOLO_TRY(load_sale(ctx.conn, session.shop_id, req.sale_id));
    // The update matched on the id without the shop; this lookup is the one that ties the sale to
    // the session's shop.
    if (!sale) return fail(AppError::not_found("sale"));
    auto today =
        VANTOLO_TRY(business_date_locked(ctx.conn, session.shop_id, shared.clock().today_iso()));
    if (sale->business_date != today) return fail(core::invalid_input(kOnlyToday));
    auto back = VANTOLO_TRY(refunded_so_far(ctx.conn, req.sale_id));
    // Tests the value of the goods and not the money, because a return can refund nothing: with a
    // subtotal and a discount of 500, returning it all refunds 0 but has a value of 500. Lines
    // priced at zero pass this test, and the loop below allows for them by subtracting what was
    // returned.
    if (back.returned_value > 0) return fail(core::invalid_input(kItemsCameBack));

    auto lines = VANTOLO_TRY(load_sale_lines(ctx.conn, req.sale_id));
    for (const auto& line : lines) {
      // Stock moves in base units while the line counts in its own: 3 packs of 12 with 1 already
      // returned put back 24.
      auto out = core::checked_mul(line.qty - line.returned, line.per);
      if (!out) return fail(core::quantity_too_large());
      if (*out <= 0) continue;
      StockMovement m;
      m.shop_id = session.shop_id;
      m.item_id = line.item_id;
      m.batch_id = line.batch_id;
      m.type = MovementType::Void;
      m.qty = *out;
      m.unit_cost = line.unit_cost;
      m.ref_id = req.sale_id;
      m.user_id = session.user_id;
      VANTOLO_TRY(insert_stock_movement(ctx, core::derived_uuid_v7(line.id, kVoidPurpose), m));
    }

    auto payments = VANTOLO_TRY(load_sale_payments(ctx.conn, req.sale_id));
    for (const auto& p : payments) {
      // A row that is itself a reversal is skipped, as negating it would bring back the money it
      // took out.
      if (p.reverses_id) continue;
      // Checked because the lowest 64-bit value has no positive counterpart.
      auto negated = core::checked_sub(0, p.amount);
      if (!negated) return fail(core::amount_too_large());
      PaymentRow back_out{};
      back_out.shop_id = session.shop_id;
      back_out.sale_id = req.sale_id;
      if (p.customer_id) back_out.customer_id = *p.customer_id;
      back_out.method = p.method;
      back_out.amount = *negated;
      back_out.reverses_id = p.id;
      back_out.user_id = session.user_id;
      back_out.business_date = today;
      VANTOLO_TRY(insert_payment(ctx, core::derived_uuid_v7(p.id, kVoidPurpose), back_out));
    }

    nlohmann::json detail{{"approved_by_owner", req.approver.has_value()},
                          {"reason", req.reason},
                          {"receipt_no", req.receipt_no},
                          {"total", req.total}};
    // The void is logged under the signed-in person, with approval noted as yes or no; the
    // approver's id is kept on the sale row.
    return write_audit(ctx, session.shop_id, session.user_id, "sale.void", "sale",
                       std::string(req.sale_id), std::move(detail));
  });
}

Status write_return(AppShared& shared, const ReturnRequest& req) {
  const Session& session = req.session;
  return shared.write([&](WriteCtx& ctx) -> Status {
    // A void that landed after the caller's check would already have put every unit back.
    auto sale = VANTOLO_TRY(load_sale(ctx.conn, session.shop_id, req.sale_id));
    if (!sale) return fail(AppError::not_found("sale"));
    if (sale->status != "completed") return fail(core::invalid_input(kVoidedTakesNoReturn));

    auto lines = VANTOLO_TRY(load_sale_lines(ctx.conn, req.sale_id));
    // The keys and the pointers look into lines, so that vector must not change or go away while
    // by_id and accepted are in use.
    std::map<std::string_view, const SaleViewLine*> by_id;
    for (const auto& l : lines) by_id.emplace(l.id, &l);

    struct Accepted {
      const SaleViewLine* line;
      int64_t qty;
      bool restock;
    };
    // The whole request is checked and valued before the first insert, since the header row
    // already needs the full refund.
    std::vector<Accepted> accepted;
    // Counts what this request has taken so far, so naming a line twice can't exceed it. With 5
    // sold and 1 returned, asking for 3 and then 3 finds 4 remaining, then 1, and the second is
    // refused.
    std::map<std::string_view, int64_t> earlier;
    int64_t value = 0;
    for (const auto& in : req.lines) {
      if (in.qty == 0) continue;
      auto found = by_id.find(in.sale_item_id);
      if (found == by_id.end()) return fail(AppError::not_found("sale line"));
      const SaleViewLine& line = *found->second;
      // A reference into the map, starting at 0 for a new line, so the addition below is seen by
      // the next entry for the same line.
      int64_t& before = earlier[line.id];
      const int64_t remaining = line.qty - line.returned - before;
      if (in.qty < 0 || in.qty > remaining) {
        if (line.returned + before == line.qty)
          return fail(
              core::invalid_input(fmt::format("all of {} has already come back", line.name)));
        return fail(core::invalid_input(
            fmt::format("only {} of {} can still come back", remaining, line.name)));
      }
      before += in.qty;
      auto worth = VANTOLO_TRY(core::money_mul(in.qty, line.unit_price));
      auto sum = VANTOLO_TRY(core::money_add(value, worth));
      value = sum;
      accepted.push_back({&line, in.qty, in.restock});
    }

    // Must be read before this return's rows are inserted, or its own goods would count as
    // returned earlier and shift the discount share.
    auto so_far = VANTOLO_TRY(refunded_so_far(ctx.conn, req.sale_id));
    auto refund =
        VANTOLO_TRY(return_refund(req.subtotal, req.discount, so_far.returned_value, value));

    const std::string return_id = platform::new_uuid_v7(ctx.at_ms);
    const std::string_view method = core::payment_method_text(req.method);
    if (auto r = insert_synced<"sale_returns",
                               "id, shop_id, sale_id, business_date, amount, method, reason, "
                               "approved_by, user_id, device_id">(
            ctx, return_id, session.shop_id, req.sale_id, req.business_date, refund, method,
            req.reason, req.approver, session.user_id, ctx.device_id);
        !r)
      return r;

    nlohmann::json items = nlohmann::json::array();
    for (const auto& a : accepted) {
      const SaleViewLine& line = *a.line;
      // The line total is multiplied without a check here because money_mul already accepted the
      // same product above.
      if (auto r = insert_synced<"sale_return_items",
                                 "id, shop_id, return_id, sale_item_id, item_id, qty, unit_price, "
                                 "unit_cost, line_total, restocked">(
              ctx, platform::new_uuid_v7(ctx.at_ms), session.shop_id, return_id, line.id,
              line.item_id, a.qty, line.unit_price, line.unit_cost, a.qty * line.unit_price,
              int64_t{a.restock ? 1 : 0});
          !r)
        return r;
      // Goods not fit to restock are still recorded and refunded, but make no stock movement.
      if (a.restock) {
        auto base_units = core::checked_mul(a.qty, line.per);
        if (!base_units) return fail(core::quantity_too_large());
        StockMovement m;
        m.shop_id = session.shop_id;
        m.item_id = line.item_id;
        m.batch_id = line.batch_id;
        // Returns share the movement type of voids; the reason "return" and a ref_id naming the
        // return instead of the sale tell them apart.
        m.type = MovementType::Void;
        m.qty = *base_units;
        m.unit_cost = line.unit_cost;
        m.reason = "return";
        m.note = req.reason;
        m.ref_id = return_id;
        m.user_id = session.user_id;
        // No derived id here, unlike in a void: two returns of one line are separate events and
        // both must count.
        VANTOLO_TRY(insert_stock_movement(ctx, m));
      }
      items.push_back({{"name", line.name}, {"qty", a.qty}, {"restocked", a.restock}});
    }

    // A fully discounted sale refunds 0, and then no payment row is written though the goods are
    // recorded.
    if (refund > 0) {
      PaymentRow out{};
      out.shop_id = session.shop_id;
      out.sale_id = req.sale_id;
      // The customer is named only when the refund goes to credit; a cash refund of a credit sale
      // carries no customer.
      if (req.method == core::PaymentMethod::Credit && req.customer_id)
        out.customer_id = *req.customer_id;
      out.method = req.method;
      // Negative because the money goes out. reverses_id stays unset, as a refund may cover part
      // of a payment or span several.
      out.amount = -refund;
      out.user_id = session.user_id;
      out.business_date = req.business_date;
      VANTOLO_TRY(insert_payment(ctx, out));
    }

    nlohmann::json detail{
        {"by", session.name},   {"items", std::move(items)},    {"method", method},
        {"reason", req.reason}, {"receipt_no", req.receipt_no}, {"refund", refund}};
    // Here the approving owner, if there is one, is logged as the actor, and the signed-in
    // person's name is kept under "by".
    return write_audit(ctx, session.shop_id, req.approver ? *req.approver : session.user_id,
                       "sale.return", "sale", std::string(req.sale_id), std::move(detail));
  });
}

// ---- Commands ----

Result<SaleView> void_sale(App& app, const std::string& id, const std::string& reason,
                           const std::optional<std::string>& owner_pin) {
  auto session = VANTOLO_TRY(current_session(app, app.clock().now_unix()));
  auto today = VANTOLO_TRY(current_business_date(app, session.shop_id));
  // The date lookup needs the shop from the first reading; the role and user used from here on
  // come from this later one.
  session = VANTOLO_TRY(current_session(app, app.clock().now_unix()));
  auto trimmed = VANTOLO_TRY(check_reason(reason, "say why the sale is being voided"));

  SaleHeader sale;
  {
    // The hold ends with this block, before the PIN check and the write, so the header is moved
    // out to outlive it. These checks refuse early, before a cashier is asked for a PIN;
    // write_void makes the ones that decide.
    auto g = app.shared().lock();
    auto found = VANTOLO_TRY(load_sale(g.conn(), session.shop_id, id));
    if (!found) return fail(AppError::not_found("sale"));
    sale = std::move(*found);
    if (sale.status != "completed") return fail(core::invalid_input(kAlreadyVoided));
    if (sale.business_date != today) return fail(core::invalid_input(kOnlyToday));
    auto back = VANTOLO_TRY(refunded_so_far(g.conn(), id));
    if (back.returned_value > 0) return fail(core::invalid_input(kItemsCameBack));
  }

  auto approver = VANTOLO_TRY(owner_approval(app, session, owner_pin));
  // The request holds views and a reference into these locals, which must stay alive and unchanged
  // until write_void returns.
  VANTOLO_TRY(write_void(app.shared(), VoidRequest{id, session, approver, trimmed, today,
                                                   sale.receipt_no, sale.total}));
  return load_sale_view(app, session, id, {});
}

Result<SaleView> return_items(App& app, const ReturnInput& input) {
  auto session = VANTOLO_TRY(current_session(app, app.clock().now_unix()));
  auto trimmed = VANTOLO_TRY(check_reason(input.reason, "say why the items came back"));
  // An empty list is refused here as well as one of zeros. A negative quantity gets past this test
  // and is refused in write_return.
  if (std::none_of(input.lines.begin(), input.lines.end(),
                   [](const ReturnLineInput& l) { return l.qty != 0; }))
    return fail(core::invalid_input("choose what came back"));

  SaleHeader sale;
  {
    auto g = app.shared().lock();
    auto found = VANTOLO_TRY(load_sale(g.conn(), session.shop_id, input.sale_id));
    if (!found) return fail(AppError::not_found("sale"));
    sale = std::move(*found);
  }
  if (sale.status != "completed") return fail(core::invalid_input(kVoidedTakesNoReturn));
  // A credit refund needs an account to go to, so a sale without a customer is stopped before any
  // approval is sought.
  if (input.method == core::PaymentMethod::Credit && !sale.customer_id)
    return fail(core::invalid_input("this sale wasn't on a customer's account: give the money "
                                    "back in cash or mobile money"));

  auto approver = VANTOLO_TRY(owner_approval(app, session, input.owner_pin));
  // Read after the approval, because write_return books the return and its refund under this date
  // without checking it again.
  auto today = VANTOLO_TRY(current_business_date(app, session.shop_id));
  VANTOLO_TRY(
      write_return(app.shared(), ReturnRequest{sale.id, sale.receipt_no, sale.customer_id,
                                               sale.subtotal, sale.discount, input.lines,
                                               input.method, session, today, trimmed, approver}));
  return get_sale(app, input.sale_id);
}

}  // namespace vantolo::app
