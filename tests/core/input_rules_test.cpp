// The input checks: each sentence, the order in which they are tested, and the cleaned values.
#include "core/input_rules.hpp"

#include <gtest/gtest.h>

namespace vantolo::core {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An accepted value gives "", so one comparison covers both outcomes in the tables below. A
// refusal must also carry the code "invalid", which is checked here on the way and therefore needs
// no column of its own.
template <typename T> std::string error_of(const std::expected<T, AppError>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().code(), "invalid");
  return r.error().message();
}

TEST(TextForms, ParseOnlyTheExactTexts) {
  EXPECT_EQ(parse_payment_method("cash"), PaymentMethod::Cash);
  EXPECT_EQ(parse_payment_method("mobile_money"), PaymentMethod::MobileMoney);
  EXPECT_EQ(parse_payment_method("credit"), PaymentMethod::Credit);
  for (const char* t : {"Cash", " cash", "mobile money", ""})
    EXPECT_EQ(parse_payment_method(t), std::nullopt);
  // Going from value to text and back fails if the writer and the parser disagree on a spelling,
  // without repeating the spellings here.
  for (auto m : {PaymentMethod::Cash, PaymentMethod::MobileMoney, PaymentMethod::Credit})
    EXPECT_EQ(parse_payment_method(payment_method_text(m)), m);
  for (auto t :
       {MovementType::Receive, MovementType::Sale, MovementType::Void, MovementType::Adjust})
    EXPECT_EQ(parse_movement_type(movement_type_text(t)), t);
  EXPECT_EQ(parse_movement_type("Sale"), std::nullopt);
}

TEST(LineQty, AllowsOneToOneHundredThousand) {
  EXPECT_EQ(error_of(check_line_qty(1)), "");
  EXPECT_EQ(error_of(check_line_qty(100000)), "");
  EXPECT_EQ(error_of(check_line_qty(0)), "each line needs a quantity of at least 1");
  EXPECT_EQ(error_of(check_line_qty(-4)), "each line needs a quantity of at least 1");
  EXPECT_EQ(error_of(check_line_qty(100001)), "100001 is too many for one line");
}

TEST(SaleTotals, ChecksLinesBeforeTheDiscount) {
  const PricedLine one{1, 100, 0, 1};
  struct Case {
    std::vector<PricedLine> lines;
    int64_t discount;
    const char* error;
  };
  // Several rows hold two faults to pin the order: an empty cart with discount -5 reports the
  // cart, and a zero quantity with discount -1 reports the line. The last row multiplies 100000 by
  // INT64_MAX / 1000, about a hundred times what int64_t holds, so it must be refused and not
  // wrap.
  const std::vector<Case> cases = {
      {{}, -5, "the cart is empty"},
      {std::vector<PricedLine>(201, one), 0, "a sale can have at most 200 lines"},
      {{one, {0, 100, 0, 1}}, -1, "each line needs a quantity of at least 1"},
      {{one, {100001, 1, 0, 1}}, 0, "100001 is too many for one line"},
      {{one}, -1, "a discount cannot be negative"},
      {{one}, 101, "the discount is bigger than the sale"},
      {{{100000, INT64_MAX / 1000, 0, 1}}, 0, "that amount is too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(sale_totals(c.lines, c.discount)), c.error);
  // 200 lines is the last accepted count, next to the 201 refused above.
  EXPECT_TRUE(sale_totals(std::vector<PricedLine>(200, one), 0));
  // A discount equal to the whole sale is allowed: 100 less 100 leaves a total of 0, while 101 is
  // refused above.
  EXPECT_EQ(sale_totals(std::vector<PricedLine>{one}, 100), (SaleTotals{100, 100, 0, 0}));
}

TEST(SaleTotals, AddsLinesAndProfitLessDiscount) {
  const std::vector<PricedLine> lines{{2, 500, 30000, 1}, {1, 900, 5000, 10}};
  // The lines add up to 2 * 500 + 900 = 1900, and the discount leaves 1800. The cost is 2 * 30000
  // * 1 + 1 * 5000 * 10 = 110000 in hundredths, so 1100, and the profit is 1800 - 1100 = 700. The
  // discount thus comes off the profit as well.
  EXPECT_EQ(sale_totals(lines, 100), (SaleTotals{1900, 100, 1800, 700}));
}

TEST(MobileMoney, NeedsAKnownNetworkAndAPlausibleReference) {
  struct Case {
    MobileMoney in;
    std::optional<std::string> reference;
    const char* error;
  };
  // The table keeps pointers into this string, so it has to be declared before the table and stay
  // unchanged while the cases run.
  const std::string bad_ref =
      "the transaction reference doesn't look right: copy it from the customer's message";
  // Blanks go from inside the reference too, and letters become capitals: " ab 12-3.x " gives
  // "AB12-3.X". What remains may have 4 to 40 characters, so "abc" and 41 sevens fail. A reference
  // of blanks counts as none and is accepted, but the network has to match exactly, so "Orange" is
  // refused.
  const std::vector<Case> cases = {
      {{"orange", " ab 12-3.x "}, "AB12-3.X", ""},
      {{"qcell", "\u00A0ab\tcd "}, "ABCD", ""},
      {{"other", std::nullopt}, std::nullopt, ""},
      {{"africell", "   "}, std::nullopt, ""},
      {{"africell", std::string(40, '7')}, std::string(40, '7'), ""},
      {{"Orange", "ABCD"}, std::nullopt, "choose the mobile money network"},
      {{"", std::nullopt}, std::nullopt, "choose the mobile money network"},
      {{"orange", "abc"}, std::nullopt, bad_ref.c_str()},
      {{"orange", "ab/1234"}, std::nullopt, bad_ref.c_str()},
      {{"orange", std::string(41, '7')}, std::nullopt, bad_ref.c_str()},
      {{"orange", "\u00E91234"}, std::nullopt, bad_ref.c_str()},
  };
  for (const auto& c : cases) {
    auto r = check_mobile_money(c.in);
    EXPECT_EQ(error_of(r), c.error) << c.in.provider;
    // A refused result holds no value, and dereferencing it would be undefined, so the cleaned
    // value is compared on success alone.
    if (r) {
      EXPECT_EQ(*r, (MobileMoney{c.in.provider, c.reference}));
    }
  }
}

TEST(CreditPart, LeavesSomethingOnCredit) {
  EXPECT_EQ(credit_part(1000, 0), (CreditPart{0, 1000}));
  // The edge of the rule: 999 paid of 1000 leaves 1 on credit and passes, while paying the full
  // 1000 leaves 0 and is refused.
  EXPECT_EQ(credit_part(1000, 999), (CreditPart{999, 1}));
  EXPECT_EQ(error_of(credit_part(1000, 1000)),
            "nothing is left to put on credit: take it as a cash sale");
  EXPECT_EQ(error_of(credit_part(1000, -1)), "the amount paid now cannot be negative");
}

TEST(Repayment, ChecksAmountThenDebt) {
  EXPECT_EQ(error_of(check_repayment(500, 500)), "");
  // The debt comes first and the amount second. Here both are wrong, and the sentence about the
  // amount wins; with amount 5 the same zero debt is reported instead.
  EXPECT_EQ(error_of(check_repayment(0, -1)), "enter the amount repaid");
  EXPECT_EQ(error_of(check_repayment(0, 5)), "this customer owes nothing");
  // Amounts are in hundredths, so a debt of 125000 is shown as Le 1,250.00, and one hundredth more
  // is already too much.
  EXPECT_EQ(error_of(check_repayment(125000, 125001)), "they only owe Le 1,250.00");
}

TEST(Prescription, TrimsAndLimitsNamesInCharacters) {
  const std::string accented80 = repeat("\u00E9", 80);  // 160 bytes, 80 characters
  struct Case {
    Prescription in;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{" Fatmata ", " Dr Kamara ", " Rx-12 "}, ""},
      {{accented80, "Dr K", std::nullopt}, ""},
      {{accented80 + "\u00E9", "Dr K", std::nullopt},
       "a name on the prescription is too long (80 characters at most)"},
      {{"P", accented80 + "x", std::nullopt},
       "a name on the prescription is too long (80 characters at most)"},
      {{"  ", "", std::nullopt}, "enter the patient's name from the prescription"},
      {{"P", "\u3000", std::nullopt},
       "enter the doctor or prescriber's name from the prescription"},
      {{"P", "D", std::string(81, 'r')}, "the prescription number or clinic is too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check_prescription(c.in)), c.error);
  EXPECT_EQ(check_prescription({" Fatmata ", " Dr Kamara ", " Rx-12 "}),
            (Prescription{"Fatmata", "Dr Kamara", "Rx-12"}));
  // A reference of blanks becomes no reference, so later code needs to test for one form of
  // absence.
  EXPECT_EQ(check_prescription({"P", "D", "  "})->reference, std::nullopt);
}

TEST(ShortName, TrimsAndAllowsFortyCharacters) {
  EXPECT_EQ(check_short_name("  Aminata  "), "Aminata");
  EXPECT_EQ(check_short_name(repeat("\u00F1", 40)), repeat("\u00F1", 40));
  EXPECT_EQ(error_of(check_short_name(repeat("\u00F1", 41))),
            "that name is too long (40 characters at most)");
  EXPECT_EQ(error_of(check_short_name(" \u00A0 ")), "enter a name");
}

// C0 controls, DEL and C1 controls inside a text; no-break space and letters are no controls.
TEST(ShortName, RefusesControlCharacters) {
  struct Case {
    std::string text;
    bool control;
  };
  // The length 8 is needed because a plain literal would end at the NUL. C1 controls are judged as
  // code points: "Á" has the byte 0x81 inside it, yet it is a letter. A lone \xC2 is ill-formed
  // but is not counted as a control.
  const Case cases[] = {
      {std::string("Ami\0nata", 8), true},
      {"Ami\tnata", true},
      {"Ami\nnata", true},
      {"Ami\x1B[2Jnata", true},
      {"Ami\x7Fnata", true},
      {"Ami\u0085nata", true},
      {"Ami\u009Fnata", true},
      {"Ami\u00A0nata", false},
      {"Ámìnàtà", false},
      {"Aminata \u00F1", false},
      {"\xC2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_control_character(c.text), c.control) << c.text;
    if (c.control) {
      EXPECT_EQ(error_of(check_short_name(c.text)), "the name cannot hold control characters");
    }
  }
}

TEST(ShopSettingsCheck, TrimsTextsAndChecksLimitsInOrder) {
  // The values go in by position: 5 is the auto-lock in minutes, 10 the discount limit in percent
  // and 90 the expiry warning in days. A reordering of the members of ShopSettings would shift
  // them.
  const ShopSettings base{
      "Kamara Pharmacy", "1 Main Rd", "076", "Thank you", true, 5, 10, false, 90, false};
  struct Case {
    void (*change)(ShopSettings&);
    const char* error;
  };
  // Both ends of each range are tried from inside and outside, such as 60 and 61 minutes. The row
  // with a blank name and a 121-character footer shows that the name is tested first.
  const Case cases[] = {
      {[](ShopSettings&) {}, ""},
      {[](ShopSettings& s) { s.name = std::string(60, 'n'); }, ""},
      {[](ShopSettings& s) {
         s.idle_lock_minutes = 1;
         s.expiry_alert_days = 7;
         s.cashier_discount_cap_pct = 100;
       },
       ""},
      {[](ShopSettings& s) {
         s.idle_lock_minutes = 60;
         s.expiry_alert_days = 365;
       },
       ""},
      {[](ShopSettings& s) {
         s.name = "   ";
         s.receipt_footer = std::string(121, 'f');
       },
       "enter the shop name"},
      {[](ShopSettings& s) { s.name = std::string(61, 'n'); },
       "the shop name is too long (60 characters at most)"},
      {[](ShopSettings& s) { s.receipt_footer = std::string(121, 'f'); },
       "the receipt message is too long (120 characters at most)"},
      {[](ShopSettings& s) { s.idle_lock_minutes = 0; },
       "auto-lock must be between 1 and 60 minutes"},
      {[](ShopSettings& s) { s.idle_lock_minutes = 61; },
       "auto-lock must be between 1 and 60 minutes"},
      {[](ShopSettings& s) { s.cashier_discount_cap_pct = 101; },
       "the discount limit is a percentage from 0 to 100"},
      {[](ShopSettings& s) { s.expiry_alert_days = 6; },
       "expiry warning must be between 7 and 365 days"},
      {[](ShopSettings& s) { s.expiry_alert_days = 366; },
       "expiry warning must be between 7 and 365 days"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    ShopSettings s = base;
    c.change(s);
    EXPECT_EQ(error_of(check_shop_settings(s)), c.error);
  }
  ShopSettings padded = base;
  padded.name = " Kamara Pharmacy\u00A0";
  padded.address = " 1 Main Rd ";
  padded.phone = "\t076";
  padded.receipt_footer = "Thank you\n";
  // Comparing with base as a whole shows that trimming changes the four texts and leaves the other
  // settings alone.
  EXPECT_EQ(check_shop_settings(padded), base);
}

TEST(MoneyOut, NoteAndAmountLimits) {
  // The flag says whether a note is required. Calling value() throws on a refusal, so a wrongly
  // refused note fails the test here.
  EXPECT_EQ(check_money_out_note(std::string(120, 'n'), true).value(), std::string(120, 'n'));
  EXPECT_EQ(check_money_out_note("  fuel ", false).value(), "fuel");
  // Blanks become nullopt when the note is optional, and the same blanks are refused below when it
  // is required.
  EXPECT_EQ(check_money_out_note(" ", false).value(), std::nullopt);
  EXPECT_EQ(check_money_out_note(std::nullopt, false).value(), std::nullopt);
  EXPECT_EQ(error_of(check_money_out_note(std::string(121, 'n'), false)),
            "the note is too long (120 characters at most)");
  EXPECT_EQ(error_of(check_money_out_note("  ", true)), "say what the money was for");
  EXPECT_EQ(error_of(check_money_out_note(std::nullopt, true)), "say what the money was for");

  EXPECT_EQ(error_of(check_amount(1)), "");
  // The upper limit is inclusive and lies beyond 32 bits, so the amount has to stay a 64-bit
  // value.
  EXPECT_EQ(error_of(check_amount(10000000000)), "");
  EXPECT_EQ(error_of(check_amount(10000000001)), "that amount is too large");
  EXPECT_EQ(error_of(check_amount(0)), "enter an amount more than zero");
}

}  // namespace
}  // namespace vantolo::core
