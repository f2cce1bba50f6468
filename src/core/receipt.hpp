// The printed receipt: the record a sale's view fills with everything the receipt shows, its
// ESC/POS layout for 58 mm and 80 mm paper (with the void banner), and the printer's test slip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vantolo::core {

// One printed line: sale lines of one item, per and price already merged.
struct ReceiptLine {
  std::string name;  // a pack line's name already says "(pack of N)"
  int64_t qty = 0;
  int64_t unit_price = 0;
  int64_t total = 0;

  bool operator==(const ReceiptLine&) const = default;
};

// One incoming payment with its printable label ("Cash", "Orange Money 12345", ...).
struct ReceiptPayment {
  std::string method;
  int64_t amount = 0;

  bool operator==(const ReceiptPayment&) const = default;
};

// Everything the receipt shows, already in printable words; money in hundredths.
struct Receipt {
  std::string shop_name;
  std::string address;  // may be empty
  std::string phone;    // may be empty
  std::string footer;   // the shop's receipt message; may be empty
  std::string receipt_no;
  std::string when;  // the sale time as the sale view writes it
  std::string cashier;
  std::vector<ReceiptLine> lines;
  int64_t subtotal = 0;
  int64_t discount = 0;
  int64_t total = 0;
  std::vector<ReceiptPayment> payments;
  std::optional<int64_t> tendered;
  std::optional<int64_t> change;
  bool voided = false;
  std::optional<std::string> customer;
  std::optional<int64_t> balance_owed;

  bool operator==(const Receipt&) const = default;
};

// 58 is narrow paper (false), 80 wide (true); anything else "invalid" "paper is 58 or 80 mm".
Result<bool> paper_is_wide(uint32_t paper_mm);

// "%d %b %Y %H:%M" in UTC: 1741183620 is "05 Mar 2025 14:07".
std::string print_time_text(int64_t unix_secs);

// The receipt's print job.
std::string receipt_bytes(const Receipt& receipt, bool wide);

// The slip that shows the owner the port, speed and paper are right: the shop's name, fixed
// sample rows, a double-size total, a ruler of digits one line wide and the till's letters.
std::string test_slip_bytes(std::string_view shop_name, std::string_view receipt_prefix,
                            std::string_view when, bool wide);

// The receipt's JSON: the members in declaration order, absent values as null.
template <> struct JsonRecord<ReceiptLine> {
  static constexpr std::string_view name = "ReceiptLine";
  static auto fields() {
    using R = ReceiptLine;
    return std::tuple{field("name", &R::name), field("qty", &R::qty),
                      field("unit_price", &R::unit_price), field("total", &R::total)};
  }
};
template <> struct JsonRecord<ReceiptPayment> {
  static constexpr std::string_view name = "ReceiptPayment";
  static auto fields() {
    using R = ReceiptPayment;
    return std::tuple{field("method", &R::method), field("amount", &R::amount)};
  }
};
template <> struct JsonRecord<Receipt> {
  static constexpr std::string_view name = "Receipt";
  static auto fields() {
    using R = Receipt;
    return std::tuple{field("shop_name", &R::shop_name),
                      field("address", &R::address),
                      field("phone", &R::phone),
                      field("footer", &R::footer),
                      field("receipt_no", &R::receipt_no),
                      field("when", &R::when),
                      field("cashier", &R::cashier),
                      field("lines", &R::lines),
                      field("subtotal", &R::subtotal),
                      field("discount", &R::discount),
                      field("total", &R::total),
                      field("payments", &R::payments),
                      field("tendered", &R::tendered),
                      field("change", &R::change),
                      field("voided", &R::voided),
                      field("customer", &R::customer),
                      field("balance_owed", &R::balance_owed)};
  }
};

}  // namespace vantolo::core
