// Preview and import of an item sheet. The file is read and judged outside the database lock;
// the preview holds the lock once for its look-ups and the import once more for its one write
// transaction, so a failing insert leaves nothing of the import behind.
#include "app/stock/import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "app/app.hpp"
#include "app/people/session.hpp"
#include "app/stock/catalogue.hpp"
#include "app/stock/stock.hpp"
#include "core/input_rules.hpp"
#include "core/text.hpp"
#include "sheets/import_table.hpp"

namespace vantolo::app {

using core::AppError;
using core::fail;
using core::Result;

namespace {

// The catalogue's own limit on a pack: a larger one could be imported but never saved again.
constexpr int64_t PACK_SIZE_MAX = 100'000;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Categories and names are matched by their full Unicode lower case, so that the preview's new
// categories are exactly the ones the import makes.
std::string match_key(std::string_view name) { return core::to_lower(name); }

// The item the catalogue is given for a sheet row; the category is settled by the import.
ItemInput item_input(const SheetItem& item, std::optional<std::string> category_id) {
  ItemInput in;
  in.name = item.name;
  in.category_id = std::move(category_id);
  in.generic_name = item.generic_name;
  in.strength = item.strength;
  in.form = item.form;
  in.barcode = item.barcode;
  in.base_unit = item.unit;
  in.pack_unit = item.pack_unit;
  in.pack_size = item.pack_size;
  in.cost_price = item.cost_price.value_or(0);
  in.sell_price = item.sell_price;
  in.reorder_level = item.reorder_level;
  in.rx_only = item.rx_only;
  return in;
}

// A sheet row that the catalogue itself would refuse stays out of the import as a problem, so
// that one such row cannot fail the whole import, and no imported item is one the owner could
// not save again. The pack size is named in the sheet's own words; the other rules answer the
// catalogue's (an amount that a whole pack would take beyond 64 bits, for one).
std::optional<std::string> catalogue_refusal(const SheetItem& item) {
  if (item.pack_size && *item.pack_size > PACK_SIZE_MAX) return "pack size is too large";
  // A category is checked as a typed one is when the import makes it.
  if (item.category && core::has_control_character(*item.category))
    return core::control_character_refusal("category").message();
  if (auto checked = check_item_input(item_input(item, std::nullopt)); !checked) {
    return checked.error().message();
  }
  return std::nullopt;
}

}  // namespace

std::string decode_file_name(std::string_view header) {
  for (char c : header) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return {};
  }
  std::string bytes;
  bytes.reserve(header.size());
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == '%' && i + 2 < header.size() && hex_value(header[i + 1]) >= 0 &&
        hex_value(header[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(header[i + 1]) * 16 + hex_value(header[i + 2]));
      i += 2;
    } else {
      bytes += header[i];
    }
  }
  return core::to_valid_utf8(bytes);
}

Result<UploadedFile> read_uploaded_file(const std::string* raw_body,
                                        const std::string* file_name_header) {
  if (!raw_body) return fail(core::invalid_input("no file was received"));
  UploadedFile file;
  if (file_name_header) file.name = decode_file_name(*file_name_header);
  file.bytes = *raw_body;
  return file;
}

Result<ImportPreview> build_import_preview(App& app, std::string_view shop_id,
                                           const UploadedFile& file) {
  auto table = VANTOLO_TRY(sheets::read_import_table(file.name, file.bytes));
  auto sheet = parse_item_sheet(table);
  if (!sheet) return fail(core::invalid_input(sheet.error()));

  ImportPreview preview;
  preview.file_name = file.name;
  preview.errors = std::move(sheet->problems);
  std::vector<SheetItem> items;
  items.reserve(sheet->items.size());
  for (auto& item : sheet->items) {
    if (auto refusal = catalogue_refusal(item)) {
      preview.errors.push_back(SheetProblem{item.line, item.name, std::move(*refusal)});
    } else {
      items.push_back(std::move(item));
    }
  }
  // Problems stay in sheet order whichever rule found them.
  std::stable_sort(preview.errors.begin(), preview.errors.end(),
                   [](const SheetProblem& a, const SheetProblem& b) { return a.line < b.line; });

  // The whole catalogue is read to match against: in one snapshot on the reader connection, so
  // no sale waits for it.
  VANTOLO_TRY(app.shared().read([&](db::Conn& conn) -> core::Status {
    auto known = VANTOLO_TRY(load_items(conn, shop_id));
    std::unordered_set<std::string> known_names;
    std::unordered_map<std::string, std::string> known_barcodes;
    for (const Item& k : known) {
      known_names.insert(match_key(k.name));
      if (k.barcode) known_barcodes.emplace(*k.barcode, k.name);
    }
    std::unordered_set<std::string> new_keys;
    for (auto& item : items) {
      if (item.barcode) {
        if (auto it = known_barcodes.find(*item.barcode); it != known_barcodes.end()) {
          preview.skipped.push_back(
              SkippedRow{item.line, item.name, fmt::format("barcode already on {}", it->second)});
          continue;
        }
      }
      if (known_names.contains(match_key(item.name))) {
        preview.skipped.push_back(SkippedRow{item.line, item.name, "already in your items"});
        continue;
      }
      if (item.category && !new_keys.contains(match_key(*item.category))) {
        auto found = VANTOLO_TRY(find_category(conn, shop_id, *item.category));
        if (!found) {
          new_keys.insert(match_key(*item.category));
          preview.new_categories.push_back(*item.category);
        }
      }
      preview.to_add.push_back(std::move(item));
    }
    return {};
  }));
  for (const auto& item : preview.to_add) {
    if (item.opening_stock > 0 && item.cost_price.value_or(0) == 0) ++preview.missing_cost;
  }
  return preview;
}

Result<ImportPreview> import_preview(App& app, const UploadedFile& file) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  return build_import_preview(app, session.shop_id, file);
}

Result<uint64_t> import_commit(App& app, const UploadedFile& file) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  auto preview = VANTOLO_TRY(build_import_preview(app, session.shop_id, file));
  if (preview.to_add.empty()) {
    return fail(core::invalid_input("there is nothing new to import in this file"));
  }
  const std::string& shop = session.shop_id;
  return app.shared().write([&](WriteCtx& ctx) -> Result<uint64_t> {
    // Settled categories by their lower case: each distinct category is looked up or made once,
    // written as the first row that names it.
    std::unordered_map<std::string, std::string> categories;
    for (const SheetItem& item : preview.to_add) {
      std::optional<std::string> category_id;
      if (item.category) {
        std::string key = match_key(*item.category);
        if (auto it = categories.find(key); it != categories.end()) {
          category_id = it->second;
        } else {
          auto found = VANTOLO_TRY(find_category(ctx.conn, shop, *item.category));
          std::string id =
              found ? std::move(*found) : VANTOLO_TRY(insert_category(ctx, shop, *item.category));
          categories.emplace(std::move(key), id);
          category_id = std::move(id);
        }
      }
      auto item_id = VANTOLO_TRY(insert_item(ctx, shop, item_input(item, category_id)));
      if (item.opening_stock > 0) {
        auto batch = VANTOLO_TRY(item_stock_batch(ctx.conn, item_id));
        StockMovement m;
        m.shop_id = shop;
        m.item_id = item_id;
        m.batch_id = batch;
        m.type = MovementType::Receive;
        m.qty = item.opening_stock;
        m.unit_cost = item.cost_price.value_or(0);
        m.reason = "opening_stock";
        m.note = "imported";
        m.cost_source = "entered";
        m.user_id = session.user_id;
        VANTOLO_TRY(insert_stock_movement(ctx, m));
      }
    }
    nlohmann::json detail = {{"added", preview.to_add.size()},
                             {"errors", preview.errors.size()},
                             {"file", preview.file_name},
                             {"skipped", preview.skipped.size()}};
    VANTOLO_TRY(write_audit(ctx, shop, session.user_id, "item.import", "item", std::nullopt,
                            std::move(detail)));
    return static_cast<uint64_t>(preview.to_add.size());
  });
}

}  // namespace vantolo::app
