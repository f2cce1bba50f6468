// Completing a sale. Everything is checked and priced before the write, which stores the plan
// in one transaction; only the receipt number, the reference check and (in pharmacy mode) the
// batch balances are decided inside it, since another till or a phone may write in between.
#include "app/sales/selling.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "app/app.hpp"
#include "app/business_date.hpp"
#include "app/money/payments.hpp"
#include "app/people/pins.hpp"
#include "app/sales/customers.hpp"
#include "app/sales/settling.hpp"
#include "app/sales/unseen.hpp"
#include "app/settings.hpp"
#include "app/stock/stock.hpp"
#include "app/sync_state.hpp"
#include "app/synced_write.hpp"
#include "core/codes.hpp"
#include "core/dates.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"

namespace vantolo::app {
namespace {

struct ReceiptCounter {
  std::string prefix;
  int64_t next = 0;
};

}  // namespace
}  // namespace vantolo::app

template <> struct vantolo::db::RowColumns<vantolo::app::ReceiptCounter> {
  using T = vantolo::app::ReceiptCounter;
  static constexpr auto columns() {
    return std::tuple{column("d.receipt_prefix", &T::prefix),
                      column("l.next_receipt_no", &T::next)};
  }
};

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::invalid_input;
using core::PaymentMethod;
using core::Result;
using core::Status;

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); }

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// n fresh ids in ascending order: rows of one transaction share their time, so the order the
// loaders read (created_at, then id) is the order they were written in.
std::vector<std::string> ascending_ids(const WriteCtx& ctx, size_t n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) ids.push_back(platform::new_uuid_v7(ctx.at_ms));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- Pricing and stock of the cart lines ----

struct LinePrice {
  int64_t price = 0;
  int64_t per = 1;
};

Result<LinePrice> price_line(const Item& item, bool pack, bool wholesale) {
  const bool at_wholesale = wholesale && item.wholesale_price.has_value();
  if (!pack) return LinePrice{at_wholesale ? *item.wholesale_price : item.sell_price, 1};
  auto no_pack = [&] {
    return fail(invalid_input(
        fmt::format("{} no longer sells by the whole pack: check the cart", item.name)));
  };
  if (!item.pack_size || *item.pack_size < 2) return no_pack();
  const int64_t per = *item.pack_size;
  if (at_wholesale) {
    auto price = VANTOLO_TRY(core::money_mul(per, *item.wholesale_price));
    return LinePrice{price, per};
  }
  if (item.pack_price) return LinePrice{*item.pack_price, per};
  return no_pack();
}

// Shop mode: what the item's one stock batch holds on record, read once per call.
struct ShopStock {
  std::string batch_id;
  int64_t unit_cost = 0;
  int64_t recorded = 0;
  int64_t taken = 0;  // base units this cart has taken so far
};

Result<ShopStock> read_shop_stock(db::Conn& conn, const Item& item) {
  auto batch = VANTOLO_TRY(item_stock_batch(conn, item.id));
  auto figures = VANTOLO_TRY(item_cost_figures(conn, item.shop_id, item.id));
  return ShopStock{std::move(batch), figures.avg_cost, figures.on_hand, 0};
}

// Dated batches first, earlier expiry first, then by batch id; stable.
void sort_first_expiry_first(std::vector<BatchCostLot>& lots) {
  std::stable_sort(lots.begin(), lots.end(), [](const BatchCostLot& a, const BatchCostLot& b) {
    if (a.expiry_date.has_value() != b.expiry_date.has_value()) return a.expiry_date.has_value();
    if (a.expiry_date && *a.expiry_date != *b.expiry_date) return *a.expiry_date < *b.expiry_date;
    return a.id < b.id;
  });
}

// Pharmacy mode: the item's batches with their costs, read once per call, sorted for taking.
Result<std::vector<BatchCostLot>> read_batches(db::Conn& conn, const Item& item) {
  auto batches = VANTOLO_TRY(lots_for_item(conn, item.id));
  auto figures = VANTOLO_TRY(item_cost_figures(conn, item.shop_id, item.id));
  auto out = batch_cost_lots(batches, figures.avg_cost);
  sort_first_expiry_first(out);
  return out;
}

bool sellable(const BatchCostLot& lot, std::string_view today) {
  return core::batch_is_sellable(today, lot.qty,
                                 lot.expiry_date ? std::optional<std::string_view>(*lot.expiry_date)
                                                 : std::nullopt);
}

// Whole units of `per` in the sellable batches, and the units past their date.
struct BatchFigures {
  int64_t available = 0;
  int64_t expired = 0;
};

BatchFigures batch_figures(const std::vector<BatchCostLot>& lots, int64_t per,
                           std::string_view today) {
  BatchFigures f;
  for (const auto& lot : lots) {
    if (sellable(lot, today)) f.available += lot.qty - lot.qty % per;
    if (lot.qty > 0 && lot.expiry_date) {
      auto d = core::days_between(*lot.expiry_date, today);
      if (d && *d < 0) f.expired += lot.qty;
    }
  }
  return f;
}

Result<int64_t> base_units(int64_t qty, int64_t per) {
  auto n = core::checked_mul(qty, per);
  if (!n) return fail(core::quantity_too_large());
  return *n;
}

// Takes the line from the batches first expiry first, whole packs only, one plan line per
// batch; the working batches are reduced so later lines of the item see what is left.
Status take_from_batches(std::vector<BatchCostLot>& lots, const Item& item, const CartLine& line,
                         const LinePrice& price, std::string_view today, size_t cart_line,
                         std::vector<SalePlanLine>& plan) {
  auto needed = VANTOLO_TRY(base_units(line.qty, price.per));
  BatchFigures f = batch_figures(lots, price.per, today);
  if (f.available < needed)
    return fail(short_stock_error({item.name, item.base_unit, item.pack_unit, price.per},
                                  f.available, f.expired));
  int64_t left = needed;
  for (auto& lot : lots) {
    if (left == 0) break;
    if (!sellable(lot, today)) continue;
    int64_t take = std::min(lot.qty - lot.qty % price.per, left);
    if (take <= 0) continue;
    plan.push_back(SalePlanLine{item.id, lot.id, item.name, take / price.per, price.per,
                                price.price, lot.unit_cost, 0, cart_line, item.base_unit,
                                item.pack_unit});
    lot.qty -= take;
    left -= take;
  }
  return {};
}

// The cart priced against the catalogue as it stands, one item read per line, under one hold
// of the lock.
struct PricedCart {
  std::vector<SalePlanLine> lines;
  std::vector<std::string> rx_names;  // prescription-only items, each once, in cart order
};

Result<PricedCart> price_cart(db::Conn& conn, const Session& session, const NewSale& in,
                              const ShopSettings& settings, std::string_view today) {
  PricedCart out;
  out.lines.reserve(in.lines.size());
  std::unordered_map<std::string, ShopStock> shop_stock;
  std::unordered_map<std::string, std::vector<BatchCostLot>> batches;
  for (size_t i = 0; i < in.lines.size(); ++i) {
    const CartLine& line = in.lines[i];
    VANTOLO_TRY(core::check_line_qty(line.qty));
    auto item = VANTOLO_TRY(load_item(conn, line.item_id));
    if (item.shop_id != session.shop_id || !item.active)
      return fail(invalid_input(fmt::format("{} is no longer for sale", item.name)));
    auto price = VANTOLO_TRY(price_line(item, line.pack, in.wholesale));
    if (price.price != line.unit_price)
      return fail(AppError::refused(AppError::Reason::PriceChanged,
                                    fmt::format("the price of {} is now {}: check the cart",
                                                item.name, core::format_money(price.price))));
    if (settings.pharmacy_mode) {
      if (item.rx_only &&
          std::find(out.rx_names.begin(), out.rx_names.end(), item.name) == out.rx_names.end())
        out.rx_names.push_back(item.name);
      auto it = batches.find(item.id);
      if (it == batches.end()) {
        auto lots = VANTOLO_TRY(read_batches(conn, item));
        it = batches.emplace(item.id, std::move(lots)).first;
      }
      VANTOLO_TRY(take_from_batches(it->second, item, line, price, today, i, out.lines));
      continue;
    }
    auto it = shop_stock.find(item.id);
    if (it == shop_stock.end()) {
      auto stock = VANTOLO_TRY(read_shop_stock(conn, item));
      it = shop_stock.emplace(item.id, std::move(stock)).first;
    }
    ShopStock& stock = it->second;
    auto units = VANTOLO_TRY(base_units(line.qty, price.per));
    auto taken = core::checked_add(stock.taken, units);
    auto after = taken ? core::checked_sub(stock.recorded, *taken) : std::nullopt;
    if (!after) return fail(core::quantity_too_large());
    stock.taken = *taken;
    out.lines.push_back(SalePlanLine{item.id, stock.batch_id, item.name, line.qty, price.per,
                                     price.price, stock.unit_cost, *after, i, item.base_unit,
                                     item.pack_unit});
  }
  return out;
}

// ---- The repeat check ----

// One cart line's identity for comparing carts: item, pack or not, price, and the quantity of
// all lines with the same three.
struct CartKey {
  std::string item_id;
  bool pack = false;
  int64_t unit_price = 0;
  int64_t qty = 0;
  bool operator==(const CartKey&) const = default;
};

void merge_into(std::vector<CartKey>& keys, std::string_view item_id, bool pack, int64_t price,
                int64_t qty) {
  for (auto& k : keys) {
    if (k.item_id == item_id && k.pack == pack && k.unit_price == price) {
      k.qty += qty;
      return;
    }
  }
  keys.push_back(CartKey{std::string(item_id), pack, price, qty});
}

// Whether a repeated call sends the cart that was stored under its id. A cashier who lost the
// reply and then changed the cart must not be shown the old sale as the new one.
bool same_cart(const NewSale& in, const SaleHeader& h, const std::vector<SaleViewLine>& lines,
               const std::vector<SaleViewPayment>& payments) {
  std::vector<CartKey> sent, stored;
  for (const auto& l : in.lines) {
    if (l.qty < 1 || l.qty > core::MAX_LINE_QTY) return false;
    merge_into(sent, l.item_id, l.pack, l.unit_price, l.qty);
  }
  for (const auto& l : lines) merge_into(stored, l.item_id, l.per > 1, l.unit_price, l.qty);
  if (sent != stored) return false;

  // The sale's own payments: no reversal, not a refund. A credit part makes it a credit sale.
  std::optional<PaymentMethod> method;
  for (const auto& p : payments) {
    if (p.reverses_id || p.amount < 0) continue;
    if (p.method == PaymentMethod::Credit || !method) method = p.method;
  }
  std::optional<std::string> customer =
      in.method == PaymentMethod::Credit ? in.customer_id : std::nullopt;
  return method == in.method && h.discount == in.discount && h.wholesale == in.wholesale &&
         h.customer_id == customer;
}

// The stored sale's view when the id is already taken in this shop with the same cart; none
// when the id is new.
Result<std::optional<SaleView>> stored_sale(App& app, const Session& session, const NewSale& in) {
  std::optional<SaleHeader> header;
  std::vector<SaleViewLine> lines;
  std::vector<SaleViewPayment> payments;
  {
    auto g = app.shared().lock();
    auto h = VANTOLO_TRY(load_sale(g.conn(), session.shop_id, in.id));
    if (!h) {
      auto taken = VANTOLO_TRY(sale_id_taken(g.conn(), in.id));
      if (taken) return fail(AppError::not_found("sale"));
      return std::optional<SaleView>();
    }
    header = std::move(h);
    auto l = VANTOLO_TRY(load_sale_lines(g.conn(), in.id));
    lines = std::move(l);
    auto p = VANTOLO_TRY(load_sale_payments(g.conn(), in.id));
    payments = std::move(p);
  }
  if (!same_cart(in, *header, lines, payments))
    return fail(
        AppError::refused(AppError::Reason::SaleIdTaken,
                          fmt::format("this sale is already saved as receipt {}: start a new sale",
                                      header->receipt_no)));
  auto view = VANTOLO_TRY(load_sale_view(app, session, in.id, {}));
  return std::optional<SaleView>(std::move(view));
}

// ---- Inside the write ----

// Each pharmacy take checked against the batch balances as they stand inside the transaction:
// another till or a phone may have sold from the same batch since the cart was priced.
Status recheck_batches(db::Conn& conn, const SalePlan& plan) {
  std::unordered_map<std::string, std::vector<BatchCostLot>> now;
  size_t i = 0;
  while (i < plan.lines.size()) {
    const SalePlanLine& first = plan.lines[i];
    size_t end = i;
    while (end < plan.lines.size() && plan.lines[end].cart_line == first.cart_line) ++end;
    auto it = now.find(first.item_id);
    if (it == now.end()) {
      auto lots = VANTOLO_TRY(lots_for_item(conn, first.item_id));
      it = now.emplace(first.item_id, batch_cost_lots(lots, 0)).first;
    }
    std::vector<BatchCostLot>& lots = it->second;
    const BatchFigures before = batch_figures(lots, first.per, plan.today);
    std::vector<BatchCostLot> after = lots;
    bool fits = true;
    for (size_t j = i; j < end && fits; ++j) {
      const SalePlanLine& l = plan.lines[j];
      auto take = VANTOLO_TRY(base_units(l.qty, l.per));
      auto lot = std::find_if(after.begin(), after.end(),
                              [&](const BatchCostLot& b) { return b.id == l.batch_id; });
      fits = lot != after.end() && sellable(*lot, plan.today) && lot->qty >= take;
      if (fits) lot->qty -= take;
    }
    if (!fits)
      return fail(short_stock_error({first.name, first.base_unit, first.pack_unit, first.per},
                                    before.available, before.expired));
    lots = std::move(after);
    i = end;
  }
  return {};
}

// A cashier's credit checked against what the customer owes as it stands inside the
// transaction: another till or a phone may have put a sale on the same account since the plan
// read the balance, and two sales that each fit under the limit alone must not pass together.
// Over the limit now, the sale is answered as the plan would have answered it: the owner's PIN.
Status recheck_credit(db::Conn& conn, const SalePlan& plan) {
  if (!plan.credit || plan.credit->needs_approval || plan.session.role != Role::Cashier) return {};
  const CreditPlan& c = *plan.credit;
  auto owed = VANTOLO_TRY(customer_owes(conn, c.customer.id));
  if (static_cast<__int128>(c.on_credit) + owed > c.customer.credit_limit)
    return fail(AppError::needs_owner_pin());
  return {};
}

constexpr std::string_view READ_RECEIPT_COUNTER =
    "SELECT d.receipt_prefix, l.next_receipt_no FROM device_local l JOIN devices d ON d.id = "
    "l.device_id WHERE l.id = 1";

Result<std::string> next_receipt_no(db::Conn& conn) {
  VANTOLO_TRY(refuse_until_caught_up(conn, NumberKind::Receipt));
  auto counter =
      VANTOLO_TRY(db::query_found<ReceiptCounter>(conn, db::no_row_error(), READ_RECEIPT_COUNTER));
  VANTOLO_TRY(db::execute(conn, "UPDATE device_local SET next_receipt_no = next_receipt_no + 1 "
                                "WHERE id = 1"));
  return core::format_receipt_no(counter.prefix, counter.next);
}

Status write_approval_audits(WriteCtx& ctx, const SalePlan& plan, const std::string& receipt_no) {
  const Session& s = plan.session;
  if (plan.credit && plan.credit->needs_approval) {
    const CreditPlan& c = *plan.credit;
    if (auto a = write_audit(ctx, s.shop_id, plan.approved_by, "sale.credit_approved", "sale",
                             plan.sale_id,
                             {{"receipt_no", receipt_no},
                              {"customer", c.customer.name},
                              {"on_credit", c.on_credit},
                              {"owed_before", c.owed_before},
                              {"limit", c.customer.credit_limit},
                              {"cashier", s.name}});
        !a)
      return a;
  }
  if (plan.wholesale_needs_approval) {
    if (auto a = write_audit(
            ctx, s.shop_id, plan.approved_by, "sale.wholesale_approved", "sale", plan.sale_id,
            {{"receipt_no", receipt_no}, {"total", plan.total}, {"cashier", s.name}});
        !a)
      return a;
  }
  if (plan.discount_approved_by) {
    if (auto a = write_audit(
            ctx, s.shop_id, plan.discount_approved_by, "sale.discount_approved", "sale",
            plan.sale_id,
            {{"receipt_no", receipt_no}, {"discount", plan.discount}, {"cashier", s.name}});
        !a)
      return a;
  }
  return {};
}

Status write_payments(WriteCtx& ctx, const SalePlan& plan) {
  const Session& s = plan.session;
  PaymentRow row{.shop_id = s.shop_id,
                 .sale_id = plan.sale_id,
                 .method = plan.method,
                 .user_id = s.user_id,
                 .business_date = plan.business_date};
  if (plan.credit) {
    const CreditPlan& c = *plan.credit;
    auto ids = ascending_ids(ctx, 2);
    if (c.paid_now >= 1) {
      PaymentRow cash = row;
      cash.method = PaymentMethod::Cash;
      cash.amount = c.paid_now;
      cash.tendered = c.paid_now;
      VANTOLO_TRY(insert_payment(ctx, ids[0], cash));
    }
    row.method = PaymentMethod::Credit;
    row.amount = c.on_credit;
    row.customer_id = c.customer.id;
    VANTOLO_TRY(insert_payment(ctx, ids[1], row));
    return {};
  }
  row.amount = plan.total;
  row.tendered = plan.tendered;
  if (plan.method == PaymentMethod::MobileMoney && plan.mobile_money) {
    row.provider = plan.mobile_money->provider;
    if (plan.mobile_money->reference) row.reference = *plan.mobile_money->reference;
  }
  VANTOLO_TRY(insert_payment(ctx, row));
  return {};
}

}  // namespace

bool is_sale_id(std::string_view t) {
  if (t.size() == 32) return all_hex(t);
  if (t.size() == 36) return hyphenated_uuid(t);
  if (t.size() == 38)
    return t.front() == '{' && t.back() == '}' && hyphenated_uuid(t.substr(1, 36));
  if (t.size() == 45)
    return core::ascii_lower(t.substr(0, 9)) == "urn:uuid:" && hyphenated_uuid(t.substr(9));
  return false;
}

AppError short_stock_error(const LineStock& line, int64_t available, int64_t expired) {
  if (line.per > 1) {
    const std::string pack_word = line.pack_unit.value_or("pack");
    return AppError::invalid(fmt::format(
        "{}: only {} whole and in date (open one and sell by the {} instead)", line.name,
        quantity_with_unit(available / line.per, pack_word), line.base_unit));
  }
  if (available <= 0 && expired <= 0)
    return AppError::invalid(fmt::format("{}: none in stock", line.name));
  if (available <= 0)
    return AppError::invalid(fmt::format("{}: all {} in stock have expired and can't be sold",
                                         line.name, quantity_with_unit(expired, line.base_unit)));
  if (expired <= 0)
    return AppError::invalid(fmt::format("{}: only {} in stock", line.name,
                                         quantity_with_unit(available, line.base_unit)));
  return AppError::invalid(fmt::format("{}: only {} in date ({} expired, which can't be sold)",
                                       line.name, quantity_with_unit(available, line.base_unit),
                                       quantity_with_unit(expired, line.base_unit)));
}

// ---- The write ----

core::Status raise_receipt_counter(db::Conn& conn) {
  auto counter = VANTOLO_TRY(db::query_one<ReceiptCounter>(conn, READ_RECEIPT_COUNTER));
  if (!counter) return {};
  // By the letters rather than the device column: the shop's receipt numbers are unique by
  // their text, so any sale under these letters holds its number.
  const std::string head = counter->prefix + "-";
  auto numbers = VANTOLO_TRY(db::query_all<std::string>(
      conn, "SELECT receipt_no FROM sales WHERE substr(receipt_no, 1, ?2) = ?1", head,
      static_cast<int64_t>(head.size())));
  int64_t highest = 0;
  for (const std::string& no : numbers) {
    std::string_view digits = std::string_view(no).substr(head.size());
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) highest = std::max(highest, n);
  }
  if (highest < counter->next || highest == std::numeric_limits<int64_t>::max()) return {};
  return db::execute(conn, "UPDATE device_local SET next_receipt_no = ?1 WHERE id = 1",
                     highest + 1);
}

Result<SaleWrite> write_sale(AppShared& shared, const SalePlan& plan) {
  return shared.write([&](WriteCtx& ctx) -> Result<SaleWrite> {
    SaleWrite out;
    const Session& s = plan.session;
    // Two calls with one new id that both passed the repeat check: the later one stores nothing
    // and answers the sale the first one stored.
    auto taken = VANTOLO_TRY(sale_id_taken(ctx.conn, plan.sale_id));
    if (taken) {
      out.already_stored = true;
      return out;
    }
    // Settled as never to be saved while this call was on its way: the page already gave its
    // cart back, so saving it now would sell the cart twice.
    auto given_up = VANTOLO_TRY(sale_given_up(ctx.conn, plan.sale_id));
    if (given_up) return fail(given_up_error());
    VANTOLO_TRY(check_mobile_money_references(ctx.conn, s.shop_id, plan.mobile_money));
    if (plan.pharmacy) {
      VANTOLO_TRY(recheck_batches(ctx.conn, plan));
    }
    VANTOLO_TRY(recheck_credit(ctx.conn, plan));
    out.receipt_no = VANTOLO_TRY(next_receipt_no(ctx.conn));

    std::optional<std::string_view> customer_id;
    if (plan.credit) customer_id = plan.credit->customer.id;
    std::optional<std::string_view> wholesale_by;
    if (plan.wholesale_needs_approval && plan.approved_by) wholesale_by = *plan.approved_by;
    VANTOLO_TRY(
        insert_synced<"sales", "id, shop_id, receipt_no, customer_id, user_id, device_id, "
                               "business_date, subtotal, discount, total, discount_approved_by, "
                               "status, wholesale, wholesale_approved_by">(
            ctx, plan.sale_id, s.shop_id, out.receipt_no, customer_id, s.user_id, ctx.device_id,
            plan.business_date, plan.subtotal, plan.discount, plan.total, plan.discount_approved_by,
            std::string_view("completed"), plan.wholesale, wholesale_by));
    // With the sale, never after it: a kill between the two would leave a saved sale that no
    // page names to its person, who would then ring it again.
    VANTOLO_TRY(note_unseen_locked(ctx, plan.sale_id, s.user_id, plan.business_date));

    if (plan.prescription) {
      const core::Prescription& p = *plan.prescription;
      VANTOLO_TRY(insert_synced<"prescriptions",
                                "id, shop_id, sale_id, patient, prescriber, reference, user_id">(
          ctx, platform::new_uuid_v7(ctx.at_ms), s.shop_id, plan.sale_id, p.patient, p.prescriber,
          p.reference, s.user_id));
    }

    auto line_ids = ascending_ids(ctx, plan.lines.size());
    for (size_t i = 0; i < plan.lines.size(); ++i) {
      const SalePlanLine& l = plan.lines[i];
      auto line_total = VANTOLO_TRY(core::money_mul(l.qty, l.unit_price));
      auto units = VANTOLO_TRY(base_units(l.qty, l.per));
      VANTOLO_TRY(insert_synced<"sale_items",
                                "id, shop_id, sale_id, item_id, batch_id, name, qty, unit_price, "
                                "unit_cost, line_total, per">(
          ctx, line_ids[i], s.shop_id, plan.sale_id, l.item_id, l.batch_id, l.name, l.qty,
          l.unit_price, l.unit_cost, line_total, l.per));
      VANTOLO_TRY(insert_stock_movement(ctx, StockMovement{.shop_id = s.shop_id,
                                                           .item_id = l.item_id,
                                                           .batch_id = l.batch_id,
                                                           .type = MovementType::Sale,
                                                           .qty = -units,
                                                           .unit_cost = l.unit_cost,
                                                           .reason = std::nullopt,
                                                           .note = std::nullopt,
                                                           .cost_source = std::nullopt,
                                                           .ref_id = plan.sale_id,
                                                           .user_id = s.user_id}));
      if (l.stock_after < 0) {
        VANTOLO_TRY(insert_count_flag(ctx, s.shop_id, l.item_id, "sold_at_zero", plan.sale_id));
        out.warnings.push_back(fmt::format(
            "{}: the records showed none left. It's on the owner's count list.", l.name));
      }
    }

    VANTOLO_TRY(write_payments(ctx, plan));
    VANTOLO_TRY(write_approval_audits(ctx, plan, out.receipt_no));
    return out;
  });
}

// ---- The command ----

Result<SaleView> complete_sale(App& app, const NewSale& in) {
  const int64_t now = app.clock().now_unix();
  auto session = VANTOLO_TRY(authorize(app, Action::Sell, now));
  if (!is_sale_id(in.id)) return fail(invalid_input("the sale id is not valid"));

  auto stored = VANTOLO_TRY(stored_sale(app, session, in));
  if (stored) return std::move(*stored);
  {
    auto g = app.shared().lock();
    auto given_up = VANTOLO_TRY(sale_given_up(g.conn(), in.id));
    if (given_up) return fail(given_up_error());
  }

  // Every plan line is at least one cart line, so a longer cart can never pass the line limit;
  // refusing it here keeps a huge cart from holding the lock while each line is read.
  if (in.lines.size() > core::MAX_SALE_LINES)
    return fail(
        invalid_input(fmt::format("a sale can have at most {} lines", core::MAX_SALE_LINES)));

  ShopSettings settings;
  {
    auto g = app.shared().lock();
    auto s = VANTOLO_TRY(load_shop_settings(g.conn(), session.shop_id));
    settings = std::move(s);
  }
  const std::string today = app.clock().today_iso();

  PricedCart cart;
  {
    auto g = app.shared().lock();
    auto priced = VANTOLO_TRY(price_cart(g.conn(), session, in, settings, today));
    cart = std::move(priced);
  }

  std::vector<core::PricedLine> priced;
  priced.reserve(cart.lines.size());
  for (const auto& l : cart.lines) priced.push_back({l.qty, l.unit_price, l.unit_cost, l.per});
  auto totals = VANTOLO_TRY(core::sale_totals(priced, in.discount));

  const bool cashier = session.role == Role::Cashier;
  std::optional<CreditPlan> credit;
  if (in.method == PaymentMethod::Credit) {
    if (!in.customer_id) return fail(invalid_input("choose whose account this goes on"));
    auto customer = VANTOLO_TRY(load_customer(app, session.shop_id, *in.customer_id));
    auto part = VANTOLO_TRY(core::credit_part(totals.total, in.paid_now.value_or(0)));
    auto owed = VANTOLO_TRY(customer_owes(app, customer.id));
    const bool over = static_cast<__int128>(part.on_credit) + owed > customer.credit_limit;
    credit = CreditPlan{std::move(customer), part.paid_now, part.on_credit, owed, cashier && over};
  }

  // A cashier may give up to the cap percent of the subtotal; compared exactly.
  const bool discount_needs =
      cashier && totals.discount != 0 &&
      static_cast<__int128>(totals.discount) * 100 >
          static_cast<__int128>(totals.subtotal) * settings.cashier_discount_cap_pct;
  const bool wholesale_needs = in.wholesale && cashier && !settings.cashier_can_wholesale;
  std::optional<std::string> approved_by;
  if (discount_needs || wholesale_needs || (credit && credit->needs_approval)) {
    if (!in.owner_pin) return fail(AppError::needs_owner_pin());
    auto owner = VANTOLO_TRY(check_owner_approval(app.shared(), session.shop_id, *in.owner_pin,
                                                  session.user_id, now, app.pin_tally()));
    approved_by = owner.id;
  }

  std::optional<int64_t> tendered;
  std::optional<int64_t> change;
  if (in.method == PaymentMethod::Cash) {
    tendered = in.tendered.value_or(totals.total);
    auto c = VANTOLO_TRY(core::check_tendered(totals.total, *tendered));
    change = c;
  }

  std::optional<core::Prescription> prescription;
  if (!cart.rx_names.empty()) {
    if (!in.prescription)
      return fail(
          invalid_input(fmt::format("{} needs a prescription: enter the patient and the prescriber",
                                    fmt::join(cart.rx_names, ", "))));
    auto p = VANTOLO_TRY(core::check_prescription(*in.prescription));
    prescription = std::move(p);
  }

  std::optional<core::MobileMoney> mobile_money;
  if (in.method == PaymentMethod::MobileMoney && in.mobile_money) {
    auto mm = VANTOLO_TRY(core::check_mobile_money(*in.mobile_money));
    mobile_money = std::move(mm);
  }

  auto business_date = VANTOLO_TRY(current_business_date(app, session.shop_id));

  SalePlan plan{.session = session,
                .mobile_money = std::move(mobile_money),
                .sale_id = in.id,
                .method = in.method,
                .wholesale = in.wholesale,
                .credit = std::move(credit),
                .business_date = std::move(business_date),
                .subtotal = totals.subtotal,
                .discount = totals.discount,
                .total = totals.total,
                .discount_approved_by = discount_needs ? approved_by : std::nullopt,
                .wholesale_needs_approval = wholesale_needs,
                .approved_by = approved_by,
                .prescription = std::move(prescription),
                .lines = std::move(cart.lines),
                .tendered = tendered,
                .pharmacy = settings.pharmacy_mode,
                .today = today};
  auto written = VANTOLO_TRY(write_sale(app.shared(), plan));
  if (written.already_stored) {
    auto again = VANTOLO_TRY(stored_sale(app, session, in));
    if (!again) return fail(AppError::not_found("sale"));
    return std::move(*again);
  }

  auto view = VANTOLO_TRY(load_sale_view(app, session, in.id, std::move(written.warnings)));
  view.change = change;
  view.receipt.change = change;
  return view;
}

}  // namespace vantolo::app
