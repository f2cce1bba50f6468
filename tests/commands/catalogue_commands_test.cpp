// The catalogue's rows through the dispatcher over a real App and encrypted database: the shop's
// own codes per device, barcodes held by other items, saves that change nothing, the bounds of
// price changes and pictures, the replies' member order and what a cashier sees.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <string>

#include "app/app.hpp"
#include "app/people/staff.hpp"
#include "app/stock/stock.hpp"
#include "core/input_rules.hpp"
#include "core/json.hpp"
#include "till_fixture.hpp"

namespace vantolo {
namespace {

using core::Json;

// Each test gets its own fixture object, so a till is opened and a shop set up before it and
// closed after it, and no test sees another's rows. After set-up the session may edit the
// catalogue, and it stays that way until a test calls sign_in_cashier(). Tests send commands
// through call(), save() or saved(), then read the tables with count() and text() to see what was
// really written, or left unwritten.
class CatalogueRows : public ::testing::Test, protected testing::DispatchTill {
 protected:
  void SetUp() override {
    open_till();
    owner_id_ = set_up_shop();
  }
  void TearDown() override { close_till(); }

  // Every field of an item as the form sends it, with `changes` laid over the defaults.
  static Json item(const std::string& name, const Json& changes = Json::object()) {
    // Amounts are in two scales. Selling, pack and wholesale prices are in cents, so 500 is Le
    // 5.00, while the cost price is in ten-thousandths of a leone, so 40'000 is Le 4.00.
    Json out = {{"name", name},         {"category_id", nullptr}, {"generic_name", nullptr},
                {"strength", nullptr},  {"form", nullptr},        {"barcode", nullptr},
                {"base_unit", "piece"}, {"pack_unit", nullptr},   {"pack_size", nullptr},
                {"cost_price", 40'000}, {"sell_price", 500},      {"reorder_level", 0},
                {"rx_only", false},     {"pack_price", nullptr},  {"wholesale_price", nullptr}};
    // update() replaces whole members by key. A key missing from `changes` therefore goes out with
    // its default, which matters when an existing item is saved again: whatever the test doesn't
    // repeat is set back.
    out.update(changes);
    return out;
  }

  // A null id adds a new item; an id edits that one. The answer comes back unchecked, so tests of
  // refusals use this and the others use saved().
  commands::Answer save(const Json& fields, Json id = nullptr, int64_t opening = 0) {
    return call("save_item", {{"req", {{"id", id}, {"item", fields}, {"opening_stock", opening}}}});
  }

  // For saves that must succeed: gives the item's id. It uses EXPECT_TRUE because the ASSERT
  // macros return without a value and so can't be used in a function that returns one. After a
  // failure the id is "" and the test runs on.
  std::string saved(const Json& fields, Json id = nullptr, int64_t opening = 0) {
    auto a = save(fields, std::move(id), opening);
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.ok ? a.value.get<std::string>() : "";
  }

  // Runs one query under the database lock, which is released on return. A failed query and an
  // empty or NULL result both give -1, which no count(*) can be, so neither can pass for a count
  // of 0.
  int64_t count(const std::string& sql) {
    auto g = shared_->lock();
    auto v = g.conn().query_int(sql);
    return v && *v ? **v : -1;
  }
  // As count(), but a failure or a NULL gives "". Comparing with "" therefore can't tell a NULL
  // from an empty text; tests that care ask for IS NULL in the SQL through count().
  std::string text(const std::string& sql) {
    auto g = shared_->lock();
    auto v = g.conn().query_text(sql);
    return v && *v ? **v : "";
  }
  // The text of a refusal. An answer that isn't an object is dumped whole instead, so a mismatch
  // shows what came back. Calling it on a success fails the test through EXPECT_FALSE but still
  // returns.
  static std::string message(const commands::Answer& a) {
    EXPECT_FALSE(a.ok);
    return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
  }

  // Adds the cashier through the app, then signs in through the dispatcher, so every later call in
  // the test runs as the cashier. A failing ASSERT here leaves only this function, not the test
  // that called it.
  void sign_in_cashier() {
    auto id = app::add_person(*till_, app::NewPerson{"Kofi", app::Role::Cashier, "5678"});
    ASSERT_TRUE(id);
    ASSERT_TRUE(call("sign_in", {{"userId", *id}, {"pin", "5678"}}).ok);
  }

  std::string owner_id_;
};

TEST_F(CatalogueRows, ItemListIsAnsweredAsTheTextOfItsJsonTree) {
  saved(item("Soap \"Lux\" \\ 100g", {{"barcode", "5012345678900"}, {"pack_size", 12}}));
  saved(item("Léone – ₦ 😀", {{"generic_name", "“Ibu” 200/5"}}));
  // Rows pulled from elsewhere may hold what no form accepts: control characters and ill-formed
  // UTF-8, which the reply replaces as every other reply does.
  std::string shop = text("SELECT id FROM shops");
  // Written with SQL because hex literals can hold bytes that a JSON request can't carry. The
  // columns left out take their defaults, and the item is listed all the same, as the count of 3
  // below shows.
  exec("INSERT INTO items (id, shop_id, name, strength, sell_price, created_at, updated_at) "
       "VALUES ('odd', '" +
       shop +
       "', CAST(X'4F64640161C3' AS TEXT), CAST(X'EDA080' AS TEXT), "
       "1, 't', 't')");
  // Sends the command without the call() helper, to get at the reply's own bytes in `raw`. The
  // callback fills a promise and get() waits for it, which also keeps `answered` alive until the
  // callback has used it.
  auto raw_list = [&] {
    std::promise<commands::Answer> answered;
    EXPECT_TRUE(dispatcher_.dispatch_command(
        commands::Call{"list_items", Json::object(), {}},
        [&](commands::Answer a) { answered.set_value(std::move(a)); }));
    return answered.get_future().get();
  };
  // The owner's pass has to come first, as signing in the cashier lasts for the rest of the test.
  for (bool cashier : {false, true}) {
    if (cashier) sign_in_cashier();
    commands::Answer a = raw_list();
    ASSERT_TRUE(a.ok && a.raw);
    EXPECT_EQ(a.raw->content_type, "application/json");
    auto listed = app::list_items(*till_);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    // The expected text is built from the same till under the same session, so it holds whatever
    // that role is shown. The comparison is of bytes, so member order, escapes and replaced
    // characters all have to agree.
    EXPECT_EQ(a.raw->view(), core::dump(core::write_json(*listed))) << "cashier " << cashier;
  }
}

TEST_F(CatalogueRows, ItemCodesFollowEachDevicesOwnSequence) {
  auto first = call("new_item_code", Json::object());
  ASSERT_TRUE(first.ok) << first.value.dump();
  // The code is an EAN-13: 20, two digits for the device, eight for the item number and a check
  // digit. Here the device is 00 and the number 1. The weighted sum is 2 + 3 x 1 = 5, and 5 more
  // makes a multiple of ten, so the check digit is 5.
  EXPECT_EQ(first.value, "2000000000015");
  EXPECT_EQ(call("new_item_code", Json::object()).value, "2000000000015") << "nothing is kept";
  saved(item("Soap", {{"barcode", first.value.get<std::string>()}}));
  // Saving the code is what moves the sequence on: the next number is one above the highest in
  // use. For number 2 the sum is 2 + 3 x 2 = 8, so the check digit is 2.
  EXPECT_EQ(call("new_item_code", Json::object()).value, "2000000000022");
  // A code with a wrong check digit and another device's code leave A's sequence alone.
  saved(item("Bad check", {{"barcode", "2000000000099"}}));
  saved(item("Other till", {{"barcode", "2001000000050"}}));
  // Number 9 would need the check digit 1 (2 + 27 = 29), so the code ending in 99 isn't counted as
  // one of the shop's own. Had it been, the next code would be number 10.
  EXPECT_EQ(call("new_item_code", Json::object()).value, "2000000000022");

  // Changing the letters turns this till into another device over the same items, so both ranges
  // can be tried in one database.
  exec("UPDATE devices SET receipt_prefix = 'B'");
  // Device B has the digits 01, and the item saved above already holds its number 5. The next is
  // 6: 2 + 3 x 1 + 3 x 6 = 23, so the check digit is 7.
  EXPECT_EQ(call("new_item_code", Json::object()).value, "2001000000067");
  exec("UPDATE items SET barcode = NULL WHERE name = 'Other till'");
  EXPECT_EQ(call("new_item_code", Json::object()).value, "2001000000012")
      << "device B starts its own range";

  // give_item_codes hands out consecutive codes in name order to active items without one.
  saved(item("Zinc"));
  saved(item("Apple"));
  auto archived = saved(item("Mango"));
  // Mango is archived while it has no barcode, so the empty list of ids below must pass it over.
  ASSERT_TRUE(call("set_item_active", {{"id", archived}, {"active", false}}).ok);
  auto given = call("give_item_codes", {{"ids", Json::array()}});
  ASSERT_TRUE(given.ok) << given.value.dump();
  EXPECT_EQ(given.value, 3);  // Apple, Other till, Zinc
  EXPECT_EQ(text("SELECT barcode FROM items WHERE name = 'Apple'"), "2001000000012");
  EXPECT_EQ(text("SELECT barcode FROM items WHERE name = 'Other till'"), "2001000000029");
  EXPECT_EQ(text("SELECT barcode FROM items WHERE name = 'Zinc'"), "2001000000036");
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE name = 'Mango' AND barcode IS NULL"), 1);
  // Each item given a code has an audit entry of its own. Zinc comes last in name order, so the
  // newest entry is Zinc's.
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'item.update' ORDER BY rowid DESC "
                 "LIMIT 1"),
            R"({"barcode":[null,"2001000000036"],"item":"Zinc"})");
  // Named ids: an item that has a barcode is passed over; an archived one is given a code.
  auto soap = text("SELECT id FROM items WHERE name = 'Soap'");
  given = call("give_item_codes", {{"ids", {soap, archived, archived}}});
  // Three ids give one code: Soap is passed over, and Mango, though listed twice, is given a code
  // once. Its number 4 follows on from Zinc's 3.
  EXPECT_EQ(given.value, 1);
  EXPECT_EQ(text("SELECT barcode FROM items WHERE name = 'Mango'"), "2001000000043");
  EXPECT_EQ(call("give_item_codes", {{"ids", Json::array()}}).value, 0);

  // The letters count like spreadsheet columns from A = 0, so Z is 25 and CV is 3 x 26 + 22 - 1 =
  // 99, the last device that fits in two digits. CW would be 100. `answer` is the code's first
  // four digits, or the refusal.
  struct Case {
    const char* letters;
    const char* answer;
  } cases[] = {{"Z", "2025"},
               {"CV", "2099"},
               {"CW", "this device can't make item codes (more "
                      "than 100 devices)"}};
  for (const auto& c : cases) {
    exec(std::string("UPDATE devices SET receipt_prefix = '") + c.letters + "'");
    auto a = call("new_item_code", Json::object());
    std::string got = a.ok ? a.value.get<std::string>().substr(0, 4) : message(a);
    EXPECT_EQ(got, c.answer) << c.letters;
  }
}

// The item number has eight digits, so a device's last code is number 99999999. The test starts
// one below that rather than making every code.
TEST_F(CatalogueRows, ASequenceThatIsUsedUpIsRefused) {
  saved(item("Last", {{"barcode", "2000999999987"}}));
  auto last = call("new_item_code", Json::object());
  // Number 99999999 has the weighted sum 2 + 117 + 27 = 146, hence the check digit 4.
  EXPECT_EQ(last.value, "2000999999994");
  saved(item("Very last", {{"barcode", last.value.get<std::string>()}}));
  EXPECT_EQ(message(call("new_item_code", Json::object())),
            "this device has used all its item codes");
  saved(item("Needs one"));
  EXPECT_EQ(message(call("give_item_codes", {{"ids", Json::array()}})),
            "this device has used all its item codes");
  // The refused run wrote nothing: "Needs one" still has no barcode.
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE barcode IS NULL"), 1);
}

TEST_F(CatalogueRows, ABarcodeOnAnotherItemIsRefusedWithItsName) {
  auto soap = saved(item("Soap", {{"barcode", "6001234567890"}}));
  auto rice = saved(item("Rice"));
  // The spaces are trimmed before the barcode is looked up; otherwise the same code with spaces
  // round it would get past the check.
  EXPECT_EQ(message(save(item("Oil", {{"barcode", " 6001234567890 "}}))),
            "that barcode is already on Soap");
  // The check holds on all three ways in: adding an item, editing one, and set_item_barcode.
  EXPECT_EQ(message(save(item("Rice", {{"barcode", "6001234567890"}}), rice)),
            "that barcode is already on Soap");
  EXPECT_EQ(message(call("set_item_barcode", {{"id", rice}, {"barcode", "6001234567890"}})),
            "that barcode is already on Soap");
  // An archived holder still holds it; the item itself may keep its own.
  ASSERT_TRUE(call("set_item_active", {{"id", soap}, {"active", false}}).ok);
  EXPECT_EQ(message(call("set_item_barcode", {{"id", rice}, {"barcode", "6001234567890"}})),
            "that barcode is already on Soap");
  // The search for another holder must leave out the item itself, or Soap could not be given the
  // barcode it has.
  EXPECT_TRUE(call("set_item_barcode", {{"id", soap}, {"barcode", "6001234567890"}}).ok);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'item.update'"), 0)
      << "the same barcode again writes nothing";

  // Only the last case is accepted, so the audit query after the loop finds a single row and needs
  // no ORDER BY. Three spaces are trimmed to nothing and answered as a missing barcode.
  struct Case {
    std::string barcode;
    std::string answer;
  } cases[] = {{"   ", "scan or type the barcode"},
               {std::string(41, '1'), "the barcode is too long (40 characters at most)"},
               {" 5000000000011 ", ""}};
  for (const auto& c : cases) {
    auto a = call("set_item_barcode", {{"id", rice}, {"barcode", c.barcode}});
    EXPECT_EQ(a.ok ? "" : message(a), c.answer) << c.barcode;
  }
  // The barcode is stored trimmed, and the audit entry below holds the trimmed form too.
  EXPECT_EQ(text("SELECT barcode FROM items WHERE id = '" + rice + "'"), "5000000000011");
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'item.update'"),
            R"({"barcode":[null,"5000000000011"],"item":"Rice"})");
}

TEST_F(CatalogueRows, AnUnchangedSaveLeavesTheRowAndTheAuditLogAsTheyWere) {
  auto id = saved(item("Soap", {{"pack_unit", "box"}, {"pack_size", 12}, {"pack_price", 5'500}}));
  auto stamp = text("SELECT updated_at FROM items WHERE id = '" + id + "'");
  auto entries = count("SELECT count(*) FROM audit_log");
  // The clock moves so that a row written again would get another `updated_at`. Without this the
  // comparison of stamps below would pass even if the save had rewritten the row.
  clock->advance(60);
  // The same values as typed again: spaces, a pack price of 0 meaning none is not the same.
  auto again = save(item("  Soap ", {{"pack_unit", " box"},
                                     {"pack_size", 12},
                                     {"pack_price", 5'500},
                                     {"wholesale_price", 0}}),
                    id);
  // The item has no wholesale price and the form sends 0. Since 0 is stored as none, this is no
  // change, just as the spaces round the name and the pack unit are not.
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value, id);
  EXPECT_EQ(text("SELECT updated_at FROM items WHERE id = '" + id + "'"), stamp);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), entries);

  // A change writes only what changed, with the item's name.
  saved(item("Soap", {{"pack_unit", "box"},
                      {"pack_size", 12},
                      {"pack_price", 5'500},
                      {"sell_price", 600},
                      {"cost_price", 45'000}}),
        id);
  EXPECT_NE(text("SELECT updated_at FROM items WHERE id = '" + id + "'"), stamp);
  // Each changed field is logged as [old, new]. `item` is the name for the reader and is there
  // even when the name itself didn't change.
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'item.update'"),
            R"({"cost_price":[40000,45000],"item":"Soap","sell_price":[500,600]})");
  // The changed prices are sent again because a save replaces every field. Without them the
  // defaults 500 and 40'000 would be put back, and the entry would list three changes instead of
  // one.
  saved(item("Bar soap", {{"pack_unit", "box"},
                          {"pack_size", 12},
                          {"pack_price", 5'500},
                          {"sell_price", 600},
                          {"cost_price", 45'000}}),
        id);
  // There are two update entries by now, so the newest is picked by rowid. `item` carries the new
  // name, while the old one is kept in the pair under `name`.
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'item.update' ORDER BY rowid DESC "
                 "LIMIT 1"),
            R"({"item":"Bar soap","name":["Soap","Bar soap"]})");
}

TEST_F(CatalogueRows, SavingChecksEveryFieldInOrder) {
  auto cat = call("save_category", {{"id", nullptr}, {"name", "Drinks"}});
  ASSERT_TRUE(cat.ok);
  const std::string drinks = cat.value;
  // 80 copies of a two-byte letter: 160 bytes, 80 characters.
  std::string accented;
  for (int i = 0; i < 80; ++i) accented += "\xC3\xA9";
  saved(item("Soap", {{"barcode", "6001234567890"}}));
  // Each case lays its changes over a valid item called Oil, so the answer comes from what the
  // case changes. Some cases fix the order of the checks: a pack price of -5 without a pack is
  // refused for the missing pack, and only with a pack for being negative. A category of one space
  // is looked up and not found, while an empty one means none. Names are compared without regard
  // to case, so SOAP clashes with Soap.
  struct Case {
    Json changes;
    std::string answer;
    // The opening stock also takes part in the check for overflow. The highest cost price, 10^12
    // in cost units, times 10,000,000 pieces is 10^19, above the 64-bit limit of about 9.22 x
    // 10^18. That cost price is allowed by itself, so only the product is refused.
    int64_t opening = 0;
  } cases[] = {
      {{{"name", "   "}}, "enter the item's name"},
      {{{"name", std::string(81, 'a')}}, "the name is too long (80 characters at most)"},
      {{{"base_unit", " "}}, "enter the unit it is sold in (e.g. piece, bottle, tablet)"},
      {{{"base_unit", std::string(21, 'u')}},
       "enter the unit it is sold in (e.g. piece, bottle, tablet)"},
      {{{"sell_price", -1}}, "prices cannot be negative"},
      {{{"reorder_level", 10'000'001}}, "the reorder level must be 0 or more"},
      {{{"pack_size", 0}}, "the pack size must be at least 1"},
      {{{"pack_size", 100'001}}, "the pack size must be at least 1"},
      {{{"pack_unit", std::string(21, 'b')}}, "the pack unit is too long (20 characters at most)"},
      {{{"pack_unit", "box"}, {"pack_size", 1}, {"pack_price", 100}},
       "a pack price needs the pack (e.g. box) and how many are in it"},
      {{{"pack_price", -5}}, "a pack price needs the pack (e.g. box) and how many are in it"},
      {{{"pack_unit", "box"}, {"pack_size", 2}, {"pack_price", -5}}, "prices cannot be negative"},
      {{{"wholesale_price", -5}}, "prices cannot be negative"},
      {{{"generic_name", std::string(81, 'g')}},
       "the generic name is too long (80 characters at most)"},
      {{{"barcode", std::string(41, '1')}}, "the barcode is too long (40 characters at most)"},
      {{{"category_id", " "}}, "category not found"},
      {{{"name", "SOAP"}}, "there is already an item called SOAP"},
      {Json::object(), "opening stock must be 0 or more", -1},
      {Json::object(), "opening stock must be 0 or more", 10'000'001},
      // Amounts that would leave 64 bits once multiplied out.
      {{{"pack_unit", "box"},
        {"pack_size", 2},
        {"sell_price", std::numeric_limits<int64_t>::max()}},
       "that amount is too large"},
      {{{"pack_size", 3}, {"cost_price", std::numeric_limits<int64_t>::max() / 2}},
       "that amount is too large"},
      {{{"cost_price", core::MAX_COST_PRICE}}, "that amount is too large", 10'000'000},
      // Accepted: 80 letters of two bytes, a pack price of 0 with no pack, the empty category.
      {{{"name", accented}}, ""},
      {{{"name", "Plain"}, {"pack_price", 0}, {"wholesale_price", 0}, {"category_id", ""}}, ""},
      {{{"name", "Stocked"}, {"reorder_level", 10'000'000}, {"category_id", drinks}}, "", 12},
  };
  auto entries = count("SELECT count(*) FROM audit_log");
  auto items = count("SELECT count(*) FROM items");
  for (const auto& c : cases) {
    // Every case adds a new item. The accepted ones all have a name of their own, so no item
    // called Oil is ever stored and later cases can't fail on a duplicate name.
    auto a = save(item("Oil", c.changes), nullptr, c.opening);
    EXPECT_EQ(a.ok ? "" : message(a), c.answer) << c.changes.dump();
    if (!a.ok) {
      // A refusal must leave no trace, neither an audit entry nor an item.
      EXPECT_EQ(count("SELECT count(*) FROM audit_log"), entries) << c.changes.dump();
      EXPECT_EQ(count("SELECT count(*) FROM items"), items) << c.changes.dump();
    }
    // Accepted cases add rows, so the counts are taken afresh for the next case to be compared
    // with.
    entries = count("SELECT count(*) FROM audit_log");
    items = count("SELECT count(*) FROM items");
  }
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE name = 'Plain' AND pack_price IS NULL AND "
                  "wholesale_price IS NULL AND category_id IS NULL"),
            1);
  // An opening stock is booked as a receipt at the item's own cost price, here the default of
  // 40'000.
  EXPECT_EQ(count("SELECT count(*) FROM stock_movements m JOIN items i ON i.id = m.item_id WHERE "
                  "i.name = 'Stocked' AND m.qty = 12 AND m.type = 'receive' AND m.reason = "
                  "'opening_stock' AND m.cost_source = 'entered' AND m.unit_cost = 40000"),
            1);
  // The items saved with an opening stock of 0 have no movement, so the 12 of Stocked is the only
  // one.
  EXPECT_EQ(count("SELECT count(*) FROM stock_movements"), 1);
  // Every item has exactly one batch, whether or not it started with stock.
  EXPECT_EQ(count("SELECT count(*) FROM batches"), count("SELECT count(*) FROM items"));
  // A record the reader can't read never reaches the operation.
  auto null_stock = call(
      "save_item", {{"req", {{"id", nullptr}, {"item", item("X")}, {"opening_stock", nullptr}}}});
  EXPECT_FALSE(null_stock.ok);
  // A request that can't be read is answered with a plain string, not with the object and
  // `message` that an operation's refusal has. That tells the two apart here.
  EXPECT_TRUE(null_stock.value.is_string()) << null_stock.value.dump();
}

TEST_F(CatalogueRows, PriceChangesAreBoundedAndAllOrNothing) {
  auto soap = saved(item("Soap", {{"pack_unit", "box"}, {"pack_size", 12}, {"pack_price", 5'500}}));
  auto rice = saved(item("Rice"));
  // `more` adds further prices to the element. A price left out means the item is to have none,
  // not that it stays as it is.
  auto change = [](const std::string& id, int64_t price, Json more = Json::object()) {
    Json c{{"item_id", id}, {"sell_price", price}};
    c.update(more);
    return c;
  };
  Json too_many = Json::array();
  // None of these ids exists, yet the answer is about the number of items, so the length is
  // checked before any item is looked up.
  for (int i = 0; i < 5'001; ++i) too_many.push_back(change("no such item", 600));
  EXPECT_EQ(message(call("change_prices", {{"changes", too_many}})),
            "change at most 5,000 items at a time");
  EXPECT_EQ(message(call("change_prices", {{"changes", Json::array()}})),
            "choose the items to change");

  // 5,000 are taken in one transaction; an item listed twice sees its first change.
  Json most = Json::array();
  // The price goes from 500 to 600, then 700, 600 and so on. Each element is compared with what
  // the one before it left, so all 5,000 count as changed. The last index, 4,999, is odd, hence
  // the 700 below.
  for (int i = 0; i < 5'000; ++i) most.push_back(change(rice, i % 2 == 0 ? 600 : 700));
  auto taken = call("change_prices", {{"changes", most}});
  ASSERT_TRUE(taken.ok) << taken.value.dump();
  EXPECT_EQ(taken.value.dump(), R"({"changed":5000,"above_ceiling":[]})");
  EXPECT_EQ(count("SELECT sell_price FROM items WHERE id = '" + rice + "'"), 700);
  // The whole request makes one audit entry, however many items it changes.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'item.prices'"), 1);

  // Where there are two elements, the first is a good one, so its change has to be undone when the
  // second fails. An amount that overflows refuses the whole request; it isn't left out by name as
  // a price above the ceiling is.
  struct Case {
    Json changes;
    std::string answer;
  } cases[] = {
      {{change(rice, 800), change(soap, 0)}, "Soap: the new price must be more than Le 0"},
      {{change(soap, 600), change(rice, 800, {{"pack_price", 100}})},
       "Rice: a pack price needs the pack (e.g. box) and how many are in it"},
      {{change(soap, std::numeric_limits<int64_t>::max())}, "Soap: that amount is too large"},
      {{change(rice, 800), change("no such item", 800)}, "item not found"},
  };
  for (auto& c : cases) {
    auto a = call("change_prices", {{"changes", c.changes}});
    EXPECT_EQ(a.ok ? "" : message(a), c.answer) << c.changes.dump();
  }
  // Rice still has the 700 from the large run and not the 800 of the refused requests, so nothing
  // of them was kept.
  EXPECT_EQ(count("SELECT sell_price FROM items WHERE id = '" + rice + "'"), 700);
  EXPECT_EQ(count("SELECT sell_price FROM items WHERE id = '" + soap + "'"), 500);

  // No pack price removes it; unchanged elements are skipped and not counted.
  auto mixed = call("change_prices", {{"changes",
                                       {change(soap, 500), change(rice, 700),
                                        change(rice, 750, {{"wholesale_price", 650}})}}});
  ASSERT_TRUE(mixed.ok) << mixed.value.dump();
  // Soap counts because its pack price of 5'500 is removed, though its selling price is the same.
  // The first element for Rice changes nothing; the second does. That makes 2.
  EXPECT_EQ(mixed.value["changed"], 2);
  // Unlike an item.update entry, this one lists all three prices of a changed item, even a pair
  // that is equal, such as [500,500].
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'item.prices' ORDER BY rowid DESC "
                 "LIMIT 1"),
            R"({"items":[{"item":"Soap","pack_price":[5500,null],"sell_price":[500,500],)"
            R"("wholesale_price":[null,null]},{"item":"Rice","pack_price":[null,null],)"
            R"("sell_price":[700,750],"wholesale_price":[null,650]}]})");
}

// A price longer than any price is a barcode scanned into a price box: every price of an item
// is refused above Le 100,000,000.00 (a cost price above the same in cost units), in the shop's
// words, whether the item is saved or its prices changed; the ceiling itself is a price.
TEST_F(CatalogueRows, APriceAboveAnyPriceIsRefusedAsABarcodeInThePriceBox) {
  const std::string refused =
      "a price can be at most Le 100,000,000.00: was a barcode scanned into a price box?";
  const Json pack = {{"pack_unit", "box"}, {"pack_size", 12}};
  // Takes `fields` by value, so `pack` stays as it is for the other cases.
  const auto with = [](Json fields, const Json& more) {
    fields.update(more);
    return fields;
  };
  // 5449000000996 typed as leones.
  constexpr int64_t scanned = 544'900'000'099'600;
  // `scanned` is in cents: 5,449,000,000,996 leones times 100. Cost prices have a hundred units to
  // the cent, hence the further factor of 100. Even that, times a pack of 12, fits in 64 bits, so
  // these cases get the answer about barcodes and not the one about too large an amount.
  struct Case {
    std::string name;
    Json changes;
    bool saved;
  } cases[] = {
      {"a barcode in the pack price", with(pack, {{"pack_price", scanned}}), false},
      {"a barcode in the selling price", {{"sell_price", scanned}}, false},
      {"a barcode in the wholesale price", {{"wholesale_price", scanned}}, false},
      {"a barcode in the cost price", {{"cost_price", scanned * 100}}, false},
      {"a selling price a cent above", {{"sell_price", core::MAX_PRICE + 1}}, false},
      {"a pack price a cent above", with(pack, {{"pack_price", core::MAX_PRICE + 1}}), false},
      {"a cost a ten-thousandth of a leone above",
       {{"cost_price", core::MAX_COST_PRICE + 1}},
       false},
      {"every price at the ceiling",
       with(pack, {{"sell_price", core::MAX_PRICE},
                   {"pack_price", core::MAX_PRICE},
                   {"wholesale_price", core::MAX_PRICE},
                   {"cost_price", core::MAX_COST_PRICE}}),
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = count("SELECT count(*) FROM items");
    // The number keeps the names apart, so an accepted item can't make a later case fail as a
    // duplicate.
    auto a = save(item("Oil " + std::to_string(++n), c.changes));
    EXPECT_EQ(a.ok ? "" : message(a), c.saved ? "" : refused);
    EXPECT_EQ(count("SELECT count(*) FROM items"), items + (c.saved ? 1 : 0));
  }
  // Ties the constant to the amount written out in the message: 10,000,000,000 cents are Le
  // 100,000,000.00.
  EXPECT_EQ(core::MAX_PRICE, 10'000'000'000);

  auto soap = saved(item("Soap", pack));
  auto changed =
      call("change_prices",
           {{"changes",
             Json::array({{{"item_id", soap}, {"sell_price", 500}, {"pack_price", scanned}}})}});
  ASSERT_TRUE(changed.ok) << changed.value.dump();
  // Here change_prices differs from save_item: a price above the ceiling doesn't refuse the
  // request. It succeeds, and the item left out is named in the reply.
  EXPECT_EQ(changed.value.dump(), R"({"changed":0,"above_ceiling":["Soap"]})");
  // The one pack price is that of the item saved at the ceiling, so Soap still has none.
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE pack_price IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'item.prices'"), 0);
}

// Shops saved barcodes as prices before the ceiling was set. Such an item stays editable: a
// price the edit leaves as it is passes, a price it sets is checked, and a price change over
// many items leaves out, by name, only those it would set above the ceiling.
TEST_F(CatalogueRows, AnItemStoredAboveTheCeilingStaysEditable) {
  const std::string refused =
      "a price can be at most Le 100,000,000.00: was a barcode scanned into a price box?";
  constexpr int64_t scanned = 544'900'000'099'600;
  auto oil = saved(item("Oil", {{"pack_unit", "box"}, {"pack_size", 12}, {"pack_price", 6000}}));
  auto salt = saved(item("Salt"));
  auto soap = saved(item("Soap"));
  {
    // As the earlier program wrote them: straight into the row.
    auto g = shared_->lock();
    // save_item would refuse these prices, so they are put in by SQL. The block ends the lock
    // before the next command is sent.
    ASSERT_TRUE(g.conn().exec(fmt::format("UPDATE items SET pack_price = {0}, wholesale_price = "
                                          "{0}, cost_price = {1} WHERE id = '{2}'",
                                          scanned, scanned * 100, oil)));
  }
  // The form sends the item as it holds it, with the one field the owner changed.
  Json form = item("Oil", {{"pack_unit", "box"},
                           {"pack_size", 12},
                           {"pack_price", scanned},
                           {"wholesale_price", scanned},
                           {"cost_price", scanned * 100}});
  // The cases run in order on the same item, each changing one field of the form as it then
  // stands. A refused price differs from the stored one; even a barcode one cent off the old one
  // counts as newly set.
  struct Case {
    std::string name;
    Json changed;
    std::string answer;
  } cases[] = {
      {"only the reorder level changed", {{"reorder_level", 5}}, ""},
      {"the unit price changed", {{"sell_price", 650}}, ""},
      {"the pack price mended", {{"pack_price", 7000}}, ""},
      {"the pack price set to another barcode", {{"pack_price", scanned + 1}}, refused},
      {"the cost set a ten-thousandth above", {{"cost_price", core::MAX_COST_PRICE + 1}}, refused},
      {"the wholesale price set a cent above", {{"wholesale_price", core::MAX_PRICE + 1}}, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json fields = form;
    fields.update(c.changed);
    auto a = save(fields, oil);
    EXPECT_EQ(a.ok ? "" : message(a), c.answer);
    // An accepted edit becomes the new form, as if the owner had opened the item again. Without
    // this, the cases after the mended pack price would send the old barcode back and be refused
    // for that.
    if (a.ok) form = fields;
  }
  EXPECT_EQ(count("SELECT reorder_level FROM items WHERE id = '" + oil + "'"), 5);
  EXPECT_EQ(count("SELECT sell_price FROM items WHERE id = '" + oil + "'"), 650);
  // The mended price stands: the refused attempt to set another barcode after it changed nothing.
  EXPECT_EQ(count("SELECT pack_price FROM items WHERE id = '" + oil + "'"), 7000);
  EXPECT_EQ(count("SELECT wholesale_price FROM items WHERE id = '" + oil + "'"), scanned);

  // A raise of every price: the unit price of Oil moves, its wholesale price stays where it was;
  // Salt would be taken above the ceiling and is left out by name; Soap changes.
  auto raised =
      call("change_prices", {{"changes", Json::array({{{"item_id", oil},
                                                       {"sell_price", 700},
                                                       {"pack_price", 7000},
                                                       {"wholesale_price", scanned}},
                                                      {{"item_id", salt}, {"sell_price", scanned}},
                                                      {{"item_id", soap}, {"sell_price", 550}}})}});
  ASSERT_TRUE(raised.ok) << raised.value.dump();
  // Oil and Soap make the 2. Oil passes although its wholesale price is above the ceiling, because
  // the request sends the price it already has.
  EXPECT_EQ(raised.value.dump(), R"({"changed":2,"above_ceiling":["Salt"]})");
  EXPECT_EQ(count("SELECT sell_price FROM items WHERE id = '" + oil + "'"), 700);
  EXPECT_EQ(count("SELECT sell_price FROM items WHERE id = '" + salt + "'"), 500);
  EXPECT_EQ(count("SELECT sell_price FROM items WHERE id = '" + soap + "'"), 550);
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE sell_price > 10000000000"), 0);
}

TEST_F(CatalogueRows, PicturesAreJpegDataUrlsOfAtMost60000Characters) {
  auto soap = saved(item("Soap"));
  const std::string prefix = "data:image/jpeg;base64,";
  // Builds a picture of an exact total length, with the prefix counted in. In base64 "/9j/" stands
  // for the three bytes that a JPEG begins with; the rest is filler.
  auto picture = [&](size_t length) {
    std::string p = prefix + "/9j/";
    p.resize(length, 'A');
    return p;
  };
  // The first bad cases are about size and type. The others have the right prefix but no data, too
  // little of the JPEG start, a different start, or a space or line break in the data. The last
  // case sits exactly on the limit.
  struct Case {
    std::string photo;
    std::string answer;
  } cases[] = {
      {picture(60'001), "the picture is too big: choose another or take it again"},
      {"data:image/png;base64,iVBORw0KGgo=", "the picture must be a JPEG"},
      {"data:image/jpeg;base64", "the picture must be a JPEG"},
      {prefix, "that picture can't be read"},
      {prefix + "/9j", "that picture can't be read"},
      {prefix + "/9i/AAAA", "that picture can't be read"},
      {prefix + "/9j/AA AA", "that picture can't be read"},
      {prefix + "/9j/AA\nAA", "that picture can't be read"},
      {picture(60'000), ""},
  };
  for (const auto& c : cases) {
    auto a = call("set_item_photo", {{"id", soap}, {"photo", c.photo}});
    EXPECT_EQ(a.ok ? "" : message(a), c.answer) << c.photo.substr(0, 40) << " " << c.photo.size();
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'item.photo'"), 1);
  auto photos = call("item_photos", {{"ids", {soap, "no such item", soap}}});
  ASSERT_TRUE(photos.ok);
  // The reply is an object keyed by item id, so an id asked for twice appears once, and an unknown
  // id is left out rather than refused.
  ASSERT_EQ(photos.value.size(), 1u);
  EXPECT_EQ(photos.value[soap].get<std::string>().size(), 60'000u);
  auto listed = call("list_items", Json::object());
  // The list carries the time the picture was last set, not the picture itself; the picture is
  // fetched with item_photos.
  EXPECT_EQ(listed.value[0]["photo"], text("SELECT updated_at FROM item_photos"));

  clock->advance(5);
  ASSERT_TRUE(call("set_item_photo", {{"id", soap}}).ok) << "absent is a removal";
  // Removing a picture keeps its row and sets the photo to NULL. The readers must treat such a row
  // as no picture, which the next two checks cover.
  EXPECT_EQ(count("SELECT count(*) FROM item_photos WHERE photo IS NULL"), 1);
  EXPECT_EQ(call("item_photos", {{"ids", {soap}}}).value, Json::object());
  EXPECT_TRUE(call("list_items", Json::object()).value[0]["photo"].is_null());
  EXPECT_EQ(message(call("set_item_photo", {{"id", "no such item"}, {"photo", nullptr}})),
            "item not found");
  Json many = Json::array();
  // The same id 501 times: the limit is on the ids as sent, before repeats are dropped.
  for (int i = 0; i < 501; ++i) many.push_back(soap);
  EXPECT_EQ(message(call("item_photos", {{"ids", many}})),
            "ask for at most 500 pictures at a time");
  many.erase(many.begin());
  EXPECT_TRUE(call("item_photos", {{"ids", many}}).ok);
}

TEST_F(CatalogueRows, RepliesKeepTheirMemberOrderAndCashiersSeeNoCosts) {
  auto soap = saved(item("soap", {{"cost_price", 40'000}}), nullptr, 10);
  // The clock moves between the stock changes so that each has its own time and the ledger's order
  // is settled.
  clock->advance(1);
  ASSERT_TRUE(
      call("adjust_stock",
           {{"input", {{"kind", "remove"}, {"item_id", soap}, {"qty", 4}, {"reason", "damaged"}}}})
          .ok);
  clock->advance(1);
  ASSERT_TRUE(
      call("receive_stock", {{"input", {{"item_id", soap}, {"qty", 5}, {"unit_cost", 40'000}}}})
          .ok);
  saved(item("Banana"));
  saved(item("apple"));

  const std::vector<std::string> view_keys = {
      "id",          "name",         "category_id", "category",        "generic_name",
      "strength",    "form",         "barcode",     "base_unit",       "pack_unit",
      "pack_size",   "sell_price",   "pack_price",  "wholesale_price", "reorder_level",
      "rx_only",     "active",       "on_hand",     "sellable",        "expired_qty",
      "next_expiry", "expiry_state", "low",         "needs_count",     "cost_price",
      "avg_cost",    "stock_value",  "photo"};
  // OrderedJson keeps members in the order they were written, which is what is being tested. A
  // plain Json sorts its keys and would hide a change of order.
  auto keys = [](const core::OrderedJson& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
  };
  auto list = call("list_items", Json::object());
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 3u);
  // Sorting ignores case. By byte value "Banana" would come before "apple".
  EXPECT_EQ(list.value[0]["name"], "apple");
  EXPECT_EQ(list.value[1]["name"], "Banana");
  EXPECT_EQ(keys(list.value[2]), view_keys);
  EXPECT_EQ(list.value[2]["on_hand"], 11);
  // On hand are 10 - 4 + 5 = 11 pieces at 40'000 cost units each, which is 440'000. A hundred of
  // those units make a cent, so the value is 4'400 cents, or Le 44.00.
  EXPECT_EQ(list.value[2]["stock_value"], 4'400);

  auto detail = call("item_detail", {{"id", soap}});
  ASSERT_TRUE(detail.ok) << detail.value.dump();
  EXPECT_EQ(keys(detail.value), (std::vector<std::string>{"item", "batches", "ledger"}));
  EXPECT_EQ(keys(detail.value["item"]), view_keys);
  EXPECT_EQ(detail.value["batches"], Json::array()) << "shop mode lists no batches";
  const auto& ledger = detail.value["ledger"];
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(keys(ledger[0]),
            (std::vector<std::string>{"id", "at", "kind", "qty", "balance", "reason", "note", "who",
                                      "unit_cost", "awaiting_review"}));
  // Pairs of quantity and balance, newest first. Read from the bottom: 10 at the start, less 4 is
  // 6, plus 5 is 11.
  int64_t expected[][2] = {{5, 11}, {-4, 6}, {10, 10}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ledger[i]["qty"], expected[i][0]) << i;
    EXPECT_EQ(ledger[i]["balance"], expected[i][1]) << i;
  }
  EXPECT_EQ(ledger[2]["reason"], "opening_stock");
  EXPECT_EQ(ledger[2]["who"], "Ama");
  EXPECT_EQ(ledger[2]["unit_cost"], 40'000);

  sign_in_cashier();
  auto seen = call("list_items", Json::object());
  ASSERT_TRUE(seen.ok);
  // The cashier's view keeps the cost members and sets them to null, so the shape of the reply is
  // the same for both roles.
  for (const char* k : {"cost_price", "avg_cost", "stock_value"}) {
    EXPECT_TRUE(seen.value[2].contains(k)) << k;
    EXPECT_TRUE(seen.value[2][k].is_null()) << k;
  }
  auto cashier_detail = call("item_detail", {{"id", soap}});
  ASSERT_TRUE(cashier_detail.ok);
  EXPECT_TRUE(cashier_detail.value["ledger"][0]["unit_cost"].is_null());
  EXPECT_TRUE(cashier_detail.value["item"]["avg_cost"].is_null());
  for (const char* edit :
       {"save_item", "set_item_active", "new_item_code", "change_prices", "give_item_codes",
        "set_item_photo", "save_category", "delete_category", "set_item_barcode"}) {
    // One body serves all nine commands; each finds its own arguments in it. The test then looks
    // for the code "forbidden", so a refusal for any other reason doesn't pass.
    Json body = {{"req", {{"id", nullptr}, {"item", item("X")}}},
                 {"id", soap},
                 {"active", false},
                 {"changes", Json::array({{{"item_id", soap}, {"sell_price", 9}}})},
                 {"ids", Json::array()},
                 {"photo", nullptr},
                 {"name", "Tins"},
                 {"barcode", "123"}};
    auto a = call(edit, body);
    EXPECT_FALSE(a.ok) << edit;
    EXPECT_EQ(a.value["code"], "forbidden") << edit;
  }
  // Reading stays open to the cashier. The empty list also shows that the refused save_category
  // added nothing.
  EXPECT_EQ(call("list_categories", Json::object()).value, Json::array());
  EXPECT_EQ(message(call("item_detail", {{"id", "no such item"}})), "item not found");
}

TEST_F(CatalogueRows, CategoriesAreAddedRenamedAndDeleted) {
  auto drinks = call("save_category", {{"id", nullptr}, {"name", "  Drinks "}});
  ASSERT_TRUE(drinks.ok);
  std::string id = drinks.value.get<std::string>();
  struct Case {
    Json id;
    std::string name;
    std::string answer;
  } refusals[] = {
      {nullptr, "drinks", "there is already a category called drinks"},
      {nullptr, "   ", "enter a category name (40 characters at most)"},
      {nullptr, std::string(41, 'c'), "enter a category name (40 characters at most)"},
      {"no such category", "Tins", "category not found"},
  };
  // The name clash ignores case, as it does for items, and the message repeats the name as it was
  // typed.
  for (const auto& c : refusals)
    EXPECT_EQ(message(call("save_category", {{"id", c.id}, {"name", c.name}})), c.answer) << c.name;
  // Changing only the case of its own name is accepted and answered with the id, but nothing is
  // written: the name stays "Drinks" and the one audit entry is that of adding it.
  EXPECT_EQ(call("save_category", {{"id", id}, {"name", "DRINKS"}}).value, id);
  EXPECT_EQ(text("SELECT name FROM categories WHERE id = '" + id + "'"), "Drinks");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'category.%'"), 1);
  EXPECT_EQ(call("save_category", {{"id", id}, {"name", "Soft drinks"}}).value, id);
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'category.rename'"),
            R"({"name":["Drinks","Soft drinks"]})");

  auto cola = saved(item("Cola", {{"category_id", id}}));
  auto old = saved(item("Old cola", {{"category_id", id}}));
  ASSERT_TRUE(call("set_item_active", {{"id", old}, {"active", false}}).ok);
  auto listed = call("list_categories", Json::object());
  ASSERT_EQ(listed.value.size(), 1u);
  // `item_count` covers active items only, so the archived Old cola isn't in it.
  EXPECT_EQ(listed.value[0],
            (core::OrderedJson{{"id", id}, {"name", "Soft drinks"}, {"item_count", 1}}));
  EXPECT_EQ(call("list_items", Json::object()).value[0]["category"], "Soft drinks");

  ASSERT_TRUE(call("delete_category", {{"id", id}}).ok);
  EXPECT_EQ(call("list_categories", Json::object()).value, Json::array());
  // Deleting a category takes it off its items, the archived one included, and the items
  // themselves stay.
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE category_id IS NOT NULL"), 0);
  EXPECT_EQ(message(call("delete_category", {{"id", id}})), "category not found");
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'category.delete'"),
            R"({"name":"Soft drinks"})");
  auto again = call("save_category", {{"id", nullptr}, {"name", "Soft drinks"}});
  ASSERT_TRUE(again.ok);
  // The name is free again after the deletion, but it makes a new category with a new id; the old
  // one isn't brought back.
  EXPECT_NE(again.value, id);
  // A form opened before the deletion would still send the old id. That is refused, not saved as
  // no category.
  EXPECT_EQ(message(save(item("Cola", {{"category_id", id}}), cola)), "category not found");
}

TEST_F(CatalogueRows, ArchivingIsRecordedEachTime) {
  auto soap = saved(item("Soap"));
  // The second archiving changes nothing about the item but is logged again, hence the count of 2
  // below. This differs from save_item, which logs nothing when nothing changed.
  for (bool active : {false, false, true})
    ASSERT_TRUE(call("set_item_active", {{"id", soap}, {"active", active}}).ok);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'item.archive' AND detail = "
                  "'{\"name\":\"Soap\"}'"),
            2);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'item.restore'"), 1);
  EXPECT_EQ(message(call("set_item_active", {{"id", "nothing"}, {"active", true}})),
            "item not found");
  // An archived item is still listed, and can still be changed.
  ASSERT_TRUE(call("set_item_active", {{"id", soap}, {"active", false}}).ok);
  EXPECT_EQ(call("list_items", Json::object()).value[0]["active"], false);
  EXPECT_TRUE(save(item("Soap", {{"sell_price", 700}}), soap).ok);
}

}  // namespace
}  // namespace vantolo
