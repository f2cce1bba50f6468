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

namespace vantolo::selling_test {
namespace {

// The far end of a pseudo-terminal stands in for the printer.
class FakePrinter {
 public:
  FakePrinter() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    port_ = ::ptsname(master_);
    held_ = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // no hang-up between jobs
  }
  ~FakePrinter() {
    ::close(held_);
    ::close(master_);
  }
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;
  const std::string& port() const { return port_; }

  // Reads until n bytes came; a port quiet for ten seconds ends the wait so a fault fails.
  std::string read(size_t n) {
    std::string got;
    char buf[4096];
    for (int idle = 0; got.size() < n && idle < 100;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        ++idle;
        continue;
      }
      const ssize_t k = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (k > 0) got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
  bool has_unread() const {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int master_ = -1;
  int held_ = -1;
  std::string port_;
};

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
