// A stored sale as every single-sale command answers it: the header, lines, payments, customer,
// prescription and returns with the derived answers (change, profit, may it be voided or
// returned) and the receipt block, plus the loaders that the void and return writers reuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/people/session.hpp"
#include "core/error.hpp"
#include "core/input_rules.hpp"
#include "core/json.hpp"
#include "core/receipt.hpp"
#include "db/db.hpp"
#include "db/query.hpp"

namespace vantolo::app {

class App;

// The sale row as loaded, with the seller's and the voider's names.
struct SaleHeader {
  std::string id;
  std::string shop_id;
  std::string receipt_no;
  std::optional<std::string> customer_id;
  std::string cashier;
  std::string business_date;
  int64_t subtotal = 0;
  int64_t discount = 0;
  int64_t total = 0;
  std::string status;
  std::string created_at;
  std::optional<std::string> voided_at;
  std::optional<std::string> voided_by;
  std::optional<std::string> void_reason;
  bool wholesale = false;
};

// One sale line; unit_cost (cost units per base unit, fixed at the sale) is read, never sent.
struct SaleViewLine {
  std::string item_id;
  std::string batch_id;
  std::string name;
  int64_t qty = 0;
  int64_t unit_price = 0;
  int64_t unit_cost = 0;
  int64_t line_total = 0;
  std::string id;
  int64_t per = 1;
  int64_t returned = 0;
};

// One payment row of a sale; customer_id is read, never sent.
struct SaleViewPayment {
  std::string id;
  core::PaymentMethod method = core::PaymentMethod::Cash;
  int64_t amount = 0;
  std::optional<int64_t> tendered;
  std::optional<std::string> reverses_id;
  std::optional<std::string> customer_id;
  std::optional<std::string> provider;
  std::optional<std::string> reference;
};

struct SaleViewCustomer {
  std::string id;
  std::string name;
  int64_t balance_after = 0;
};

struct ReturnedLine {
  std::string name;
  int64_t qty = 0;
  bool restocked = false;
};

struct SaleReturnView {
  std::string id;
  std::string at;
  std::string who;
  int64_t amount = 0;
  core::PaymentMethod method = core::PaymentMethod::Cash;
  std::string reason;
  std::vector<ReturnedLine> lines;
};

struct SaleView {
  std::string id;
  std::string receipt_no;
  std::string created_at;
  std::string business_date;
  std::string cashier;
  std::string status;
  int64_t subtotal = 0;
  int64_t discount = 0;
  int64_t total = 0;
  std::vector<SaleViewLine> lines;
  std::vector<SaleViewPayment> payments;
  std::optional<SaleViewCustomer> customer;
  std::optional<int64_t> change;
  std::optional<std::string> voided_at;
  std::optional<std::string> voided_by;
  std::optional<std::string> void_reason;
  std::optional<int64_t> profit;  // owners only
  bool can_void = false;
  std::vector<std::string> warnings;
  std::optional<core::Prescription> prescription;
  std::vector<SaleReturnView> returns;
  bool can_return = false;
  bool wholesale = false;
  core::Receipt receipt;
};

// ---- Loaders (the caller holds the lock) ----

// The live sale with that id in the shop; none for no such sale, and none for another shop's.
core::Result<std::optional<SaleHeader>> load_sale(db::Conn& conn, std::string_view shop_id,
                                                  std::string_view sale_id);
// Whether any sale row, of any shop, removed or not, holds the id: a new sale cannot take it.
core::Result<bool> sale_id_taken(db::Conn& conn, std::string_view sale_id);
// Live lines in the order recorded, with what came back of each.
core::Result<std::vector<SaleViewLine>> load_sale_lines(db::Conn& conn, std::string_view sale_id);
// Live payments in the order recorded; a method text that is none of the three reads as cash.
core::Result<std::vector<SaleViewPayment>> load_sale_payments(db::Conn& conn,
                                                              std::string_view sale_id);
core::Result<std::optional<core::Prescription>> load_prescription(db::Conn& conn,
                                                                  std::string_view sale_id);
core::Result<std::vector<SaleReturnView>> load_sale_returns(db::Conn& conn,
                                                            std::string_view sale_id);

// ---- The view ----

// Takes the business date first, then holds the lock for every read. NotFound "sale" for no
// live sale of the session's shop with that id.
core::Result<SaleView> load_sale_view(App& app, const Session& session, std::string_view sale_id,
                                      std::vector<std::string> warnings);

// Command: any signed-in person.
core::Result<SaleView> get_sale(App& app, const std::string& id);

// ---- Pure rules of the view ----

// "13 Dec 2026 09:05" from an RFC 3339 time, at the offset the text carries; a text that does
// not read as one comes back unchanged.
std::string receipt_time_text(std::string_view created_at);
// Lines of one item, per and price merged, in order of first appearance.
std::vector<core::ReceiptLine> receipt_lines(const std::vector<SaleViewLine>& lines);
// "Orange Money AB1234", "Cash", ...
std::string receipt_payment_label(const SaleViewPayment& p);

// "1 tablet", "3 tablets", "2 boxes", "4 packs", "5 pieces" (a unit ending in "s" is kept).
std::string quantity_with_unit(int64_t count, std::string_view unit);

}  // namespace vantolo::app

// A stored method text that is none of the three reads as cash.
template <> struct vantolo::db::ColumnReader<vantolo::core::PaymentMethod> {
  static core::Result<vantolo::core::PaymentMethod> read(const Stmt& st, int col) {
    auto text = VANTOLO_TRY(col_text(st, col));
    return core::parse_payment_method(text).value_or(core::PaymentMethod::Cash);
  }
};

// ---- JSON forms: members in the order the replies give them ----

template <> struct vantolo::core::JsonRecord<vantolo::app::SaleViewLine> {
  static constexpr std::string_view name = "SaleViewLine";
  static auto fields() {
    using R = vantolo::app::SaleViewLine;
    return std::tuple{field("id", &R::id),
                      field("item_id", &R::item_id),
                      field("batch_id", &R::batch_id),
                      field("name", &R::name),
                      field("qty", &R::qty),
                      field("unit_price", &R::unit_price),
                      field("line_total", &R::line_total),
                      field("per", &R::per),
                      field("returned", &R::returned)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SaleViewPayment> {
  static constexpr std::string_view name = "SaleViewPayment";
  static auto fields() {
    using R = vantolo::app::SaleViewPayment;
    return std::tuple{field("id", &R::id),
                      field("method", &R::method),
                      field("amount", &R::amount),
                      field("tendered", &R::tendered),
                      field("reverses_id", &R::reverses_id),
                      field("provider", &R::provider),
                      field("reference", &R::reference)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SaleViewCustomer> {
  static constexpr std::string_view name = "SaleViewCustomer";
  static auto fields() {
    using R = vantolo::app::SaleViewCustomer;
    return std::tuple{field("id", &R::id), field("name", &R::name),
                      field("balance_after", &R::balance_after)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ReturnedLine> {
  static constexpr std::string_view name = "ReturnedLine";
  static auto fields() {
    using R = vantolo::app::ReturnedLine;
    return std::tuple{field("name", &R::name), field("qty", &R::qty),
                      field("restocked", &R::restocked)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SaleReturnView> {
  static constexpr std::string_view name = "SaleReturnView";
  static auto fields() {
    using R = vantolo::app::SaleReturnView;
    return std::tuple{field("id", &R::id),         field("at", &R::at),
                      field("who", &R::who),       field("amount", &R::amount),
                      field("method", &R::method), field("reason", &R::reason),
                      field("lines", &R::lines)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::SaleView> {
  static constexpr std::string_view name = "SaleView";
  static auto fields() {
    using R = vantolo::app::SaleView;
    return std::tuple{field("id", &R::id),
                      field("receipt_no", &R::receipt_no),
                      field("created_at", &R::created_at),
                      field("business_date", &R::business_date),
                      field("cashier", &R::cashier),
                      field("status", &R::status),
                      field("subtotal", &R::subtotal),
                      field("discount", &R::discount),
                      field("total", &R::total),
                      field("lines", &R::lines),
                      field("payments", &R::payments),
                      field("customer", &R::customer),
                      field("change", &R::change),
                      field("voided_at", &R::voided_at),
                      field("voided_by", &R::voided_by),
                      field("void_reason", &R::void_reason),
                      field("profit", &R::profit),
                      field("can_void", &R::can_void),
                      field("warnings", &R::warnings),
                      field("prescription", &R::prescription),
                      field("returns", &R::returns),
                      field("can_return", &R::can_return),
                      field("wholesale", &R::wholesale),
                      field("receipt", &R::receipt)};
  }
};
