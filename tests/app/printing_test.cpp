// The printing operations over a real database and a real pseudo-terminal: the owner's test
// slip reaches the port, a cashier's and a wrong paper width send nothing, a receipt record
// prints as laid out.
#include "app/sales/printing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>

#include "app/setup.hpp"
#include "app_fixture.hpp"
#include "support/fake_printer.hpp"

namespace vantolo::app::test {
namespace {

using testing::FakePrinter;

// Runs the serial printing calls against a fake printer that each test gets afresh from the
// fixture. Test slips and the port list go through the app and depend on who is signed in, while
// receipts need only a record and a target. Successful prints are compared byte for byte with what
// the core layout functions return, and refusals by their error code or message.
class Printing : public AppTest {
 protected:
  PrintTarget target(uint32_t paper_mm) const { return {printer.port(), 9600, paper_mm}; }
  FakePrinter printer;
};

TEST_F(Printing, TheOwnersTestSlipReachesThePort) {
  set_up_shop();
  for (uint32_t mm : {58u, 80u}) {
    // The fixture's clock stands at 2027-01-15 08:00:00 UTC; the till's letters are "A".
    const std::string want = core::test_slip_bytes("Kings", "A", "15 Jan 2027 08:00", mm == 80);
    // The reader starts first on its own thread, so the bytes are drained while the print call
    // writes. If the assertion below fails, the future's destructor still waits for this read to
    // end.
    auto reader = std::async(std::launch::async, [&] { return printer.read(want.size()); });
    auto printed = print_test_serial(*app, target(mm));
    ASSERT_TRUE(printed) << printed.error().debug();
    EXPECT_EQ(reader.get(), want);
    // The read asked for exactly the expected length, so only this check catches extra bytes after
    // the slip.
    EXPECT_FALSE(printer.has_unread());
  }
}

TEST_F(Printing, ACashierOrNobodyGetsNoTestSlip) {
  set_up_shop();
  const std::string cashier = add("Sia", Role::Cashier, "5678");
  ASSERT_TRUE(sign_in(*app, cashier, "5678"));
  // 57 is no valid width, yet the cashier still gets "forbidden": the role is checked before the
  // paper.
  for (uint32_t mm : {58u, 57u, 80u}) {
    auto printed = print_test_serial(*app, target(mm));
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().code(), "forbidden");
    EXPECT_EQ(printed.error().message(), "you don't have access to that");
  }
  auto listed = list_serial_ports(*app);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code(), "forbidden");

  sign_out(*app);
  auto printed = print_test_serial(*app, target(58));
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().code(), "signed_out");
  // Covers the cashier's three attempts as well as the signed-out one.
  EXPECT_FALSE(printer.has_unread());
}

TEST_F(Printing, AnotherPaperWidthIsRefusedBeforeThePortIsOpened) {
  set_up_shop();
  core::Receipt receipt;
  receipt.shop_name = "Kings";
  for (uint32_t mm : {0u, 57u, 76u}) {
    auto slip = print_test_serial(*app, target(mm));
    ASSERT_FALSE(slip);
    EXPECT_EQ(slip.error().message(), "paper is 58 or 80 mm");
    // Receipts take no app, so this path must refuse the width by itself.
    auto printed = print_receipt(receipt, target(mm));
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message(), "paper is 58 or 80 mm");
  }
  EXPECT_FALSE(printer.has_unread());
}

TEST_F(Printing, AReceiptRecordPrintsAsLaidOutForThePaper) {
  core::Receipt r;
  r.shop_name = "Kings";
  r.receipt_no = "A-000001";
  r.when = "15 Jan 2027 08:00";
  r.cashier = "Owner";
  // The figures agree: 2 at 250 make 500, and 1000 tendered leaves 500 change.
  r.lines = {{"Bread", 2, 250, 500}};
  r.subtotal = r.total = 500;
  r.payments = {{"Cash", 500}};
  r.tendered = 1000;
  r.change = 500;
  r.voided = true;
  for (uint32_t mm : {58u, 80u}) {
    const std::string want = core::receipt_bytes(r, mm == 80);
    auto reader = std::async(std::launch::async, [&] { return printer.read(want.size()); });
    auto printed = print_receipt(r, target(mm));
    ASSERT_TRUE(printed) << printed.error().debug();
    EXPECT_EQ(reader.get(), want);
  }
}

TEST_F(Printing, APrinterThatIsNotThereNamesThePort) {
  core::Receipt r;
  // The width is valid, so the call gets as far as opening the port.
  auto printed = print_receipt(r, {"/dev/ttyUSB-none", 9600, 58});
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().code(), "invalid");
  EXPECT_EQ(printed.error().message(),
            "could not open /dev/ttyUSB-none: No such file or directory. Is the printer on and "
            "paired?");
}

TEST_F(Printing, TheOwnerListsThePorts) {
  set_up_shop();
  auto listed = list_serial_ports(*app);
  ASSERT_TRUE(listed) << listed.error().debug();
  // An empty list counts as sorted, so a machine without serial ports passes too.
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
}

}  // namespace
}  // namespace vantolo::app::test
