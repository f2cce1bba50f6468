// The import rows through the dispatcher over a real database: the template file previewed,
// imported once and refused the second time; a JSON body refused before any sign-in check; and
// an insert that fails part-way leaving nothing of the import behind.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "support/test_db.hpp"

namespace vantolo {
namespace {

using core::Json;

// What the import screen offers as its template, byte for byte.
const std::string TEMPLATE_CSV =
    "\xEF\xBB\xBF"
    "Name,Category,Barcode,Unit,Cost price,Selling price,Reorder level,Opening stock\n"
    "Milo 400g tin,Provisions,6001234567890,tin,38.50,45,6,24\n"
    "Sugar 1kg,Provisions,,bag,12,15,10,40\n"
    "Coca-Cola 35cl,Drinks,5449000000996,bottle,4.20,6,24,96\n";

// Each test gets a temporary database and a dispatcher over the full command table. SetUp runs
// setup_shop through that dispatcher, and the tests then send uploads with no sign-in of their
// own, so they rely on the session it leaves. Rows are checked with SQL on the shared connection,
// not through commands.
class ImportRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = app::AppShared::open(testing::make_test_db(tmp_.path()), clock_);
    ASSERT_TRUE(shared) << shared.error().message();
    shared_ = *shared;
    // The till must be in the dispatcher's state before the first call, which is setup_shop just
    // below.
    dispatcher_.state().manage(app::App::for_till(shared_));
    Json input = {{"shop_name", "Kings"}, {"address", ""},       {"phone", ""},
                  {"owner_name", "Ama"},  {"owner_pin", "1234"}, {"pharmacy_mode", false}};
    ASSERT_TRUE(call("setup_shop", input_of(input)).ok);
  }

  // The name given here is only a placeholder, as call() overwrites it with its own argument.
  static commands::Call input_of(Json input) {
    return commands::Call{"setup_shop", Json{{"input", std::move(input)}}, {}};
  }

  // Turns the callback answer into a blocking one. The callback holds a reference to the local
  // promise, which stays valid because get() returns only once the answer is set. The name must be
  // one the table handles, or nothing ends the wait.
  commands::Answer call(const std::string& name, commands::Call c) {
    c.name = name;
    std::promise<commands::Answer> answered;
    EXPECT_TRUE(dispatcher_.dispatch_command(
        std::move(c), [&](commands::Answer a) { answered.set_value(std::move(a)); }));
    return answered.get_future().get();
  }

  // The body is the raw bytes as a string, not Json, which is what marks the call as a file. A
  // null file_name leaves the header out altogether.
  commands::Answer upload(const std::string& name, const std::string& bytes,
                          const char* file_name = "vantolo-items-template.csv") {
    commands::Call c{name, bytes, {}};
    if (file_name) c.headers["x-file-name"] = file_name;
    return call(name, std::move(c));
  }

  // A failed query or a NULL result gives -1, which no row count can equal, so a SUM over no rows
  // doesn't pass for 0. The lock is released on return, so a command can follow at once.
  int64_t count(const std::string& sql) {
    auto g = shared_->lock();
    auto v = g.conn().query_int(sql);
    EXPECT_TRUE(v) << v.error().debug();
    return v && *v ? **v : -1;
  }

  void exec(const std::string& sql) {
    auto g = shared_->lock();
    auto r = g.conn().exec(sql);
    ASSERT_TRUE(r) << r.error().debug();
  }

  // Everything an import writes, in one figure per table.
  std::vector<int64_t> written() {
    // Tests compare by position: categories, items, batches, movements, audit entries.
    return {count("SELECT COUNT(*) FROM categories"), count("SELECT COUNT(*) FROM items"),
            count("SELECT COUNT(*) FROM batches"), count("SELECT COUNT(*) FROM stock_movements"),
            count("SELECT COUNT(*) FROM audit_log WHERE action = 'item.import'")};
  }

  // Declared first so it is destroyed last, after the dispatcher and the database opened inside
  // its folder.
  testing::TempDir tmp_;
  std::shared_ptr<app::FixedClock> clock_ = std::make_shared<app::FixedClock>(1'767'225'600);
  std::shared_ptr<app::AppShared> shared_;
  commands::Dispatcher dispatcher_{commands::command_table()};
};

TEST_F(ImportRowsTest, TheTemplatePreviewsImportsOnceAndThenHasNothingNew) {
  // The name is sent percent-encoded, and %2D must come back as a hyphen in the answer.
  auto preview = upload("import_preview", TEMPLATE_CSV, "vantolo%2Ditems%2Dtemplate.csv");
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  const auto& p = preview.value;
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // The order of the keys is checked too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"file_name", "to_add", "skipped", "errors",
                                            "new_categories", "missing_cost"}));
  EXPECT_EQ(p["file_name"], "vantolo-items-template.csv");
  ASSERT_EQ(p["to_add"].size(), 3u);
  EXPECT_EQ(p["to_add"][0].dump(),
            R"({"line":2,"name":"Milo 400g tin","category":"Provisions","barcode":"6001234567890",)"
            R"("unit":"tin","cost_price":385000,"sell_price":4500,"reorder_level":6,)"
            R"("opening_stock":24,"generic_name":null,"strength":null,"form":null,)"
            R"("pack_unit":null,"pack_size":null,"rx_only":false})");
  // An empty barcode cell becomes null, not an empty string.
  EXPECT_EQ(p["to_add"][1]["barcode"], nullptr);
  EXPECT_EQ(p["to_add"][2]["cost_price"], 42000);
  // Provisions is on two rows but listed once, in order of first appearance.
  EXPECT_EQ(p["new_categories"], Json::parse(R"(["Provisions", "Drinks"])"));
  EXPECT_EQ(p["skipped"], Json::array());
  EXPECT_EQ(p["errors"], Json::array());
  EXPECT_EQ(p["missing_cost"], 0);
  EXPECT_EQ(written(), (std::vector<int64_t>{0, 0, 0, 0, 0}));

  auto first = upload("import_commit", TEMPLATE_CSV);
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value, 3);
  // Two new categories, then an item, a batch and a movement for each of the three rows, and one
  // audit entry for the whole file.
  EXPECT_EQ(written(), (std::vector<int64_t>{2, 3, 3, 3, 1}));
  EXPECT_EQ(count("SELECT SUM(qty) FROM stock_movements WHERE note = 'imported'"), 24 + 40 + 96);

  auto second = upload("import_commit", TEMPLATE_CSV);
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.value.dump(),
            R"({"code":"invalid","message":"there is nothing new to import in this file"})");
  // The refused commit adds no second audit entry either.
  EXPECT_EQ(written(), (std::vector<int64_t>{2, 3, 3, 3, 1}));

  // With every row skipped a preview still succeeds, unlike the commit. Sugar has no barcode, so
  // it is matched by name and gets a different reason.
  auto again = upload("import_preview", TEMPLATE_CSV);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["skipped"].dump(),
            R"([{"line":2,"name":"Milo 400g tin","reason":"barcode already on Milo 400g tin"},)"
            R"({"line":3,"name":"Sugar 1kg","reason":"already in your items"},)"
            R"({"line":4,"name":"Coca-Cola 35cl","reason":"barcode already on Coca-Cola 35cl"}])");
}

TEST_F(ImportRowsTest, AJsonBodyIsRefusedBeforeTheSignInCheck) {
  ASSERT_TRUE(call("sign_out", commands::Call{"", Json::object(), {}}).ok);
  for (const char* name : {"import_preview", "import_commit"}) {
    // The file name header is present here, so the refusal comes from the body's type alone.
    auto json = call(name, commands::Call{"", Json::object(), {{"x-file-name", "a.csv"}}});
    ASSERT_FALSE(json.ok);
    EXPECT_EQ(json.value.dump(), R"({"code":"invalid","message":"no file was received"})");
    // Real bytes get past the body check even without a file name, and only then does the missing
    // session show.
    auto file = upload(name, TEMPLATE_CSV, nullptr);
    ASSERT_FALSE(file.ok);
    EXPECT_EQ(file.value["code"], "signed_out");
  }
}

// A failure on the third insert, after a category and an item are already written: a trigger of
// this test's database, and a barcode that another item takes in the same moment (what a sync
// landing between the preview and the import's transaction does), which the import's own check
// under the lock refuses with the catalogue's sentence.
TEST_F(ImportRowsTest, AFailingInsertRollsTheWholeImportBack) {
  // name must match the trigger created in the SQL, since the DROP after each case is built from
  // it.
  struct Case {
    const char* name;
    const char* trigger;
    const char* code;
  } cases[] = {
      {"refuse_sugar",
       "CREATE TRIGGER refuse_sugar BEFORE INSERT ON items WHEN NEW.name = 'Sugar 1kg' "
       "BEGIN SELECT RAISE(ABORT, 'vantolo: no sugar today'); END",
       "invalid"},
      {"take_barcode",
       "CREATE TRIGGER take_barcode AFTER INSERT ON categories WHEN NEW.name = 'Drinks' BEGIN "
       "INSERT INTO items (id, shop_id, name, barcode, sell_price, created_at, updated_at) VALUES "
       "('other', NEW.shop_id, 'Coke from the other till', '5449000000996', 1, 't', 't'); END",
       "invalid"},
  };
  for (const auto& c : cases) {
    exec(c.trigger);
    auto r = upload("import_commit", TEMPLATE_CSV);
    ASSERT_FALSE(r.ok) << c.trigger;
    EXPECT_EQ(r.value["code"], c.code) << r.value.dump();
    // For take_barcode this also covers the trigger's own item: it was inserted inside the
    // import's transaction, so the rollback removes it too.
    EXPECT_EQ(written(), (std::vector<int64_t>{0, 0, 0, 0, 0})) << c.trigger;
    // Dropped so that the next case, and the last import, meet no trigger from this one.
    exec(std::string("DROP TRIGGER ") + c.name);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE id = 'other'"), 0);
  // All 3 rows count as new again; an item left by a failed attempt would have been skipped and
  // lowered the figure.
  auto clean = upload("import_commit", TEMPLATE_CSV);
  ASSERT_TRUE(clean.ok) << clean.value.dump();
  EXPECT_EQ(clean.value, 3);
}

}  // namespace
}  // namespace vantolo
