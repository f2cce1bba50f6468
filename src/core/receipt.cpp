// Receipt and test slip layouts over the ESC/POS builder.
#include "core/receipt.hpp"

#include <fmt/format.h>

#include "core/dates.hpp"
#include "core/escpos.hpp"
#include "core/money.hpp"

namespace vantolo::core {

namespace {

// The header's large name, set back to normal size and weight so later lines start plain.
void big_bold_line(EscPosBuffer& b, std::string_view text) {
  // Weight and size are switched on as a pair and off in the reverse order. Both must be off on
  // return, because receipt_bytes goes straight on to the address or to the ruled-off details
  // without resetting them.
  b.bold(true);
  b.double_size(true);
  b.text_line(text);
  b.double_size(false);
  b.bold(false);
}

// The total is laid out at the double-size width, so a long amount crowds out "TOTAL".
void total_line(EscPosBuffer& b, int64_t total) {
  b.bold(true);
  b.double_size(true);
  b.two_columns("TOTAL", format_money(total));
  b.double_size(false);
  b.bold(false);
}

// Both print jobs end here. The paper is fed on before the cut so that the last printed line has
// passed the cutter.
void finish(EscPosBuffer& b) {
  b.feed(3);
  b.cut();
}

}  // namespace

Result<bool> paper_is_wide(uint32_t paper_mm) {
  if (paper_mm == 58) return false;
  if (paper_mm == 80) return true;
  return fail(invalid_input("paper is 58 or 80 mm"));
}

std::string print_time_text(int64_t unix_secs) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floor division, so a time before 1970 still falls on the right day.
  int64_t days = unix_secs / 86400;
  // The remainder has the sign of unix_secs, because C++ division truncates towards zero. For -1
  // the quotient is 0 and the remainder -1; the step below turns them into day -1 and second
  // 86399, which prints as 31 Dec 1969 23:59.
  int64_t secs = unix_secs % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const CivilDate d = civil_from_days(days);
  // For 1741183620 the day number is 20152 with 50820 seconds left: 50820 / 3600 is 14 and the
  // remaining 420 seconds are 7 minutes, so "14:07". Seconds are dropped, not rounded.
  return fmt::format("{:02} {} {:04} {:02}:{:02}", d.day, kMonths[d.month - 1], d.year, secs / 3600,
                     secs % 3600 / 60);
}

std::string receipt_bytes(const Receipt& r, bool wide) {
  EscPosBuffer b(wide);
  b.align(ESCPOS_ALIGN_CENTRE);
  big_bold_line(b, r.shop_name);
  if (!r.address.empty()) b.text_line(r.address);
  if (!r.phone.empty()) b.text_line(r.phone);
  if (r.voided) big_bold_line(b, "*** VOID ***");
  b.align(ESCPOS_ALIGN_LEFT);
  b.rule();

  b.two_columns(fmt::format("Receipt {}", r.receipt_no), "");
  b.two_columns(r.when, "");
  b.two_columns(fmt::format("Served by {}", r.cashier), "");
  b.rule();

  for (const auto& line : r.lines) {
    b.text_line(line.name);
    // Quantity, price and total are printed as the record gives them. Nothing here multiplies or
    // adds, so whoever fills the Receipt must make the amounts agree.
    b.two_columns(fmt::format("  {} x {}", line.qty, format_money(line.unit_price)),
                  format_money(line.total));
  }
  b.rule();

  // Without a discount both rows are left out and only the total is shown. The discount is held as
  // a positive amount and the minus is added here: 5000 prints as "-Le 50.00".
  if (r.discount > 0) {
    b.two_columns("Subtotal", format_money(r.subtotal));
    b.two_columns("Discount", fmt::format("-{}", format_money(r.discount)));
  }
  total_line(b, r.total);
  for (const auto& p : r.payments) b.two_columns(p.method, format_money(p.amount));
  // Only an absent value drops the row; a change of zero that is present is still printed.
  if (r.tendered) b.two_columns("Paid", format_money(*r.tendered));
  if (r.change) b.two_columns("Change", format_money(*r.change));

  // The balance sits inside the customer block, so a balance in a record without a customer is not
  // printed.
  if (r.customer) {
    b.rule();
    b.two_columns("Customer", *r.customer);
    if (r.balance_owed) {
      b.bold(true);
      b.two_columns("Balance owed", format_money(*r.balance_owed));
      b.bold(false);
    }
  }
  b.rule();

  if (!r.footer.empty()) {
    b.align(ESCPOS_ALIGN_CENTRE);
    b.text_line(r.footer);
  }
  finish(b);
  return b.bytes();
}

std::string test_slip_bytes(std::string_view shop_name, std::string_view receipt_prefix,
                            std::string_view when, bool wide) {
  EscPosBuffer b(wide);
  b.align(ESCPOS_ALIGN_CENTRE);
  // The slip turns double size on before bold, the other way round from the receipt's header.
  b.double_size(true);
  b.bold(true);
  b.text_line(shop_name);
  b.double_size(false);
  b.bold(false);
  b.text_line("PRINTER TEST");
  b.text_line(when);
  b.align(ESCPOS_ALIGN_LEFT);
  b.rule();

  // The sample amounts add up to the fixed total below, 10.00 + 1,250.00 = 1,260.00, so change
  // them together. The second name is long on purpose, to show how an overlong left column comes
  // out beside its amount.
  b.two_columns("Paracetamol 500mg x2", "Le 10.00");
  b.two_columns("A very long item name that will not fit on the line", "Le 1,250.00");
  b.rule();
  b.bold(true);
  b.double_size(true);
  b.two_columns("TOTAL", "Le 1,260.00");
  b.double_size(false);
  b.bold(false);

  // Ten digits are added at a time until the line is full, then the excess is cut off. At a width
  // of 32, four rounds give 40 digits and the ruler is cut to 32, ending in "01".
  std::string ruler;
  while (ruler.size() < b.width()) ruler += "0123456789";
  ruler.resize(b.width());
  b.text_line(ruler);

  b.align(ESCPOS_ALIGN_CENTRE);
  b.text_line(fmt::format("Till {}: if you can read this, it works", receipt_prefix));
  finish(b);
  return b.bytes();
}

}  // namespace vantolo::core
