// The stock commands: receiving and the cost review, counts and take-outs, the expiry report
// and the write-off, the overview and the reorder list.
#include "app/stock/stock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "app/app.hpp"
#include "app/business_date.hpp"
#include "app/money/money_out_rows.hpp"
#include "app/people/session.hpp"
#include "app/settings.hpp"
#include "app/stock/detail/stock_rows.hpp"
#include "app/synced_write.hpp"
#include "core/codes.hpp"
#include "core/dates.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;
using namespace stock_detail;

// ---- Receiving and cost review ----

namespace {

// A supplier of the shop that is not removed (an inactive one is answered too).
Result<SupplierRow> load_receipt_supplier(db::Conn& conn, std::string_view shop_id,
                                          std::string_view supplier_id) {
  // The text is extended with AND, so SUPPLIER_QUERY has to end inside its WHERE clause. The ids
  // are bound as parameters, and a supplier of another shop gets the same answer as an unknown
  // one.
  auto s = VANTOLO_TRY(db::query_one<SupplierRow>(
      conn, fmt::format("{} AND s.shop_id = ?1 AND s.id = ?2", SUPPLIER_QUERY), shop_id,
      supplier_id));
  if (!s) return fail(AppError::not_found("supplier"));
  return std::move(*s);
}

// One line of a supplier's account. The views only borrow their text, so the strings behind them
// must outlive the insert. receive_stock fills the fields by position, so their order matters.
struct ReceiptEntry {
  std::string_view shop_id;
  std::string_view supplier_id;
  std::string_view business_date;
  std::string_view kind;
  int64_t amount = 0;
  std::optional<std::string_view> method;
  // Held as a string of its own, because receive_stock formats the text on the spot and nothing
  // else would keep it alive.
  std::string note;
  std::string_view ref_id;
  std::string_view user_id;
};

// Each call makes a new id, so the same entry can be changed and inserted again. receive_stock
// does this to write a bill and then its payment.
Status insert_receipt_supplier_entry(WriteCtx& ctx, const ReceiptEntry& e) {
  return insert_synced<"supplier_entries",
                       "id, shop_id, supplier_id, business_date, kind, amount, method, note, "
                       "ref_id, user_id, device_id">(
      ctx, platform::new_uuid_v7(ctx.at_ms), e.shop_id, e.supplier_id, e.business_date, e.kind,
      e.amount, e.method, e.note, e.ref_id, e.user_id, ctx.device_id);
}

struct PharmacyBatch {
  std::string batch_no;
  std::string expiry_date;
};

Result<PharmacyBatch> check_pharmacy_batch(const Receive& in, std::string_view today) {
  // A missing number is treated as a blank one, and the length limit applies to the trimmed text.
  std::string batch_no = core::trim(in.batch_no.value_or(""));
  if (batch_no.empty()) return fail(core::invalid_input("enter the batch number from the box"));
  if (core::char_count(batch_no) > 40)
    return fail(core::invalid_input("the batch number is too long"));
  std::string expiry = core::trim(in.expiry_date.value_or(""));
  // The days run from today to the expiry date. A batch that expires today gives 0 and is
  // accepted, one from yesterday gives -1 and is refused. write_off_batch draws the line at the
  // same place.
  auto d = core::days_between(expiry, today);
  if (!d) return fail(core::invalid_input("enter the expiry date from the box"));
  if (*d < 0)
    return fail(
        core::invalid_input("this batch has already expired: it can't be received for sale"));
  return PharmacyBatch{std::move(batch_no), std::move(expiry)};
}

struct ReceiptCost {
  int64_t unit_cost = 0;
  // Stored as the movement's cost_source: "entered" for the owner's figure, "last_cost" for one
  // carried over from the item. review_receipt finds its receipts by the second word.
  std::string_view source;
};

// The owner's cost: unit cost over total cost; every quotient must fit.
Result<ReceiptCost> owner_receipt_cost(const Receive& in) {
  // When both figures are sent, the unit cost wins. A cost of 0 is accepted, and a negative unit
  // cost is refused even if a usable total came with it.
  if (in.unit_cost) {
    if (*in.unit_cost < 0) return fail(core::invalid_input("enter what this delivery cost"));
    return ReceiptCost{*in.unit_cost, "entered"};
  }
  if (in.total_cost && *in.total_cost >= 0) {
    // The product is formed in 128 bits because a total times 100 may not fit in 64. A total of
    // 5000 for a qty of 200 gives 500000 / 200 = 2500 per unit. The division needs a qty of at
    // least 1, which receive_stock checks first.
    auto unit = VANTOLO_TRY(
        fit_amount(core::div_round(static_cast<__int128>(*in.total_cost) * 100, in.qty)));
    return ReceiptCost{unit, "entered"};
  }
  return fail(core::invalid_input("enter what this delivery cost"));
}

// The supplier's bill: the total as sent, else unit cost x quantity in hundredths.
Result<int64_t> receipt_bill(const Receive& in, int64_t unit_cost) {
  // The total is used as sent when it was the only figure, because going through the unit cost
  // could lose money to rounding. A total of 1000 for a qty of 300 gives a unit cost of 333, and
  // 333 x 300 / 100 is only 999.
  if (in.total_cost && *in.total_cost > 0 && !in.unit_cost) return *in.total_cost;
  return value_at_cost(in.qty, unit_cost);
}

}  // namespace

// Checks the input and reads the settings first, then does the item lookup and all inserts inside
// one write. The result is the item's new total over all its batches, not the quantity received.
Result<int64_t> receive_stock(App& app, const Receive& in) {
  auto session = VANTOLO_TRY(authorize(app, Action::ReceiveStock, app.clock().now_unix()));
  bool owner = session.role == Role::Owner;
  if (in.qty < 1) return fail(core::invalid_input("enter how many arrived"));
  if (in.qty > MAX_RECEIVE_QTY) return fail(core::quantity_too_large());
  auto note = VANTOLO_TRY(check_note(in.note));
  std::string today = app.clock().today_iso();

  ShopSettings settings;
  {
    // The inner braces release the lock as soon as the settings are read, so it is not still held
    // when the write below begins.
    auto g = app.shared().lock();
    settings = VANTOLO_TRY(load_shop_settings(g.conn(), session.shop_id));
  }
  std::optional<PharmacyBatch> batch;
  // Outside pharmacy mode the batch stays empty, any batch number or date that was sent is
  // ignored, and the goods go to the item's stock batch.
  if (settings.pharmacy_mode) {
    batch = VANTOLO_TRY(check_pharmacy_batch(in, today));
  }
  // Stays empty for a delivery on credit, and this emptiness later decides that no payment entry
  // is written.
  std::optional<std::string_view> paid_method;
  std::string business_date;
  if (in.supplier_id) {
    // A supplier sent by anyone but the owner is refused rather than dropped, so the sender can't
    // believe a debt was recorded.
    if (!owner) return fail(core::invalid_input("only the owner records what a supplier is owed"));
    std::string_view paid = in.paid ? std::string_view(*in.paid) : "credit";
    if (paid == "cash" || paid == "mobile_money" || paid == "bank")
      paid_method = paid;
    else if (paid != "credit")
      return fail(core::invalid_input("say how the supplier was paid"));
    auto g = app.shared().lock();
    // Needed only for supplier entries, so it is not worked out for a delivery without a supplier.
    business_date = VANTOLO_TRY(business_date_locked(g.conn(), session.shop_id, today));
  }

  return app.shared().write([&](WriteCtx& ctx) -> Result<int64_t> {
    auto item = VANTOLO_TRY(load_item(ctx.conn, in.item_id));
    // An item of another shop is answered as not found, which gives no hint that it exists.
    if (item.shop_id != session.shop_id) return fail(AppError::not_found("item"));
    std::optional<SupplierRow> supplier;
    if (in.supplier_id) {
      supplier = VANTOLO_TRY(load_receipt_supplier(ctx.conn, session.shop_id, *in.supplier_id));
    }
    // Anyone but the owner receives at the item's present cost, and costs they send are ignored.
    // The "last_cost" mark is what later lets review_receipt accept the movement.
    ReceiptCost cost{item.cost_price, "last_cost"};
    if (owner) {
      cost = VANTOLO_TRY(owner_receipt_cost(in));
    }
    int64_t bill = 0;
    if (supplier) {
      bill = VANTOLO_TRY(receipt_bill(in, cost.unit_cost));
    }
    // The total is taken before the new movement is inserted, so the received quantity is added
    // exactly once: 500 on hand and 200 received give 700. A sum that add_qty refuses stops the
    // receipt before the first insert.
    auto lots = VANTOLO_TRY(item_cost_lots(ctx.conn, item.id));
    auto before = VANTOLO_TRY(ledger_total(lots));
    auto after = VANTOLO_TRY(add_qty(before, in.qty));

    std::string batch_id;
    if (batch) {
      // Each pharmacy receipt opens a new batch, even if the same number is already in stock, so
      // every delivery keeps its own cost and expiry date.
      batch_id = platform::new_uuid_v7(ctx.at_ms);
      VANTOLO_TRY(insert_synced<"batches", "id, shop_id, item_id, batch_no, expiry_date, "
                                           "cost_price, received_at">(
          ctx, batch_id, session.shop_id, item.id, batch->batch_no, batch->expiry_date,
          cost.unit_cost, ctx.at));
    } else {
      batch_id = VANTOLO_TRY(item_stock_batch(ctx.conn, item.id));
    }
    std::optional<std::string_view> note_text;
    // note_text only points into note, which is declared outside the write and so outlives the
    // insert.
    if (note) note_text = *note;
    auto movement = VANTOLO_TRY(insert_stock_movement(
        ctx, StockMovement{session.shop_id, item.id, batch_id, MovementType::Receive, in.qty,
                           cost.unit_cost, std::nullopt, note_text, cost.source, std::nullopt,
                           session.user_id}));
    // Only a cost the owner stated becomes the item's cost. For others the movement already
    // carries the item's own figure.
    if (owner) {
      VANTOLO_TRY(update_item_cost(ctx, item.id, cost.unit_cost));
    }

    nlohmann::json detail{{"item", item.name}, {"qty", in.qty}};
    if (batch) {
      detail["batch_no"] = batch->batch_no;
      detail["expiry_date"] = batch->expiry_date;
    }
    if (owner) detail["unit_cost"] = cost.unit_cost;
    if (supplier) {
      detail["supplier"] = supplier->name;
      // A delivery that cost nothing writes neither bill nor payment; the supplier's name still
      // goes into the audit detail.
      if (bill > 0) {
        ReceiptEntry entry{session.shop_id,
                           supplier->id,
                           business_date,
                           "bill",
                           bill,
                           std::nullopt,
                           fmt::format("{} x {}", in.qty, item.name),
                           movement,
                           session.user_id};
        VANTOLO_TRY(insert_receipt_supplier_entry(ctx, entry));
        // The same entry is written again as a payment. A delivery of 5000 paid in cash leaves a
        // bill of 5000 without a method and a payment of 5000 by cash, both with the same date and
        // the receipt's id as ref_id.
        if (paid_method) {
          entry.kind = "payment";
          entry.method = paid_method;
          VANTOLO_TRY(insert_receipt_supplier_entry(ctx, entry));
        }
        detail["supplier_bill"] = bill;
        detail["paid"] = paid_method ? std::string(*paid_method) : std::string("credit");
      }
    }
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "stock.receive",
                            "stock_movement", movement, std::move(detail)));
    return after;
  });
}

// Gives a receipt that was booked at the last known cost its real cost. The movement row is left
// as it is: the cost goes into a cost_reviews row, and the batch and the item are then brought
// into line with it.
Status review_receipt(App& app, const std::string& movement_id, int64_t unit_cost) {
  auto session = VANTOLO_TRY(authorize(app, Action::ReviewCosts, app.clock().now_unix()));
  if (unit_cost < 0) return fail(core::invalid_input("the cost cannot be negative"));
  return app.shared().write([&](WriteCtx& ctx) -> Status {
    // The query finds only receipts marked "last_cost" that have no review yet. An unknown id, a
    // cost the owner entered and a second review therefore all end in the same message.
    auto receipt = VANTOLO_TRY(db::query_one<ReceiptRow>(
        ctx.conn,
        "SELECT m.shop_id, m.item_id, m.batch_id FROM stock_movements m WHERE m.id = ?1 AND "
        "m.cost_source = 'last_cost' AND NOT EXISTS (SELECT 1 FROM cost_reviews r WHERE "
        "r.movement_id = m.id)",
        movement_id));
    if (!receipt) return fail(core::invalid_input("that receipt has already been reviewed"));
    if (receipt->shop_id != session.shop_id) return fail(AppError::not_found("receipt"));
    const ReceiptRow& r = *receipt;
    VANTOLO_TRY(insert_synced<"cost_reviews", "id, shop_id, movement_id, unit_cost, user_id">(
        ctx, platform::new_uuid_v7(ctx.at_ms), r.shop_id, movement_id, unit_cost, session.user_id));
    // Changes a numbered batch only; for a receipt into the item's stock batch it matches no row.
    VANTOLO_TRY(update_batch_cost(ctx, r.batch_id, unit_cost));
    VANTOLO_TRY(update_item_cost(ctx, r.item_id, unit_cost));
    auto item = VANTOLO_TRY(load_item(ctx.conn, r.item_id));
    return write_audit(ctx, session.shop_id, session.user_id, "stock.review", "stock_movement",
                       movement_id, nlohmann::json{{"item", item.name}, {"unit_cost", unit_cost}});
  });
}

// ---- Counts and take-outs ----

namespace {

// What an adjustment acts on. recorded is the balance a count is compared with and a take-out is
// checked against: the batch's own balance if one was named, otherwise the item's total.
struct AdjustTarget {
  std::string batch_id;
  int64_t recorded = 0;
  int64_t unit_cost = 0;
  std::optional<std::string> batch_no;
};

// The named batch, or the item's stock batch when no numbered batch holds stock.
Result<AdjustTarget> adjust_target(db::Conn& conn, const Item& item,
                                   const std::optional<std::string>& batch_id, int64_t total,
                                   int64_t average) {
  if (batch_id) {
    auto b = VANTOLO_TRY(load_batch(conn, *batch_id));
    // load_batch accepts any shop's batch, so this comparison with the already checked item also
    // keeps out batches of other shops.
    if (b.item_id != item.id) return fail(AppError::not_found("batch"));
    return AdjustTarget{b.id, b.qty, b.cost_price.value_or(average), b.batch_no};
  }
  auto lots = VANTOLO_TRY(lots_for_item(conn, item.id));
  // A numbered batch with any balance, even a negative one, forces a choice, because the item's
  // total would then cover more than the stock batch. Once they all stand at zero, the total can
  // serve as the stock batch's balance.
  for (const auto& b : lots)
    if (b.batch_no && b.qty != 0)
      return fail(core::invalid_input("this item has batches: choose which batch"));
  auto stock_batch = VANTOLO_TRY(item_stock_batch(conn, item.id));
  return AdjustTarget{std::move(stock_batch), total, average, std::nullopt};
}

// Works for either kind of adjustment because both have the same field names. The lambda's return
// type must be spelled out as a reference: without it the lambda would return a copy and the
// caller would hold a dangling reference. The same goes for the two functions below.
const std::string& adjust_item_id(const Adjust& a) {
  return std::visit([](const auto& v) -> const std::string& { return v.item_id; }, a);
}
const std::optional<std::string>& adjust_note(const Adjust& a) {
  return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.note; }, a);
}
const std::optional<std::string>& adjust_batch(const Adjust& a) {
  return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.batch_id; },
                    a);
}

// Writes an explicit null for stock without a batch number, so the audit detail has the key in
// either case.
nlohmann::json batch_no_json(const std::optional<std::string>& batch_no) {
  return batch_no ? nlohmann::json(*batch_no) : nlohmann::json(nullptr);
}

}  // namespace

// Turns a count or a take-out into one signed movement against one batch. The average and total
// are read from the ledger inside the write, before the insert, so they describe the stock as it
// was just before the adjustment.
Result<int64_t> adjust_stock(App& app, const Adjust& input) {
  auto session = VANTOLO_TRY(authorize(app, Action::AdjustStock, app.clock().now_unix()));
  auto note = VANTOLO_TRY(check_note(adjust_note(input)));

  return app.shared().write([&](WriteCtx& ctx) -> Result<int64_t> {
    auto item = VANTOLO_TRY(load_item(ctx.conn, adjust_item_id(input)));
    if (item.shop_id != session.shop_id) return fail(AppError::not_found("item"));
    auto lots = VANTOLO_TRY(item_cost_lots(ctx.conn, item.id));
    auto average = VANTOLO_TRY(ledger_average_cost(lots));
    auto total = VANTOLO_TRY(ledger_total(lots));
    auto target = VANTOLO_TRY(adjust_target(ctx.conn, item, adjust_batch(input), total, average));

    int64_t qty = 0;
    AdjustReason reason = AdjustReason::CountCorrection;
    std::string_view action;
    nlohmann::json detail{{"item", item.name}, {"batch_no", batch_no_json(target.batch_no)}};
    if (const auto* count = std::get_if<AdjustCount>(&input)) {
      if (count->counted < 0) return fail(core::invalid_input("a count can't be below zero"));
      // A count is stored as its difference from the records: 700 counted against 1000 recorded
      // gives -300. A count that agrees gives 0 and is still written, which marks the item as
      // counted.
      auto difference = core::checked_sub(count->counted, target.recorded);
      if (!difference) return fail(core::quantity_too_large());
      qty = *difference;
      action = "stock.count";
      detail["records"] = target.recorded;
      detail["counted"] = count->counted;
      detail["difference"] = qty;
    } else {
      const auto& remove = std::get<AdjustRemove>(input);
      // Counts are recognised later by this reason, so a take-out carrying it would pass for a
      // count in count_flags_by_item.
      if (remove.reason == AdjustReason::CountCorrection)
        return fail(core::invalid_input("use Count for a count correction"));
      VANTOLO_TRY(core::check_take_out(target.recorded, remove.qty));
      // Take-outs arrive as positive quantities and are negated only after the check against the
      // recorded balance: taking out 200 writes -200.
      qty = -remove.qty;
      reason = remove.reason;
      action = "stock.adjust";
      detail["qty"] = qty;
      detail["reason"] = adjust_reason_text(reason);
    }
    // Uses the item's total even when a batch was named. If a batch goes from 1000 to 700 while
    // the item has 1500 in all, the answer is 1200.
    auto after = VANTOLO_TRY(add_qty(total, qty));

    std::optional<std::string_view> note_text;
    if (note) note_text = *note;
    // The cost is the batch's own or the average, fixed at this moment. cost_source is left empty,
    // so the movement can never be taken for a receipt awaiting review.
    auto movement = VANTOLO_TRY(insert_stock_movement(
        ctx, StockMovement{session.shop_id, item.id, target.batch_id, MovementType::Adjust, qty,
                           target.unit_cost, adjust_reason_text(reason), note_text, std::nullopt,
                           std::nullopt, session.user_id}));
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, action, "stock_movement",
                            movement, std::move(detail)));
    return after;
  });
}

// ---- Expiry and write-off ----

Result<ExpiryReport> expiry_report(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  // Decides whether money is worked out at all; other roles get the same batches and counts
  // without values.
  bool owner = session.role == Role::Owner;
  std::string today = app.clock().today_iso();

  // Only what the page shows is read, in one snapshot on the reader connection: the batches
  // expiring within the alert days, their live items, and an item's average cost only where the
  // owner values one of its batches that has no cost price of its own.
  int64_t alert = 0;
  std::vector<ExpiringBatch> batches;
  VANTOLO_TRY(app.shared().read([&](db::Conn& conn) -> core::Status {
    alert = VANTOLO_TRY(load_shop_settings(conn, session.shop_id)).expiry_alert_days;
    batches = VANTOLO_TRY(expiring_batches(conn, session.shop_id, today, alert, owner));
    return {};
  }));

  ExpiryReport report;
  report.alert_days = static_cast<uint32_t>(alert);
  for (ExpiringBatch& found : batches) {
    const BatchStock& b = found.batch;
    ExpiryBatch e{b.id,
                  b.item_id,
                  found.item_name,
                  found.base_unit,
                  b.batch_no,
                  *b.expiry_date,
                  found.days,
                  found.days < 0 ? ExpiryState::Expired : ExpiryState::Expiring,
                  b.qty,
                  std::nullopt};
    if (owner) {
      // Falling back on found.average is right only because expiring_batches was called with the
      // same owner flag. Without the flag that field would be 0.
      e.value = VANTOLO_TRY(value_at_cost(b.qty, b.cost_price.value_or(found.average)));
    }
    report.batches.push_back(std::move(e));
  }
  // Dates in YYYY-MM-DD form compare correctly as text. Batches with the same date and item name
  // keep the order in which they were read.
  std::stable_sort(report.batches.begin(), report.batches.end(),
                   [](const ExpiryBatch& a, const ExpiryBatch& b) {
                     if (a.expiry_date != b.expiry_date) return a.expiry_date < b.expiry_date;
                     return a.item_name < b.item_name;
                   });
  int64_t expired_value = 0;
  int64_t expiring_value = 0;
  for (const auto& b : report.batches) {
    bool expired = b.state == ExpiryState::Expired;
    (expired ? report.expired_count : report.expiring_count) += 1;
    if (owner) {
      auto& sum = expired ? expired_value : expiring_value;
      // The sums go through money_add, so a total it can't form fails the report.
      sum = VANTOLO_TRY(core::money_add(sum, b.value.value_or(0)));
    }
  }
  // For other roles the two values are never assigned, which keeps "not shown" apart from a true
  // value of zero.
  if (owner) {
    report.expired_value = expired_value;
    report.expiring_value = expiring_value;
  }
  return report;
}

// Takes out whatever is left of an expired batch in one movement. The caller can't choose the
// quantity and gets back the amount removed, as a positive number.
Result<int64_t> write_off_batch(App& app, const std::string& batch_id,
                                const std::optional<std::string>& note) {
  auto session = VANTOLO_TRY(authorize(app, Action::AdjustStock, app.clock().now_unix()));
  std::string today = app.clock().today_iso();
  std::optional<std::string> trimmed;
  if (note) {
    std::string t = core::trim(*note);
    if (!t.empty()) trimmed = std::move(t);
  }

  return app.shared().write([&](WriteCtx& ctx) -> Result<int64_t> {
    auto batch = VANTOLO_TRY(load_batch(ctx.conn, batch_id));
    if (batch.shop_id != session.shop_id) return fail(AppError::not_found("batch"));
    // A batch with no date, or with one that can't be counted, is refused like one that is still
    // good. On the expiry date itself the days are 0 and the write-off is refused; a day later
    // they are -1 and it goes through.
    std::optional<int64_t> days;
    if (batch.expiry_date) days = core::days_between(*batch.expiry_date, today);
    if (!days || *days >= 0)
      return fail(core::invalid_input("this batch hasn't expired: use Take out for damaged stock"));
    // This also stops a second write-off, since the first one brings the balance to zero.
    if (batch.qty <= 0)
      return fail(core::invalid_input("nothing of this batch is left to write off"));
    auto item = VANTOLO_TRY(load_item(ctx.conn, batch.item_id));
    auto lots = VANTOLO_TRY(item_cost_lots(ctx.conn, item.id));
    auto average = VANTOLO_TRY(ledger_average_cost(lots));

    std::optional<std::string_view> note_text;
    if (trimmed) note_text = *trimmed;
    // The negated balance brings the batch to exactly zero. It is valued at the batch's own cost,
    // or at the item's average if it has none.
    auto movement = VANTOLO_TRY(insert_stock_movement(
        ctx, StockMovement{session.shop_id, item.id, batch.id, MovementType::Adjust, -batch.qty,
                           batch.cost_price.value_or(average), "expired", note_text, std::nullopt,
                           std::nullopt, session.user_id}));
    nlohmann::json detail{{"item", item.name},
                          {"batch_no", batch_no_json(batch.batch_no)},
                          {"expiry_date", *batch.expiry_date},
                          {"qty", -batch.qty}};
    VANTOLO_TRY(write_audit(ctx, session.shop_id, session.user_id, "stock.write_off",
                            "stock_movement", movement, std::move(detail)));
    return batch.qty;
  });
}

// ---- Overview and reorder list ----

Result<StockOverview> stock_overview(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  std::string today = app.clock().today_iso();
  // Read in one snapshot on the reader connection, so no sale waits for it.
  stock_detail::StockFigures figures;
  std::vector<PendingReview> reviews;
  VANTOLO_TRY(app.shared().read([&](db::Conn& conn) -> core::Status {
    // The read fills variables declared outside it, so the result can be put together after the
    // read has ended.
    figures = VANTOLO_TRY(stock_detail::stock_figures_locked(conn, session, today));
    if (session.role == Role::Owner) {
      reviews =
          VANTOLO_TRY(db::query_all<PendingReview>(conn, PENDING_REVIEWS_QUERY, session.shop_id));
    }
    return {};
  }));
  StockOverview out;
  out.item_count = figures.item_count;
  out.low = std::move(figures.low);
  out.to_count = std::move(figures.to_count);
  // Reviews and the stock's total value are passed on only to the owner; for other roles both
  // fields keep their defaults.
  if (session.role == Role::Owner) {
    out.reviews = std::move(reviews);
    out.total_value = figures.total_value;
  }
  return out;
}

namespace {

// Suggested order: two weeks of the window's sales, at least twice the reorder level, less
// what is on the shelf, rounded up to whole packs.
Result<int64_t> suggested_order(const ItemView& v, int64_t sold) {
  // Adding 29 before dividing by 30 rounds up: 100 sold gives 1429 / 30 = 47. This needs sold to
  // be zero or more, which reorder_list makes sure of. The 128-bit type keeps the products from
  // overflowing.
  __int128 need = (static_cast<__int128>(sold) * 14 + 29) / 30;
  __int128 target = std::max<__int128>(need, static_cast<__int128>(v.reorder_level) * 2);
  // A negative balance counts as an empty shelf, so a shortfall in the records does not inflate
  // the order.
  __int128 gap = target - (v.on_hand > 0 ? v.on_hand : 0);
  __int128 suggested = gap < 0 ? 0 : gap;
  // A missing pack size, or one below 2, leaves the figure as it is. With a target of 47, 10 on
  // hand and packs of 12, the gap of 37 becomes (37 + 11) / 12 = 4 packs, or 48.
  if (v.pack_size && *v.pack_size >= 2 && gap > 0) {
    __int128 p = *v.pack_size;
    suggested = (suggested + p - 1) / p * p;
  }
  if (suggested > std::numeric_limits<int64_t>::max()) return fail(core::quantity_too_large());
  return static_cast<int64_t>(suggested);
}

}  // namespace

Result<std::vector<ReorderLine>> reorder_list(App& app) {
  auto session = VANTOLO_TRY(authorize(app, Action::ViewStock, app.clock().now_unix()));
  std::string today = app.clock().today_iso();
  auto day = core::day_number(today);
  if (!day) return fail(AppError::internal());
  // The query compares with d >= this date, so both the day 30 days back and today are inside the
  // window.
  std::string window_start = core::format_date_text(*day - 30);

  // The month's sales and every item's view, read in one snapshot on the reader connection, so
  // no sale waits for them.
  std::unordered_map<std::string, int64_t> sold;
  std::vector<ItemView> items;
  VANTOLO_TRY(app.shared().read([&](db::Conn& conn) -> core::Status {
    // Returns enter as negative quantities, converted with the per of the sale line they came
    // from. UNION ALL is needed because a plain UNION would merge equal rows and lose sales. A
    // return counts on its own business date, not on the date of the sale.
    auto rows = VANTOLO_TRY(db::query_all<ItemSold>(
        conn,
        "SELECT item_id, SUM(q) FROM (\n"
        "SELECT i.item_id AS item_id, i.qty * i.per AS q, s.business_date AS d FROM sale_items i "
        "JOIN sales s ON s.id = i.sale_id\n"
        "WHERE s.shop_id = ?1 AND s.status = 'completed' AND s.deleted_at IS NULL\n"
        "UNION ALL\n"
        "SELECT r.item_id, -(r.qty * i.per), h.business_date FROM sale_return_items r\n"
        "JOIN sale_returns h ON h.id = r.return_id JOIN sale_items i ON i.id = r.sale_item_id\n"
        "WHERE h.shop_id = ?1 AND r.deleted_at IS NULL\n"
        ") WHERE d >= ?2 GROUP BY item_id",
        session.shop_id, window_start));
    for (auto& r : rows) sold.emplace(std::move(r.item_id), r.sold);
    items = VANTOLO_TRY(stock_detail::item_views_locked(conn, session, today));
    return {};
  }));

  bool owner = session.role == Role::Owner;
  std::vector<ReorderLine> lines;
  for (const ItemView& v : items) {
    if (!v.active) continue;
    int64_t s = 0;
    // A return of something sold before the window can push the sum below zero, so it is raised to
    // 0. An item without sales has no entry and also counts as 0.
    if (auto it = sold.find(v.id); it != sold.end()) s = std::max<int64_t>(it->second, 0);
    // Listed are items at or below a reorder level that is set, and items that have run out but
    // sold in the window. A level of 10 with 10 on hand is listed; an empty shelf with no level
    // and no sales is not.
    bool listed =
        (v.reorder_level > 0 && v.on_hand <= v.reorder_level) || (v.on_hand <= 0 && s > 0);
    if (!listed) continue;
    // A quantity that can't be represented for one item fails the whole list.
    auto suggested = VANTOLO_TRY(suggested_order(v, s));
    lines.push_back(ReorderLine{v.id, v.name, v.base_unit, v.pack_unit, v.pack_size, v.on_hand,
                                v.reorder_level, s, suggested,
                                owner ? v.cost_price : std::nullopt});
  }
  // Items that have run out come first, then the better sellers, then by name.
  std::stable_sort(lines.begin(), lines.end(), [](const ReorderLine& a, const ReorderLine& b) {
    bool out_a = a.on_hand <= 0;
    bool out_b = b.on_hand <= 0;
    if (out_a != out_b) return out_a;
    if (a.sold_30_days != b.sold_30_days) return a.sold_30_days > b.sold_30_days;
    return a.name < b.name;
  });
  return lines;
}

}  // namespace vantolo::app
