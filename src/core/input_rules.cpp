// The input checks, each in the order its sentences are tested.
#include "core/input_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"

namespace vantolo::core {

namespace {

// The text forms live with the JSON forms, so the database, the wire and the rules agree.
constexpr const auto& kMethods = JsonEnum<PaymentMethod>::variants;
// The parse and text functions search the same table in opposite directions, so a variant added to
// it needs no change in them.
constexpr const auto& kMovements = JsonEnum<MovementType>::variants;

// Lower-case letters fail, so the caller upper-cases first. An empty text passes; the caller's
// length check deals with that.
bool reference_chars_ok(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

// Compares the text exactly, with no trimming or case folding, and answers none for a text the
// table does not list.
std::optional<PaymentMethod> parse_payment_method(std::string_view text) {
  for (auto [t, m] : kMethods)
    if (t == text) return m;
  return std::nullopt;
}

std::string_view payment_method_text(PaymentMethod m) {
  for (auto [t, v] : kMethods)
    if (v == m) return t;
  // Reached only for a value missing from the table.
  return "cash";
}

std::optional<MovementType> parse_movement_type(std::string_view text) {
  for (auto [t, m] : kMovements)
    if (t == text) return m;
  return std::nullopt;
}

std::string_view movement_type_text(MovementType m) {
  for (auto [t, v] : kMovements)
    if (v == m) return t;
  return "adjust";
}

Status check_line_qty(int64_t qty) {
  if (qty <= 0) return fail(invalid_input("each line needs a quantity of at least 1"));
  if (qty > MAX_LINE_QTY)
    return fail(invalid_input(fmt::format("{} is too many for one line", qty)));
  return {};
}

// The checks run from the cart's shape to its money, and the first failure is the one reported.
// Two lines of 2 x 500 and 1 x 300 give a subtotal of 1300; a discount of 100 leaves a total of
// 1200.
Result<SaleTotals> sale_totals(std::span<const PricedLine> lines, int64_t discount) {
  if (lines.empty()) return fail(invalid_input("the cart is empty"));
  if (lines.size() > MAX_SALE_LINES)
    return fail(invalid_input(fmt::format("a sale can have at most {} lines", MAX_SALE_LINES)));
  // Every quantity is checked before any arithmetic, so a bad quantity on the last line is
  // reported ahead of a money error on the first.
  for (const PricedLine& line : lines) VANTOLO_TRY(check_line_qty(line.qty));

  int64_t subtotal = 0;
  for (const PricedLine& line : lines) {
    auto amount = VANTOLO_TRY(money_mul(line.qty, line.unit_price));
    subtotal = VANTOLO_TRY(money_add(subtotal, amount));
  }
  if (discount < 0) return fail(invalid_input("a discount cannot be negative"));
  // Needs the finished subtotal. A discount equal to it is allowed and gives a total of 0.
  if (discount > subtotal) return fail(invalid_input("the discount is bigger than the sale"));

  int64_t profit = 0;
  for (const PricedLine& line : lines) {
    auto p = VANTOLO_TRY(line_profit(line));
    profit = VANTOLO_TRY(money_add(profit, p));
  }
  // Line profits are summed without the discount, which then comes off once for the whole sale:
  // 200 less 50 leaves 150.
  auto net_profit = VANTOLO_TRY(money_sub(profit, discount));
  // The plain subtraction cannot overflow, because the discount is already known to lie between 0
  // and the subtotal.
  return SaleTotals{subtotal, discount, subtotal - discount, net_profit};
}

// Returns a cleaned copy, so callers should keep the result rather than their input.
Result<MobileMoney> check_mobile_money(const MobileMoney& mm) {
  auto known =
      std::find(std::begin(MOBILE_MONEY_PROVIDERS), std::end(MOBILE_MONEY_PROVIDERS), mm.provider);
  if (known == std::end(MOBILE_MONEY_PROVIDERS))
    return fail(invalid_input("choose the mobile money network"));

  MobileMoney out{mm.provider, std::nullopt};
  if (mm.reference) {
    std::string cleaned = to_upper(remove_white_space(*mm.reference));
    // A reference with nothing left after cleaning counts as not given, not as an error.
    if (!cleaned.empty()) out.reference = std::move(cleaned);
  }
  if (out.reference) {
    // Only ASCII is allowed, so the byte count is the character count here.
    const std::string& r = *out.reference;
    // Lengths 4 and 40 are both accepted, measured on the cleaned text.
    if (r.size() < 4 || r.size() > 40 || !reference_chars_ok(r))
      return fail(invalid_input(
          "the transaction reference doesn't look right: copy it from the customer's message"));
  }
  return out;
}

// A total of 1000 with 300 paid now leaves 700 on credit. Paying 0 now is fine, and the checks
// ensure that the credit part is at least 1.
Result<CreditPart> credit_part(int64_t total, int64_t paid_now) {
  if (paid_now < 0) return fail(invalid_input("the amount paid now cannot be negative"));
  if (paid_now >= total)
    return fail(invalid_input("nothing is left to put on credit: take it as a cash sale"));
  return CreditPart{paid_now, total - paid_now};
}

Status check_repayment(int64_t owed, int64_t amount) {
  if (amount <= 0) return fail(invalid_input("enter the amount repaid"));
  // Tested before the comparison below, so someone without a debt gets this sentence and not "they
  // only owe" with a zero. Repaying exactly what is owed passes.
  if (owed <= 0) return fail(invalid_input("this customer owes nothing"));
  if (amount > owed)
    return fail(invalid_input(fmt::format("they only owe {}", format_money(owed))));
  return {};
}

Result<Prescription> check_prescription(const Prescription& p) {
  // The reference starts as none and is filled in only when something remains after trimming, so a
  // blank one is dropped silently.
  Prescription out{trim(p.patient), trim(p.prescriber), std::nullopt};
  if (out.patient.empty())
    return fail(invalid_input("enter the patient's name from the prescription"));
  if (out.prescriber.empty())
    return fail(invalid_input("enter the doctor or prescriber's name from the prescription"));
  if (char_count(out.patient) > 80 || char_count(out.prescriber) > 80)
    return fail(invalid_input("a name on the prescription is too long (80 characters at most)"));
  if (p.reference) {
    std::string reference = trim(*p.reference);
    if (char_count(reference) > 80)
      return fail(invalid_input("the prescription number or clinic is too long"));
    if (!reference.empty()) out.reference = std::move(reference);
  }
  return out;
}

// Reads bytes, not code points, and expects UTF-8. Tabs and line breaks count as control
// characters too.
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      // The second byte decides: C2 85 is refused, while C2 A0, the no-break space, passes.
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

AppError control_character_refusal(std::string_view label) {
  return invalid_input(fmt::format("the {} cannot hold control characters", label));
}

// Each check works on the trimmed name, which is also what is returned.
Result<std::string> check_short_name(std::string_view name) {
  std::string out = trim(name);
  if (out.empty()) return fail(invalid_input("enter a name"));
  if (char_count(out) > 40)
    return fail(invalid_input("that name is too long (40 characters at most)"));
  if (has_control_character(out)) return fail(control_character_refusal("name"));
  return out;
}

// Starts from a full copy, so settings without a rule here pass through unchanged. The first
// broken rule decides the sentence.
Result<ShopSettings> check_shop_settings(const ShopSettings& s) {
  ShopSettings out = s;
  out.name = trim(s.name);
  out.address = trim(s.address);
  out.phone = trim(s.phone);
  out.receipt_footer = trim(s.receipt_footer);
  if (out.name.empty()) return fail(invalid_input("enter the shop name"));
  if (char_count(out.name) > 60)
    return fail(invalid_input("the shop name is too long (60 characters at most)"));
  if (char_count(out.receipt_footer) > 120)
    return fail(invalid_input("the receipt message is too long (120 characters at most)"));
  // Both ends are allowed, so 1 and 60 pass. The sentence repeats the limits as separate numbers,
  // which must change along with the test.
  if (out.idle_lock_minutes < 1 || out.idle_lock_minutes > 60)
    return fail(invalid_input(fmt::format("auto-lock must be between {} and {} minutes", 1, 60)));
  if (out.cashier_discount_cap_pct > 100)
    return fail(invalid_input("the discount limit is a percentage from 0 to 100"));
  if (out.expiry_alert_days < 7 || out.expiry_alert_days > 365)
    return fail(
        invalid_input(fmt::format("expiry warning must be between {} and {} days", 7, 365)));
  return out;
}

// Has three outcomes: an error, a trimmed note, or success holding no note. A blank note is
// treated like a missing one, which fails only when required is set.
Result<std::optional<std::string>> check_money_out_note(std::optional<std::string_view> note,
                                                        bool required) {
  if (note) {
    std::string trimmed = trim(*note);
    if (!trimmed.empty()) {
      if (char_count(trimmed) > 120)
        return fail(invalid_input("the note is too long (120 characters at most)"));
      return std::optional<std::string>(std::move(trimmed));
    }
  }
  if (required) return fail(invalid_input("say what the money was for"));
  return std::optional<std::string>();
}

// Accepts 1 up to and including MAX_MONEY_OUT.
Status check_amount(int64_t amount) {
  if (amount < 1) return fail(invalid_input("enter an amount more than zero"));
  if (amount > MAX_MONEY_OUT) return fail(invalid_input("that amount is too large"));
  return {};
}

}  // namespace vantolo::core
