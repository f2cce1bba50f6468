// A sale's receipt printed by the sale's id through the dispatcher: the bytes the sale view's
// receipt lays out reach a pseudo-terminal, a voided sale prints again with its banner, and the
// sale is looked up before the paper is judged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>

#include "core/receipt.hpp"
#include "selling_fixture.hpp"
#include "support/fake_printer.hpp"

namespace vantolo::selling_test {
namespace {

using testing::FakePrinter;

class ReceiptPrinting : public ::testing::Test, protected SellingTill {
 protected:
  void SetUp() override {
    open(false);
    add_item({.id = "rice", .name = "Rice", .sell_price = 1250, .base_unit = "cup"});
    receive("rice", 100);
  }
  void TearDown() override { close(); }

  Json job(const std::string& id, uint32_t paper) const {
    return {{"id", id}, {"port", printer.port()}, {"baud", 9600}, {"paperMm", paper}};
  }
  // The bytes the view's own receipt lays out, which the printer must receive exactly.
  core::Receipt receipt_of(const std::string& id) {
    auto read = core::read_json<core::Receipt>(plain(ok("get_sale", {{"id", id}}))["receipt"]);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : core::Receipt{};
  }
  // Prints and answers what the printer received.
  std::string print(const std::string& id, uint32_t paper, size_t expect) {
    auto reader = std::async(std::launch::async, [&] { return printer.read(expect); });
    auto answer = call("print_receipt", job(id, paper));
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
    return reader.get();
  }

  FakePrinter printer;
};

TEST_F(ReceiptPrinting, TheSalesReceiptReachesThePortOnBothPapersAndAgainAfterAVoid) {
  Json sale = cart(new_id(), {line("rice", 2, 1250)});
  sale["tendered"] = 5000;
  const std::string id = sell(sale)["id"].get<std::string>();
  const core::Receipt receipt = receipt_of(id);
  ASSERT_EQ(receipt.change, 2500);

  for (uint32_t mm : {58u, 80u}) {
    const std::string want = core::receipt_bytes(receipt, mm == 80);
    EXPECT_EQ(print(id, mm, want.size()), want) << mm << " mm";
    EXPECT_FALSE(printer.has_unread());
  }

  // Nothing is stored by printing: after a void the same sale prints again with its banner.
  ok("void_sale", {{"id", id}, {"reason", "wrong item"}, {"ownerPin", nullptr}});
  const core::Receipt voided = receipt_of(id);
  ASSERT_TRUE(voided.voided);
  const std::string want = core::receipt_bytes(voided, false);
  const std::string got = print(id, 58, want.size());
  EXPECT_EQ(got, want);
  EXPECT_NE(got.find("*** VOID ***"), std::string::npos);
}

TEST_F(ReceiptPrinting, AnUnknownSaleIsNotFoundWhateverThePaperAndAWrongPaperSendsNothing) {
  const std::string id = sell(cart(new_id(), {line("rice", 1, 1250)}))["id"].get<std::string>();
  struct Case {
    std::string id;
    uint32_t paper;
    std::string message;
  };
  for (const Case& c : {Case{new_id(), 76, "sale not found"}, Case{new_id(), 58, "sale not found"},
                        Case{id, 76, "paper is 58 or 80 mm"}}) {
    EXPECT_EQ(refusal("print_receipt", job(c.id, c.paper)), c.message) << c.id << " " << c.paper;
  }
  EXPECT_FALSE(printer.has_unread());

  // Signed out, nothing is loaded and nothing is sent.
  ok("sign_out");
  auto answer = call("print_receipt", job(id, 58));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "signed_out");
  EXPECT_FALSE(printer.has_unread());
}

}  // namespace
}  // namespace vantolo::selling_test
