// The item import over a real database: what the preview skips and why, which categories it
// would make and how the import files items under them, opening stock and missing costs, the
// file name from its header, and who may import.
#include "app/stock/import.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>
#include <tuple>

#include "app/stock/catalogue.hpp"
#include "back_office_fixture.hpp"

namespace vantolo::app::test {
namespace {

using Kind = core::AppError::Kind;
using namespace std::string_literals;

class ImportTest : public BackOfficeTest {
 protected:
  // An item put straight into the shop, as another till's sync would.
  void item(const std::string& id, const std::string& name, const char* barcode = nullptr,
            const char* category_id = nullptr, int active = 1) {
    exec(fmt::format("INSERT INTO items (id, shop_id, name, barcode, category_id, sell_price, "
                     "active, created_at, updated_at) VALUES ('{}', '{}', '{}', {}, {}, 100, {}, "
                     "'t', 't')",
                     id, shop, name, barcode ? fmt::format("'{}'", barcode) : "NULL",
                     category_id ? fmt::format("'{}'", category_id) : "NULL", active));
  }
  void category(const std::string& id, const std::string& name) {
    exec(fmt::format("INSERT INTO categories (id, shop_id, name, created_at, updated_at) VALUES "
                     "('{}', '{}', '{}', 't', 't')",
                     id, shop, name));
  }
  std::string text(const std::string& sql) {
    auto g = shared->lock();
    auto v = g.conn().query_text(sql);
    EXPECT_TRUE(v) << v.error().debug();
    return v && *v ? **v : "";
  }
  // The file borrows its bytes, as from a request: the test keeps them.
  UploadedFile csv(std::string body) {
    return UploadedFile{"items.csv", bodies.emplace_back(std::move(body))};
  }
  std::deque<std::string> bodies;
};

// Imported texts meet the rules of typed ones: a control character in a name (a NUL would cut
// it short in a workbook) or in another text of the row makes the row a problem, and the same
// texts typed into the item form are refused with the same sentences.
TEST_F(ImportTest, ControlCharactersInImportedTextsAreProblems) {
  auto file = csv("Name,Barcode,Category,Unit,Generic name,Price\n"
                  "Milk\0 500ml,,,,,5\n"
                  "Bread,12\t34,,,,5\n"
                  "Sugar,,Dry\x1B goods,,,5\n"
                  "Rice,,,bag\x7F,,5\n"
                  "Salt,,,,sodium\u0085chloride,5\n"
                  "\"Tea\n\",,,,,5\n"s);  // a line break trimmed away: no problem
  auto p = import_preview(*app, file);
  ASSERT_TRUE(p) << p.error().debug();
  std::vector<SheetProblem> problems = {
      {2, "Milk\0 500ml"s, "the name cannot hold control characters"},
      {3, "Bread", "the barcode cannot hold control characters"},
      {4, "Sugar", "the category cannot hold control characters"},
      {5, "Rice", "the unit cannot hold control characters"},
      {6, "Salt", "the generic name cannot hold control characters"},
  };
  EXPECT_EQ(p->errors, problems);
  ASSERT_EQ(p->to_add.size(), 1u);
  EXPECT_EQ(p->to_add[0].name, "Tea");

  for (const auto& [name, barcode, message] :
       {std::tuple{"Milk\0 500ml"s, std::string(), "the name cannot hold control characters"},
        std::tuple{std::string("Bread"), std::string("12\t34"),
                   "the barcode cannot hold control characters"}}) {
    ItemInput in;
    in.name = name;
    in.base_unit = "piece";
    if (!barcode.empty()) in.barcode = barcode;
    auto saved = save_item(*app, SaveItem{std::nullopt, in, 0});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
}

TEST_F(ImportTest, PreviewSkipsWhatTheShopHasAndOnlyAddsTheRest) {
  category("cat-drinks", "Drinks");
  item("milk", "Milk 500ml", "600100");
  item("soap", "Old Soap", nullptr, nullptr, 0);  // archived items count
  auto file = csv("Name,Barcode,Category,Price,Stock,Cost\n"
                  "Fresh milk,600100,,5,,\n"  // 2: the barcode is Milk 500ml's
                  "OLD SOAP,,,5,,\n"          // 3: the name is taken, whatever the case
                  "Fanta,,drinks,5,0,\n"      // 4: joins Drinks; no stock, no movement
                  "Crisps,,Snacks,5,24,\n"    // 5: stock without a cost
                  "Nuts,,snacks,5,3,0\n"      // 6: a cost of 0 counts as missing too
                  "Chips,,Snacks,abc,,\n"     // 7: a problem adds no category
                  "Gum,,Sweets,5,,\n");       // 8
  auto p = import_preview(*app, file);
  ASSERT_TRUE(p) << p.error().debug();
  EXPECT_EQ(p->file_name, "items.csv");
  std::vector<SkippedRow> skipped = {{2, "Fresh milk", "barcode already on Milk 500ml"},
                                     {3, "OLD SOAP", "already in your items"}};
  EXPECT_EQ(p->skipped, skipped);
  std::vector<std::string> added;
  for (const auto& i : p->to_add) added.push_back(i.name);
  EXPECT_EQ(added, (std::vector<std::string>{"Fanta", "Crisps", "Nuts", "Gum"}));
  EXPECT_EQ(p->new_categories, (std::vector<std::string>{"Snacks", "Sweets"}));
  EXPECT_EQ(p->missing_cost, 2u);
  ASSERT_EQ(p->errors.size(), 1u);
  EXPECT_EQ(p->errors[0], (SheetProblem{7, "Chips", "selling price: that is not an amount"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 2);  // the preview writes nothing

  auto added_count = import_commit(*app, file);
  ASSERT_TRUE(added_count) << added_count.error().debug();
  EXPECT_EQ(*added_count, 4u);
  // One Snacks, written as the first row named it, holding both its items; Fanta joined Drinks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 3);
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT i.name FROM items i JOIN categories "
                 "c ON c.id = i.category_id WHERE c.name = 'Snacks' ORDER BY i.name)"),
            "Crisps,Nuts");
  EXPECT_EQ(text("SELECT category_id FROM items WHERE name = 'Fanta'"), "cat-drinks");
  // Opening stock: one receive per stocked item, at its cost or 0, marked as imported.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 2);
  EXPECT_EQ(text("SELECT group_concat(qty || ' ' || unit_cost || ' ' || type || ' ' || reason || "
                 "' ' || note || ' ' || cost_source || ' ' || (batch_id IS NOT NULL) || ' ' || "
                 "(user_id = '" +
                 owner_id + "'), '; ') FROM (SELECT * FROM stock_movements ORDER BY qty DESC)"),
            "24 0 receive opening_stock imported entered 1 1; "
            "3 0 receive opening_stock imported entered 1 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches b JOIN items i ON i.id = b.item_id WHERE "
                  "b.batch_no IS NULL AND i.name IN ('Fanta', 'Crisps', 'Nuts', 'Gum')"),
            4);
  EXPECT_EQ(last_detail("item.import"), R"({"added":4,"errors":1,"file":"items.csv","skipped":2})");
  EXPECT_EQ(text("SELECT active || ' ' || rx_only || ' ' || base_unit || ' ' || sell_price FROM "
                 "items WHERE name = 'Gum'"),
            "1 0 piece 500");
}

// A long import is written a page at a time, and a write waiting beside it (a busy till's
// sales, one after another) goes in between its pages: on the pass that writes the rows and on
// the one that makes them live, the till's writes see the import part-way, never all of it in
// one write. Still all or nothing: until its last page the import's items are seen nowhere, and
// it answers every row added, with its category, opening stock and audit entry.
TEST_F(ImportTest, ALongImportLetsAWaitingWriteInBetweenEveryPage) {
  constexpr int kRows = 1'000;
  std::string sheet = "Name,Category,Barcode,Selling price,Cost price,Opening stock\n";
  for (int i = 0; i < kRows; ++i)
    sheet += fmt::format("Bulk {},Bulk goods,77{:06},500,300,{}\n", i, i, 1 + i % 7);
  auto file = csv(sheet);
  std::atomic<bool> done{false};
  std::set<std::pair<int64_t, int64_t>> seen;  // (rows of the import written, rows live)
  std::thread till([&] {
    while (!done.load()) {
      auto w = shared->write([&](WriteCtx& ctx) -> core::Status {
        auto rows = ctx.conn.query_text(
            "SELECT count(*) || ',' || count(*) FILTER (WHERE deleted_at IS NULL) FROM items "
            "WHERE name LIKE 'Bulk %'");
        if (!rows || !*rows) return core::fail(core::AppError::internal());
        const auto comma = (*rows)->find(',');
        seen.emplace(std::stoll((*rows)->substr(0, comma)), std::stoll((*rows)->substr(comma + 1)));
        return {};
      });
      ASSERT_TRUE(w) << w.error().debug();
    }
  });
  auto added = import_commit(*app, file);
  done = true;
  till.join();
  ASSERT_TRUE(added) << added.error().debug();
  EXPECT_EQ(*added, static_cast<uint64_t>(kRows));

  bool writing = false, making_live = false;
  for (const auto& [written, live] : seen) {
    writing = writing || (written > 0 && written < kRows);
    making_live = making_live || (written == kRows && live > 0 && live < kRows);
    // Nothing is live before every row is written.
    EXPECT_TRUE(live == 0 || written == kRows) << written << " written, " << live << " live";
  }
  EXPECT_TRUE(writing) << "no write went in while the import wrote its rows";
  EXPECT_TRUE(making_live) << "no write went in while the import made its rows live";
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE name LIKE 'Bulk %' AND deleted_at IS NULL AND "
                  "category_id = (SELECT id FROM categories WHERE name = 'Bulk goods')"),
            kRows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE reason = 'opening_stock'"), kRows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches b JOIN items i ON i.id = b.item_id WHERE i.name "
                  "LIKE 'Bulk %' AND b.deleted_at IS NULL"),
            kRows);
  EXPECT_EQ(last_detail("item.import"),
            fmt::format(R"({{"added":{},"errors":0,"file":"items.csv","skipped":0}})", kRows));
}

// A long import refused on its way, while it writes its rows or while it makes them live (an
// item given one of its barcodes meanwhile, as a save or a sync landing between two pages
// does): no item, category or audit entry of the import is live, and the import answers the
// catalogue's sentence. Rows it never made live are gone again.
TEST_F(ImportTest, ALongImportRefusedOnItsWayAddsNothing) {
  constexpr int kRows = 600;
  struct Case {
    const char* label;
    const char* trigger;  // fires once, on the 450th row, and gives its barcode to another item
    int64_t rows_left;    // rows of the import still stored, removed
  } cases[] = {
      {"while writing",
       "CREATE TRIGGER take AFTER INSERT ON items WHEN NEW.name = 'Crate 449' BEGIN INSERT INTO "
       "items (id, shop_id, name, barcode, sell_price, created_at, updated_at) SELECT 'other', "
       "NEW.shop_id, 'Other crate', '880000500', 1, 't', 't' WHERE NOT EXISTS (SELECT 1 FROM "
       "items WHERE id = 'other'); END",
       0},
      {"while making live",
       "CREATE TRIGGER take AFTER UPDATE OF deleted_at ON items WHEN NEW.name = 'Crate 449' BEGIN "
       "INSERT INTO items (id, shop_id, name, barcode, sell_price, created_at, updated_at) "
       "SELECT 'other', NEW.shop_id, 'Other crate', '880000500', 1, 't', 't' WHERE NOT EXISTS "
       "(SELECT 1 FROM items WHERE id = 'other'); END",
       500},
  };
  std::string sheet = "Name,Category,Barcode,Selling price,Cost price,Opening stock\n";
  for (int i = 0; i < kRows; ++i)
    sheet += fmt::format("Crate {},Crates,880000{:03},500,300,2\n", i, i);
  auto file = csv(sheet);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec(c.trigger);
    auto added = import_commit(*app, file);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "that barcode is already on Other crate");
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE name LIKE 'Crate %' AND deleted_at IS NULL"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE name LIKE 'Crate %'"), c.rows_left);
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE name = 'Crates' AND deleted_at IS "
                    "NULL"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'item.import'"), 0);
    exec("DROP TRIGGER take");
    exec("DELETE FROM items WHERE id = 'other'");
  }
}

// Rows the sheet accepts but the catalogue would refuse are problems, in sheet order with the
// rest, and never fail the import.
TEST_F(ImportTest, CatalogueLimitsTheSheetAllowsBecomeProblems) {
  auto file = csv("Name,Price,Pack size\n"
                  "Big,1,100000\n"
                  "Huge,1,100001\n"
                  "Bad,,\n"
                  "Dear,92233720368547758,2\n");  // a pack of two at this price leaves 64 bits
  auto p = import_preview(*app, file);
  ASSERT_TRUE(p) << p.error().debug();
  ASSERT_EQ(p->to_add.size(), 1u);
  EXPECT_EQ(p->to_add[0].pack_size, 100000);
  std::vector<SheetProblem> want = {{3, "Huge", "pack size is too large"},
                                    {4, "Bad", "no selling price"},
                                    {5, "Dear", "that amount is too large"}};
  EXPECT_EQ(p->errors, want);
  auto added = import_commit(*app, file);
  ASSERT_TRUE(added) << added.error().debug();
  EXPECT_EQ(*added, 1u);
}

TEST_F(ImportTest, FileLevelFailuresAndWhoMayImport) {
  struct Case {
    App* who;
    UploadedFile file;
    Kind kind;
    const char* message;
  } cases[] = {
      {cashier.get(), csv("Name,Price\nA,1\n"), Kind::Forbidden, "you don't have access to that"},
      {app.get(), csv("Price\n1\n"), Kind::Invalid,
       "the first row must name the columns, with one called \"Name\""},
      {app.get(), csv("Name,Price\nA,1\n"), Kind::Invalid, nullptr},  // fine: no failure
  };
  for (auto& c : cases) {
    auto r = import_preview(*c.who, c.file);
    if (!c.message) {
      EXPECT_TRUE(r) << r.error().debug();
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  sign_out(*app);
  auto out = import_commit(*app, csv("Name,Price\nA,1\n"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), Kind::SignedOut);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
}

TEST(UploadedFileName, HeaderDecoding) {
  struct Case {
    const char* header;
    const char* name;
  } cases[] = {
      {"Price%20list.csv", "Price list.csv"},
      {"50%off.csv", "50%off.csv"},
      {"a%2", "a%2"},
      {"%C3%A9t%c3%a9.xlsx", "\xC3\xA9t\xC3\xA9.xlsx"},
      {"%FF.csv", "\xEF\xBF\xBD.csv"},  // invalid UTF-8 becomes U+FFFD
      {"list\t1.csv", "list\t1.csv"},
      {"caf\xC3\xA9.csv", ""},  // not visible ASCII: no name
      {"a\x7F.csv", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_file_name(c.header), c.name) << c.header;

  auto json_body = read_uploaded_file(nullptr, nullptr);
  ASSERT_FALSE(json_body);
  EXPECT_EQ(json_body.error().message(), "no file was received");
  std::string empty;
  auto unnamed = read_uploaded_file(&empty, nullptr);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "");
}

}  // namespace
}  // namespace vantolo::app::test
