// The checks applied to what people type or send before anything is written: cart lines and
// totals, mobile money, credit, repayments, prescriptions, names, shop settings and money paid
// out, with the text forms of payment methods and stock movement types. Each check answers the
// cleaned values or one "invalid" sentence, testing in a fixed order and stopping at the first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/money.hpp"

namespace vantolo::core {

enum class PaymentMethod { Cash, MobileMoney, Credit };
enum class MovementType { Receive, Sale, Void, Adjust };

// Exact texts only ("cash", "mobile_money", "credit"); letter case counts.
std::optional<PaymentMethod> parse_payment_method(std::string_view text);
std::string_view payment_method_text(PaymentMethod m);
// Exact texts only ("receive", "sale", "void", "adjust").
std::optional<MovementType> parse_movement_type(std::string_view text);
std::string_view movement_type_text(MovementType t);

// The mobile money networks, in the order the screens list them.
inline constexpr std::string_view MOBILE_MONEY_PROVIDERS[] = {"orange", "africell", "qcell",
                                                              "other"};

struct MobileMoney {
  std::string provider;
  std::optional<std::string> reference;  // the transaction reference from the customer's message
  bool operator==(const MobileMoney&) const = default;
};

struct Prescription {
  std::string patient;
  std::string prescriber;
  std::optional<std::string> reference;  // prescription number, or the hospital or clinic
  bool operator==(const Prescription&) const = default;
};

struct SaleTotals {
  int64_t subtotal = 0;
  int64_t discount = 0;
  int64_t total = 0;
  int64_t profit = 0;
  bool operator==(const SaleTotals&) const = default;
};

// The owner-editable settings of the shop, fields in their declaration order.
struct ShopSettings {
  std::string name;
  std::string address;
  std::string phone;
  std::string receipt_footer;  // shown to people as the receipt message
  bool pharmacy_mode = false;
  uint32_t idle_lock_minutes = 5;
  uint8_t cashier_discount_cap_pct = 0;
  bool cashier_can_receive = false;
  uint32_t expiry_alert_days = 90;
  bool cashier_can_wholesale = false;
  bool operator==(const ShopSettings&) const = default;
};

// Paid now and put on credit, out of a credit sale's total.
struct CreditPart {
  int64_t paid_now = 0;
  int64_t on_credit = 0;
  bool operator==(const CreditPart&) const = default;
};

inline constexpr int64_t MAX_LINE_QTY = 100'000;
inline constexpr size_t MAX_SALE_LINES = 200;
inline constexpr int64_t MAX_MONEY_OUT = 10'000'000'000;  // Le 100,000,000.00
// The highest price of an item, as of money paid out (Le 100,000,000.00): a longer number in a
// price box is a barcode scanned into the wrong box, far more often than a price. The page's
// item form holds the same ceiling.
inline constexpr int64_t MAX_PRICE = MAX_MONEY_OUT;
// The same ceiling for a cost price, in cost units (ten-thousandths of a leone).
inline constexpr int64_t MAX_COST_PRICE = MAX_PRICE * 100;
// The sentence of a price above the ceiling.
inline constexpr std::string_view PRICE_TOO_LARGE =
    "a price can be at most Le 100,000,000.00: was a barcode scanned into a price box?";

Status check_line_qty(int64_t qty);
Result<SaleTotals> sale_totals(std::span<const PricedLine> lines, int64_t discount);
Result<MobileMoney> check_mobile_money(const MobileMoney& mm);
Result<CreditPart> credit_part(int64_t total, int64_t paid_now);
Status check_repayment(int64_t owed, int64_t amount);
Result<Prescription> check_prescription(const Prescription& p);
// Whether the text holds a control character (U+0000 to U+001F, U+007F to U+009F). Names and
// the other one-line texts refuse them, typed or imported alike: a NUL cuts a text short in a
// workbook, and a line break or an escape would reach the receipt printer.
bool has_control_character(std::string_view text);
// "the {label} cannot hold control characters", the refusal of such a text.
AppError control_character_refusal(std::string_view label);
// People's names and category names: trimmed, 1 to 40 characters, no control character.
Result<std::string> check_short_name(std::string_view name);
// Trims the name, address, phone and receipt footer, then checks the limits.
Result<ShopSettings> check_shop_settings(const ShopSettings& s);
Result<std::optional<std::string>> check_money_out_note(std::optional<std::string_view> note,
                                                        bool required);
Status check_amount(int64_t amount);

// ---- JSON forms: the one reader and writer of each record ----------------------------------

// A text, or an object whose only key is the text and whose value is null.
template <> struct JsonEnum<PaymentMethod> {
  static constexpr std::string_view name = "PaymentMethod";
  static constexpr std::array<std::pair<std::string_view, PaymentMethod>, 3> variants{{
      {"cash", PaymentMethod::Cash},
      {"mobile_money", PaymentMethod::MobileMoney},
      {"credit", PaymentMethod::Credit},
  }};
};

template <> struct JsonEnum<MovementType> {
  static constexpr std::string_view name = "MovementType";
  static constexpr std::array<std::pair<std::string_view, MovementType>, 4> variants{{
      {"receive", MovementType::Receive},
      {"sale", MovementType::Sale},
      {"void", MovementType::Void},
      {"adjust", MovementType::Adjust},
  }};
};

template <> struct JsonRecord<MobileMoney> {
  static constexpr std::string_view name = "MobileMoney";
  static auto fields() {
    return std::tuple{field("provider", &MobileMoney::provider),
                      field("reference", &MobileMoney::reference)};
  }
};

template <> struct JsonRecord<Prescription> {
  static constexpr std::string_view name = "Prescription";
  static auto fields() {
    return std::tuple{field("patient", &Prescription::patient),
                      field("prescriber", &Prescription::prescriber),
                      field("reference", &Prescription::reference)};
  }
};

// Every member is required except cashier_can_wholesale, which is false when absent.
template <> struct JsonRecord<ShopSettings> {
  static constexpr std::string_view name = "ShopSettings";
  static auto fields() {
    return std::tuple{
        field("name", &ShopSettings::name),
        field("address", &ShopSettings::address),
        field("phone", &ShopSettings::phone),
        field("receipt_footer", &ShopSettings::receipt_footer),
        field("pharmacy_mode", &ShopSettings::pharmacy_mode),
        field("idle_lock_minutes", &ShopSettings::idle_lock_minutes),
        field("cashier_discount_cap_pct", &ShopSettings::cashier_discount_cap_pct),
        field("cashier_can_receive", &ShopSettings::cashier_can_receive),
        field("expiry_alert_days", &ShopSettings::expiry_alert_days),
        field_or("cashier_can_wholesale", &ShopSettings::cashier_can_wholesale, false)};
  }
};

template <> struct JsonRecord<SaleTotals> {
  static constexpr std::string_view name = "SaleTotals";
  static auto fields() {
    return std::tuple{field("subtotal", &SaleTotals::subtotal),
                      field("discount", &SaleTotals::discount), field("total", &SaleTotals::total),
                      field("profit", &SaleTotals::profit)};
  }
};

}  // namespace vantolo::core
