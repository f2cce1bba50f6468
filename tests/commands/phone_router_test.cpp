// The phone command router over a real till database: the phone's own sign-in beside the till's,
// argument records read from objects and arrays with the reader's text inside one sentence, the
// till-only names refused, and results that reach the phone as on the till.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/stock/stock.hpp"
#include "commands/dispatcher.hpp"
#include "hub/phones.hpp"
#include "net/gzip.hpp"
#include "selling_fixture.hpp"

namespace vantolo::selling_test {
namespace {

class PhoneRouter : public ::testing::Test, protected SellingTill {
 protected:
  void SetUp() override {
    open(false);
    add_item({.id = "rice", .name = "Rice", .sell_price = 1250, .base_unit = "cup"});
    sign_in(owner_id, "1234");
    receive("rice", 100);
    phone = app::App::create(shared(), till()->transport());
  }
  void TearDown() override { close(); }

  core::Result<Json> phone_call(const std::string& name, Json args = Json::object()) {
    return commands::dispatch_phone_command(phone, name, std::move(args));
  }
  // The message of a refusal that must be "invalid".
  std::string invalid(const std::string& name, Json args) {
    auto r = phone_call(name, std::move(args));
    if (r) {
      ADD_FAILURE() << name << " answered " << r->dump();
      return "";
    }
    EXPECT_EQ(core::error_body(r.error())["code"], "invalid") << name;
    return r.error().message();
  }
  void phone_sign_in() {
    auto r = phone_call("sign_in", {{"userId", owner_id}, {"pin", "1234"}});
    ASSERT_TRUE(r) << r.error().message();
  }

  std::shared_ptr<app::App> phone;
};

TEST_F(PhoneRouter, TillOnlyAndUnknownNamesGetOneSentenceAndRunNothing) {
  for (const char* name : {"make_backup", "print_receipt", "import_commit", "sync_now",
                           "become_main_computer", "install_update", "report_xlsx", "setup_shop",
                           "restart_app", "Get_sale", "get_sale ", "no_such_command", ""}) {
    EXPECT_EQ(invalid(name, Json::object()), "that works on a till, not in a phone's browser")
        << "name: '" << name << "'";
  }
}

TEST_F(PhoneRouter, ArgumentsAreReadAsOneRecordWithTheReadersTextInsideOneSentence) {
  const std::string prefix = "the request wasn't understood: ";
  struct Case {
    const char* command;
    Json args;
    std::string reader_text;
  };
  const std::vector<Case> cases = {
      {"get_sale", Json::object(), "missing field `id`"},
      {"get_sale", {{"id", 5}}, "invalid type: integer `5`, expected a string"},
      {"get_sale", nullptr, "invalid type: null, expected struct A"},
      {"get_sale", "abc", "invalid type: string \"abc\", expected struct A"},
      {"sign_in", Json::array({owner_id}), "invalid length 1, expected struct A with 2 elements"},
      {"sign_in", Json::array({owner_id, "1234", "x"}),
       "invalid length 3, expected fewer elements in array"},
      {"recent_activity", {{"limit", -1}}, "invalid value: integer `-1`, expected u32"},
      {"recent_activity", {{"limit", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {"void_sale", {{"id", "x"}, {"reason", 7}}, "invalid type: integer `7`, expected a string"},
  };
  // Signed out on the phone: a reading refusal comes before the session check.
  for (const auto& c : cases) {
    EXPECT_EQ(invalid(c.command, c.args), prefix + c.reader_text)
        << c.command << " " << c.args.dump();
  }
}

TEST_F(PhoneRouter, APhoneSignsInOnItsOwnAndReadsKeyedOrPositionalArguments) {
  // Signed out on the phone while the till is signed in: the method's own refusal.
  auto before = phone_call("get_sale", {{"id", "nope"}});
  ASSERT_FALSE(before);
  EXPECT_EQ(core::error_body(before.error())["code"], "signed_out");

  // The array form, in the row's key order.
  auto session = phone_call("sign_in", Json::array({owner_id, "1234"}));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ((*session)["user_id"], owner_id);

  // Rows without arguments look at nothing, whatever the value is.
  for (const Json& args : {Json("text"), Json::array(), Json{{"unrelated", 1}}, Json()}) {
    auto items = phone_call("list_items", args);
    ASSERT_TRUE(items) << args.dump() << ": " << items.error().message();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0]["id"], "rice");
  }

  // A sale through the phone, the same id twice: one sale, one number.
  Json sale = cart(new_id(), {line("rice", 2, 1250)});
  sale["tendered"] = 5000;
  auto first = phone_call("complete_sale", {{"sale", sale}, {"ignored", true}});
  ASSERT_TRUE(first) << first.error().message();
  auto again = phone_call("complete_sale", Json::array({sale}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*first)["receipt_no"], "A-000001");
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), 1);

  // The reply's keys reach the phone in byte order.
  std::string text = first->dump();
  EXPECT_LT(text.find("\"business_date\""), text.find("\"can_return\""));
  EXPECT_LT(text.find("\"can_return\""), text.find("\"receipt_no\""));

  // An absent and a null optional key read alike: the PIN is not given.
  auto absent = phone_call("void_sale", {{"id", "nope"}, {"reason", "x"}});
  auto null = phone_call("void_sale", {{"id", "nope"}, {"reason", "x"}, {"ownerPin", nullptr}});
  ASSERT_FALSE(absent);
  ASSERT_FALSE(null);
  EXPECT_EQ(core::error_body(absent.error()), core::error_body(null.error()));

  // Signing out on the phone leaves the till signed in.
  ASSERT_TRUE(phone_call("sign_out"));
  auto till_status = call("app_status");
  ASSERT_TRUE(till_status.ok);
  EXPECT_EQ(till_status.value["session"]["user_id"], owner_id);
  auto phone_status = phone_call("app_status");
  ASSERT_TRUE(phone_status);
  EXPECT_TRUE((*phone_status)["session"].is_null());
}

TEST_F(PhoneRouter, ThePhonesTextIsItsValueWithKeysInOrderAndTheItemListIsTheTills) {
  add_item({.id = "soap",
            .name = "Soap \"Lux\" 90g",
            .sell_price = 800,
            .pack_unit = "box",
            .pack_size = 12,
            .pack_price = 9000,
            .wholesale_price = 700});
  add_item({.id = "oil", .name = "Palm oil", .sell_price = 3000, .base_unit = "litre"});
  receive("soap", 30);
  phone_sign_in();
  Json sale = cart(new_id(), {line("rice", 1, 1250), line("soap", 2, 800)});
  ASSERT_TRUE(phone_call("complete_sale", {{"sale", sale}}));

  for (const char* name : {"list_items", "sales_today", "app_status", "get_settings",
                           "stock_overview", "list_staff"}) {
    auto text = commands::dispatch_phone_command_text(phone, name, Json::object());
    auto value = phone_call(name);
    ASSERT_TRUE(text && value) << name;
    // Parsing gives every object its keys in order: text already in order comes back unchanged.
    EXPECT_EQ(**text, core::dump(*value)) << name;
  }
  // The item list, written for the phone without a tree, is the till's list, key for key.
  auto items = app::list_items(*till());
  ASSERT_TRUE(items) << items.error().message();
  auto text = commands::dispatch_phone_command_text(phone, "list_items", Json::object());
  ASSERT_TRUE(text);
  EXPECT_EQ(**text, core::dump_sorted(core::write_json(*items)));
}

// The item list for a phone that takes gzip is compressed once for each state of the list: a
// second ask for the same state is answered from the first one's bytes, and a sale makes a new
// state whose compressed text is again the plain text once decompressed. Items changed and added
// between asks leave the runs around them as they were compressed.
TEST_F(PhoneRouter, TheItemListIsCompressedOnceForEachStateOfTheList) {
  for (int i = 0; i < 600; ++i) {
    add_item({.id = "item-" + std::to_string(1000 + i),
              .name = "Item " + std::to_string(1000 + i),
              .sell_price = 100 + i});
  }
  phone_sign_in();
  auto check = [&](const char* when) -> std::shared_ptr<const std::string> {
    SCOPED_TRACE(when);
    auto plain = commands::dispatch_phone_command_text(phone, "list_items", Json::object());
    auto first = commands::dispatch_phone_reply(phone, "list_items", Json::object(), true);
    auto again = commands::dispatch_phone_reply(phone, "list_items", Json::object(), true);
    EXPECT_TRUE(plain && first && again);
    if (!plain || !first || !again) return nullptr;
    EXPECT_EQ(first->text, nullptr);
    EXPECT_EQ(first->gzip.get(), again->gzip.get()) << "compressed once for this state";
    std::string unpacked;
    EXPECT_TRUE(net::gunzip_text(*first->gzip, unpacked));
    EXPECT_EQ(unpacked, **plain);
    return first->gzip;
  };
  auto before = check("as first read");
  ASSERT_TRUE(phone_call("complete_sale", {{"sale", cart(new_id(), {line("rice", 2, 1250)})}}));
  add_item({.id = "item-0999", .name = "A new item", .sell_price = 5});
  auto after = check("after a sale and a new item");
  EXPECT_NE(before.get(), after.get());
  // Without gzip the answer is the text itself.
  auto plain = commands::dispatch_phone_reply(phone, "list_items", Json::object(), false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->gzip, nullptr);
  ASSERT_NE(plain->text, nullptr);
}

TEST_F(PhoneRouter, AWrongPinOnThePhoneCountsAsOnTheTill) {
  auto wrong = phone_call("sign_in", {{"userId", owner_id}, {"pin", "0000"}});
  ASSERT_FALSE(wrong);
  auto body = core::error_body(wrong.error());
  EXPECT_EQ(body["code"], "wrong_pin");
  EXPECT_TRUE(body.contains("tries_left"));
  phone_sign_in();
}

}  // namespace
}  // namespace vantolo::selling_test

namespace vantolo::selling_test {
namespace {

// A phone's sale is the phone person's: named to them through the phone and seen from it, while
// the till's own person, another, is neither named it nor able to say they saw it.
TEST_F(PhoneRouter, APhonesUnseenSalesAreThePhonePersonsOwn) {
  const std::string cashier = add_cashier();
  sign_in(cashier, "5678");
  phone_sign_in();
  const std::string id = new_id();
  ASSERT_TRUE(phone_call("complete_sale", {{"sale", cart(id, {line("rice", 1, 1250)})}}));

  auto named = phone_call("unseen_sales");
  ASSERT_TRUE(named) << named.error().message();
  ASSERT_EQ((*named)["sales"].size(), 1u);
  EXPECT_EQ((*named)["sales"][0]["id"], id);
  EXPECT_EQ((*named)["more"], 0);
  EXPECT_EQ(ok("unseen_sales")["sales"].size(), 0u) << "the till's cashier is not named it";
  EXPECT_EQ(refusal("sale_seen", {{"id", id}}),
            "that sale was made by another person: its receipt is shown to them");

  ASSERT_TRUE(phone_call("sale_seen", {{"id", id}}));
  EXPECT_EQ((*phone_call("unseen_sales"))["sales"].size(), 0u);
}

}  // namespace
}  // namespace vantolo::selling_test
