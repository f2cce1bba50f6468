// The item-sheet rules over hand-built tables: which header names which column and what stops a
// file, each cell reader's answers, the order in which a row's fields are judged, blank rows and
// line numbers, and repeats within the file.
#include "app/stock/item_sheet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace vantolo::app {
namespace {

using sheets::SheetRow;
using sheets::SheetTable;

// One maker for each cell kind the tables need: empty, text, number and boolean. The kind counts
// as well as the value: N(5) in a header row names no column, and B(true) is refused as a whole
// number and as an amount, although its cell text is "true".
SheetCell E() { return SheetCell::empty(); }
SheetCell T(std::string text) { return SheetCell::of_text(std::move(text)); }
SheetCell N(double x) { return SheetCell::of_number(x); }
SheetCell B(bool b) { return SheetCell::of_bool(b); }

// Makes text cells only, even for a word that looks like a number, so a header row that needs a
// number or an empty cell is spelled out cell by cell instead.
SheetRow texts(std::initializer_list<const char*> words) {
  SheetRow row;
  for (const char* w : words) row.push_back(T(w));
  return row;
}

// Each table here breaks a rule of its header row, or has no rows, and the whole reading fails
// with one sentence instead of a list of problems. When two columns mean the same thing, as Stock
// and Qty do, the later header is quoted. A header lacking both a name and a price, such as Notes
// alone, is told about the name first.
TEST(ItemSheet, FileLevelMessagesStopTheReading) {
  struct Case {
    SheetTable table;
    const char* message;
  } cases[] = {
      {{}, "the file is empty"},
      {{texts({"Name", "Stock", "Price", "Qty"})},
       "two columns mean the same thing (\"Qty\"): keep one"},
      // The repeat is found before the missing price is.
      {{texts({"Name", "Product"})}, "two columns mean the same thing (\"Product\"): keep one"},
      {{texts({"Price", "Cost"})}, "the first row must name the columns, with one called \"Name\""},
      {{texts({"Notes"})}, "the first row must name the columns, with one called \"Name\""},
      {{texts({"Name", "Selling Price (Le)"})}, "there must be a \"Selling price\" column"},
      // A number in the header row names nothing.
      {{{T("Name"), N(5)}}, "there must be a \"Selling price\" column"},
  };
  // The failure is compared directly with the text. An ASSERT inside the loop ends the whole test,
  // so cases after a table that is wrongly accepted are not run.
  for (const auto& c : cases) {
    auto r = parse_item_sheet(c.table);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // Only a header: an empty reading, not a failure.
  auto only_header = parse_item_sheet({texts({"Name", "Price"})});
  // The result must be asserted before it is opened with the arrow, since a failed reading holds
  // an error and no items.
  ASSERT_TRUE(only_header) << only_header.error();
  EXPECT_TRUE(only_header->items.empty());
  EXPECT_TRUE(only_header->problems.empty());
}

// Case, underscores, dots and spaces do not tell headers apart, so "Selling Price" and
// "selling_price" reach the same column. The key has to match as a whole: "Dosage" is the strength
// while "Dosage form" is the form, "Pack" is the unit while "Units per pack" is the size, and the
// extra "(Le)" makes a price header unknown.
TEST(ItemSheet, HeaderKeysAndTheirColumns) {
  struct Case {
    const char* header;
    // nullopt is an expected answer, not a failure: an unknown or empty header names no column.
    std::optional<SheetColumn> column;
  } cases[] = {
      {"Item Name", SheetColumn::Name},
      {"DRUG_name", SheetColumn::Name},
      {"SKU", SheetColumn::Barcode},
      {"Code", SheetColumn::Barcode},
      {"Qty", SheetColumn::OpeningStock},
      {"On hand", SheetColumn::OpeningStock},
      {"Rx", SheetColumn::RxOnly},
      {"Selling Price", SheetColumn::SellPrice},
      {"selling_price", SheetColumn::SellPrice},
      {"U.O.M.", SheetColumn::Unit},
      {"Cost per unit", SheetColumn::CostPrice},
      {"Units per pack", SheetColumn::PackSize},
      {"Pack", SheetColumn::PackUnit},
      {"Dosage form", SheetColumn::Form},
      {"Dosage", SheetColumn::Strength},
      {"Generic", SheetColumn::GenericName},
      {"Min stock", SheetColumn::ReorderLevel},
      {"Department", SheetColumn::Category},
      {"Selling price (Le)", std::nullopt},
      {"Notes", std::nullopt},
      {"", std::nullopt},
      {"Prix", std::nullopt},
  };
  // The two steps are checked as a pair: header_key folds the cell to a key and column_of_key
  // looks that key up. The table therefore stays valid if the form of the keys changes on both
  // sides.
  for (const auto& c : cases) {
    EXPECT_EQ(column_of_key(header_key(T(c.header))), c.column) << c.header;
  }
  // Full Unicode lower-casing comes first: the dotted capital I lowers to "i" and a combining
  // dot, which is dropped, so "İtem" reads as "item".
  EXPECT_EQ(header_key(T("\xC4\xB0tem")), "item");
}

// Numbers are written in plain decimal digits, never with an exponent: 1e21 becomes a 1 and 21
// zeros, and 1.5e-7 becomes 0.00000015. This keeps a barcode that a spreadsheet stored as a
// number, such as 6001234567890, readable as the same digits.
TEST(ItemSheet, CellTextOfEachKind) {
  struct Case {
    SheetCell cell;
    const char* text;
  } cases[] = {
      {E(), ""},
      {T("  Milo \t"), "Milo"},
      {T("\xC2\xA0"
         "x"
         "\xE2\x80\x83"),
       "x"},  // no-break and em spaces are white space too
      {N(6001234567890), "6001234567890"},
      {N(-3), "-3"},
      {N(38.5), "38.5"},
      {N(0.1), "0.1"},
      {N(1e15), "1000000000000000"},
      {N(1e21), "1000000000000000000000"},
      {N(1.5e-7), "0.00000015"},
      {B(true), "true"},
      {B(false), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_text(c.cell), c.text) << c.text;
}

// Commas are dropped before the number is read, so "1,000" is 1000 and a lone "," is as blank as
// an empty cell. A space inside is not dropped, so "1 000" is no number. 10,000,000 is the largest
// value taken and one more is too large. "1e999" has the form of a number but no finite value, so
// it gets the whole-number message, as "inf" and "NaN" do.
TEST(ItemSheet, WholeNumberCells) {
  struct Case {
    SheetCell cell;
    // nullopt beside a null message means a blank cell that was read without error, which differs
    // from a cell holding 0. Where a message is given, this value is not compared.
    std::optional<int64_t> value;
    const char* message;  // nullptr: read
  } cases[] = {
      {E(), std::nullopt, nullptr},
      {T("   "), std::nullopt, nullptr},
      {T(","), std::nullopt, nullptr},
      {T("1,000"), 1000, nullptr},
      {T("1e3"), 1000, nullptr},
      {T("+12."), 12, nullptr},
      {N(10'000'000), 10'000'000, nullptr},
      {T("10,000,000"), 10'000'000, nullptr},
      {N(0), 0, nullptr},
      {T("10,000,001"), {}, "pack size is too large"},
      {N(2.5), {}, "pack size must be a whole number"},
      {T("inf"), {}, "pack size must be a whole number"},
      {T("NaN"), {}, "pack size must be a whole number"},
      {T("1e999"), {}, "pack size must be a whole number"},
      {T("-1"), {}, "pack size cannot be negative"},
      {N(-1), {}, "pack size cannot be negative"},
      {T("12 boxes"), {}, "pack size must be a number"},
      {T("0x10"), {}, "pack size must be a number"},
      {T("1 000"), {}, "pack size must be a number"},
      {T("e5"), {}, "pack size must be a number"},
      {T("."), {}, "pack size must be a number"},
      {B(true), {}, "pack size must be a number"},
  };
  for (const auto& c : cases) {
    // The second argument is the label that opens each message. Zero passes here even under this
    // label; the rule that a pack holds at least 1 belongs to the row reading and is tested with
    // the row messages.
    auto r = cell_whole_number(c.cell, "pack size");
    std::string what = cell_text(c.cell);
    if (c.message) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), c.message) << what;
    } else {
      ASSERT_TRUE(r) << what << ": " << r.error();
      // The opened result is itself an optional, so the assertion above shows only that the
      // reading worked, and this line tells a blank cell from a number.
      EXPECT_EQ(*r, c.value) << what;
    }
  }
}

// Costs are whole ten-thousandths of the currency unit: "Le 1.6667" gives 16667 and "38.50" gives
// 385000. A fifth decimal is refused, not rounded, in text and number cells alike. The limits
// follow from 64 bits: 922337203685477.5808 times 10,000 is one more than the largest int64_t, and
// 92233720368547758.07 would just fit in hundredths but not in ten-thousandths.
TEST(ItemSheet, CostCells) {
  struct Case {
    SheetCell cell;
    // In ten-thousandths, unlike the selling price, which is kept in hundredths. Mixing the two
    // scales would put a cost out by a factor of 100.
    std::optional<int64_t> value;
    const char* message;
  } cases[] = {
      {E(), std::nullopt, nullptr},
      {T(" "), std::nullopt, nullptr},
      {T("Le 1.6667"), 16667, nullptr},
      {T("1.234"), 12340, nullptr},
      {T("38.50"), 385000, nullptr},
      {T("Le 1,250"), 12500000, nullptr},
      {T("1 250.5"), 12505000, nullptr},
      {N(4.2), 42000, nullptr},
      {N(1.2345), 12345, nullptr},
      {N(0), 0, nullptr},
      {T("1.23456"), {}, "cost price: too many decimal places"},
      {N(1.23456), {}, "cost price: too many decimal places"},
      {T("1.2a4"), {}, "cost price: that is not an amount"},
      {T("abc"), {}, "cost price: that is not an amount"},
      {B(true), {}, "cost price: that is not an amount"},
      {T("-1.2345"), {}, "cost price: the amount cannot be negative"},
      {N(-0.5), {}, "cost price: the amount cannot be negative"},
      {T("92233720368547758.07"), {}, "cost price: that amount is too large"},
      {T("922337203685477.5808"), {}, "cost price: that amount is too large"},
  };
  for (const auto& c : cases) {
    // No label is passed, unlike for whole numbers: the reader puts "cost price" in front of its
    // messages itself.
    auto r = cell_cost(c.cell);
    std::string what = cell_text(c.cell);
    if (c.message) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), c.message) << what;
    } else {
      ASSERT_TRUE(r) << what << ": " << r.error();
      EXPECT_EQ(*r, c.value) << what;
    }
  }
}

TEST(ItemSheet, YesNoAndShortTextCells) {
  // Words are matched whatever their case, and a number need not be exactly 1 to mean yes, as N(2)
  // shows.
  for (const auto& yes : {T("Yes"), T("Y"), T("x"), T("1"), T("RX"), T("TRUE"), N(2), B(true)})
    EXPECT_TRUE(cell_yes_no(yes)) << cell_text(yes);
  // A word that is not one of the yes words, such as "Prescription", reads as no and is not
  // reported, so an unexpected entry in this column does not cost the row.
  for (const auto& no : {T("no"), T("0"), E(), T("false"), T("Prescription"), N(0), B(false)})
    EXPECT_FALSE(cell_yes_no(no)) << cell_text(no);

  // Twice as many bytes as the limit of 40, so a limit that counted bytes would refuse this text.
  // One more letter makes 41 characters and must fail.
  const std::string forty_accents = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xC3\xA9";  // é: 40 characters, 80 bytes
    return s;
  }();
  EXPECT_EQ(*cell_short_text(T(forty_accents), 40, "category"), forty_accents);
  auto long_text = cell_short_text(T(forty_accents + "e"), 40, "category");
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error(), "category is too long (40 characters at most)");
  // A blank cell is a success holding no text, so the star opens the result and leaves an empty
  // optional, not an empty string.
  EXPECT_EQ(*cell_short_text(T("  "), 40, "category"), std::nullopt);
}

// A sheet with every column; each case fills some cells of one data row.
const SheetRow FULL_HEADER =
    texts({"Name", "Category", "Barcode", "Unit", "Cost price", "Selling price", "Reorder level",
           "Opening stock", "Generic name", "Strength", "Form", "Pack unit", "Pack size", "Rx"});

// Cells are placed by header and not by position, so a case names only what it is about. The
// header must be spelled exactly as in FULL_HEADER: a pair that matches no column is dropped
// silently, and the case would then test a row without that cell.
SheetRow data_row(std::initializer_list<std::pair<const char*, SheetCell>> cells) {
  // Sized to the whole header, so columns a case leaves out are present as default cells, which
  // the reader takes as empty.
  SheetRow row(FULL_HEADER.size());
  for (const auto& [header, cell] : cells) {
    for (size_t i = 0; i < FULL_HEADER.size(); ++i)
      if (FULL_HEADER[i].text == header) row[i] = cell;
  }
  return row;
}

// Reading a row stops at its first failure, so a row gives one problem at most. The rows with two
// bad cells fix the order: category before cost, cost before reorder level, reorder level before
// opening stock. Moving a reader in the parser changes which message a user sees. A selling price
// of 0 is accepted, while a pack size of 0 is not.
TEST(ItemSheet, RowMessagesInFieldOrder) {
  const std::string name80(80, 'n');
  // 80 characters in 160 bytes, so the accepted case shows that the name limit counts characters.
  // The case with "a" added has 81 and is refused.
  const std::string accents80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xC3\xA0";
    return s;
  }();
  struct Case {
    SheetRow row;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {data_row({{"Name", T(accents80)}, {"Selling price", N(1)}}), nullptr},
      {data_row({{"Name", T(accents80 + "a")}, {"Selling price", N(1)}}),
       "the name is too long (80 characters at most)"},
      {data_row({{"Name", E()}, {"Selling price", N(1)}, {"Category", T("x")}}), "no name"},
      {data_row({{"Name", T("A")}}), "no selling price"},
      {data_row({{"Name", T("A")}, {"Selling price", T("  ")}}), "no selling price"},
      {data_row({{"Name", T("A")}, {"Selling price", N(0)}}), nullptr},
      {data_row({{"Name", T("A")}, {"Selling price", T("-5")}}),
       "selling price: the amount cannot be negative"},
      {data_row({{"Name", T("A")}, {"Selling price", N(-5)}}),
       "selling price: the amount cannot be negative"},
      {data_row({{"Name", T("A")}, {"Selling price", T("12.345")}}),
       "selling price: use at most 2 decimal places"},
      {data_row({{"Name", T("A")}, {"Selling price", N(12.345)}}),
       "selling price: use at most 2 decimal places"},
      {data_row({{"Name", T("A")}, {"Selling price", B(true)}}),
       "selling price: that is not an amount"},
      {data_row({{"Name", T("A")}, {"Selling price", T("Le 1,250.50")}, {"Pack size", N(0)}}),
       "pack size must be at least 1"},
      {data_row({{"Name", T("A")}, {"Selling price", N(1)}, {"Pack size", N(2.5)}}),
       "pack size must be a whole number"},
      // The category is read before the cost: the first failure wins.
      {data_row({{"Name", T("A")},
                 {"Selling price", N(1)},
                 {"Category", T(std::string(41, 'c'))},
                 {"Cost price", T("1.2a4")}}),
       "category is too long (40 characters at most)"},
      {data_row({{"Name", T("A")}, {"Selling price", N(1)}, {"Barcode", T(std::string(41, '1'))}}),
       "barcode is too long (40 characters at most)"},
      {data_row({{"Name", T("A")}, {"Selling price", N(1)}, {"Unit", T(std::string(21, 'u'))}}),
       "unit is too long (20 characters at most)"},
      {data_row({{"Name", T("A")},
                 {"Selling price", N(1)},
                 {"Cost price", N(1.23456)},
                 {"Reorder level", T("x")}}),
       "cost price: too many decimal places"},
      {data_row({{"Name", T("A")},
                 {"Selling price", N(1)},
                 {"Reorder level", N(-1)},
                 {"Opening stock", T("x")}}),
       "reorder level cannot be negative"},
      {data_row({{"Name", T("A")}, {"Selling price", N(1)}, {"Opening stock", T("2.5")}}),
       "opening stock must be a whole number"},
      {data_row({{"Name", T("A")}, {"Selling price", N(1)}, {"Generic name", T(name80 + "g")}}),
       "generic name is too long (80 characters at most)"},
      {data_row({{"Name", T("A")}, {"Selling price", N(1)}, {"Strength", T(std::string(31, 's'))}}),
       "strength is too long (30 characters at most)"},
      {data_row({{"Name", T("A")}, {"Selling price", N(1)}, {"Form", T(std::string(31, 'f'))}}),
       "form is too long (30 characters at most)"},
      {data_row(
           {{"Name", T("A")}, {"Selling price", N(1)}, {"Pack unit", T(std::string(21, 'p'))}}),
       "pack unit is too long (20 characters at most)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = parse_item_sheet({FULL_HEADER, cases[i].row});
    // A bad row must not fail the file: the reading succeeds and the refusal is found among its
    // problems.
    ASSERT_TRUE(r) << r.error();
    if (cases[i].message) {
      ASSERT_EQ(r->problems.size(), 1u) << "case " << i;
      EXPECT_EQ(r->problems[0].message, cases[i].message) << "case " << i;
      EXPECT_EQ(r->problems[0].line, 2u);
      EXPECT_TRUE(r->items.empty());
    } else {
      // The message is streamed only when the check fails, which means there is a problem to show,
      // so the first element is not read from an empty list.
      EXPECT_TRUE(r->problems.empty()) << "case " << i << ": " << r->problems[0].message;
      EXPECT_EQ(r->items.size(), 1u) << "case " << i;
    }
  }
}

TEST(ItemSheet, AFullRowBecomesAnItem) {
  auto r = parse_item_sheet({FULL_HEADER,
                             data_row({{"Name", T(" Amoxil 500 ")},
                                       {"Category", T("Antibiotics")},
                                       {"Barcode", N(6001234567890)},
                                       {"Unit", T("capsule")},
                                       {"Cost price", T("Le 1.6667")},
                                       {"Selling price", T("Le 1,250.50")},
                                       {"Reorder level", T("1,000")},
                                       {"Opening stock", N(24)},
                                       {"Generic name", T("Amoxicillin")},
                                       {"Strength", T("500mg")},
                                       {"Form", T("capsule")},
                                       {"Pack unit", T("box")},
                                       {"Pack size", N(21)},
                                       {"Rx", T("Yes")}}),
                             data_row({{"Name", T("Sugar")}, {"Selling price", T("1 250")}})});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->items.size(), 2u);
  // The values follow the field order of SheetItem, so adding or moving a field there shifts this
  // literal and the next one. The name has lost its outer spaces, and the numeric barcode cell has
  // become text.
  SheetItem want{2,  "Amoxil 500",  "Antibiotics", "6001234567890", "capsule", 16667, 125050, 1000,
                 24, "Amoxicillin", "500mg",       "capsule",       "box",     21,    true};
  EXPECT_EQ(r->items[0], want);
  // Left blank, the unit becomes "piece" and the reorder level and opening stock become 0, while
  // the cost and pack size stay unset. The price "1 250" may hold a space, which a whole-number
  // cell may not.
  SheetItem plain{3, "Sugar", {}, {}, "piece", {}, 125000, 0, 0, {}, {}, {}, {}, {}, false};
  EXPECT_EQ(r->items[1], plain);

  // Fixes the names and the order of the JSON keys. The order can be compared because this JSON
  // type does not sort its keys: "line" comes before "name" and "category".
  auto json = core::write_json(r->items[1]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"line", "name", "category", "barcode", "unit",
                                            "cost_price", "sell_price", "reorder_level",
                                            "opening_stock", "generic_name", "strength", "form",
                                            "pack_unit", "pack_size", "rx_only"}));
  // A missing cost keeps its key and is written as null, so a reader of the JSON can tell it from
  // a cost of 0.
  EXPECT_TRUE(json["cost_price"].is_null());
}

TEST(ItemSheet, BlankRowsUseUpTheirLineAndUnnamedColumnsAreIgnored) {
  SheetTable table = {
      {T("Name"), E(), T("Price")},
      {T("Soap"), T("ignored"), N(5)},
      {E(), T("   "), E()},  // blank: the unnamed column's spaces are blank too
      {T("Salt"), E(), N(3)},
      {T("Rice")},  // shorter than the header: the price cell is empty
      {E(), T("only a note"), E()},
  };
  auto r = parse_item_sheet(table);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].line, 2u);
  EXPECT_EQ(r->items[1].line, 4u);
  ASSERT_EQ(r->problems.size(), 2u);
  EXPECT_EQ(r->problems[0], (SheetProblem{5, "Rice", "no selling price"}));
  // A note under an unnamed header keeps the row from being blank; it has no name.
  EXPECT_EQ(r->problems[1], (SheetProblem{6, "", "no name"}));
}

TEST(ItemSheet, RepeatsWithinTheFile) {
  SheetTable table = {
      texts({"Name", "Barcode", "Price"}),
      {T("Sugar"), T("ABC1"), N(1)},  // 2: accepted
      {T("sugar"), E(), N(1)},        // 3: repeated name
      {T("Salt"), T("abc1"), N(1)},   // 4: another barcode (case counts): accepted
      {T("Rice"), T("ABC1"), N(1)},   // 5: repeated barcode, but its name is now taken
      {T("RICE"), E(), N(1)},         // 6: repeated name
      {T("Oil"), E(), T("bad")},      // 7: refused, so adds nothing
      {T("Oil"), E(), N(2)},          // 8: accepted
  };
  auto r = parse_item_sheet(table);
  ASSERT_TRUE(r) << r.error();
  std::vector<uint64_t> lines;
  for (const auto& i : r->items) lines.push_back(i.line);
  EXPECT_EQ(lines, (std::vector<uint64_t>{2, 4, 8}));
  std::vector<SheetProblem> want = {
      {3, "sugar", "this name is already higher up in the file"},
      {5, "Rice", "this barcode is already higher up in the file"},
      {6, "RICE", "this name is already higher up in the file"},
      {7, "Oil", "selling price: that is not an amount"},
  };
  // Problems come in line order, whether a bad field or a repeat caused them.
  EXPECT_EQ(r->problems, want);
}

}  // namespace
}  // namespace vantolo::app
