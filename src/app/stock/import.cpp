// Preview and import of an item sheet. The file is read, judged and matched outside the write
// lock, against one snapshot on the reader connection; the import makes every row ready before
// it writes, then writes them a page at a time, staged hidden and then made live, so no sale
// waits for more than a page and a failing insert leaves nothing of the import behind.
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
#include "app/synced_write.hpp"
#include "core/input_rules.hpp"
#include "core/text.hpp"
#include "db/query.hpp"
#include "platform/random.hpp"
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
    std::unordered_set<std::string> new_keys, known_keys;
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
      if (item.category) {
        std::string key = match_key(*item.category);
        if (!new_keys.contains(key) && !known_keys.contains(key)) {
          auto found = VANTOLO_TRY(find_category(conn, shop_id, *item.category));
          if (found) {
            known_keys.insert(std::move(key));
          } else {
            new_keys.insert(std::move(key));
            preview.new_categories.push_back(*item.category);
          }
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

namespace {

// An item of the import made ready before its writes: only its category's id is left to settle
// under the lock.
struct ReadyItem {
  ItemInput input;
  std::optional<std::string> category_key;
  int64_t opening_stock = 0;
  int64_t unit_cost = 0;
};

// How many rows one of the import's writes takes: short enough that a sale waiting for it is
// answered in about its usual time, long enough that the commits between pages cost little.
constexpr size_t IMPORT_PAGE_ROWS = 25;

// A staged row is written as removed and by no device: hidden from every list, look-up and
// sale, never queued for sync, and free to be deleted again while the import is given up.
Status stage_item(WriteCtx& ctx, std::string_view shop, const ItemInput& in,
                  const NewItemIds& ids) {
  VANTOLO_TRY(db::execute(
      ctx.conn,
      "INSERT INTO items (id, shop_id, name, generic_name, strength, form, barcode, base_unit, "
      "pack_unit, pack_size, cost_price, sell_price, reorder_level, rx_only, active, pack_price, "
      "wholesale_price, created_at, updated_at, deleted_at, updated_by) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 1, ?15, ?16, ?17, ?17, ?17, NULL)",
      ids.item_id, shop, in.name, in.generic_name, in.strength, in.form, in.barcode, in.base_unit,
      in.pack_unit, in.pack_size, in.cost_price, in.sell_price, in.reorder_level, in.rx_only,
      in.pack_price, in.wholesale_price, ctx.at));
  return db::execute(ctx.conn,
                     "INSERT INTO batches (id, shop_id, item_id, received_at, created_at, "
                     "updated_at, deleted_at, updated_by) VALUES (?1, ?2, ?3, ?4, ?4, ?4, ?4, "
                     "NULL)",
                     ids.batch_id, shop, ids.item_id, ctx.at);
}

// Staged rows that never went live, deleted: nothing else can have reached them.
Status drop_staged(WriteCtx& ctx, const NewItemIds& ids) {
  VANTOLO_TRY(db::execute(ctx.conn,
                          "DELETE FROM batches WHERE id = ?1 AND deleted_at IS NOT NULL AND "
                          "updated_by IS NULL",
                          ids.batch_id));
  return db::execute(ctx.conn,
                     "DELETE FROM items WHERE id = ?1 AND deleted_at IS NOT NULL AND updated_by "
                     "IS NULL",
                     ids.item_id);
}

}  // namespace

Result<uint64_t> import_commit(App& app, const UploadedFile& file) {
  auto session = VANTOLO_TRY(authorize(app, Action::EditCatalogue, app.clock().now_unix()));
  // The file is read, judged and matched on the reader connection, and every row is made ready
  // here, so the write lock is held for the writes alone.
  auto preview = VANTOLO_TRY(build_import_preview(app, session.shop_id, file));
  if (preview.to_add.empty()) {
    return fail(core::invalid_input("there is nothing new to import in this file"));
  }
  const std::string& shop = session.shop_id;
  // Each distinct category once, by its lower case, written as the first row that names it.
  std::vector<std::pair<std::string, std::string>> categories;
  std::unordered_set<std::string> seen;
  std::vector<ReadyItem> ready;
  ready.reserve(preview.to_add.size());
  for (const SheetItem& item : preview.to_add) {
    ReadyItem r{item_input(item, std::nullopt), std::nullopt, item.opening_stock,
                item.cost_price.value_or(0)};
    if (item.category) {
      r.category_key = match_key(*item.category);
      if (seen.insert(*r.category_key).second)
        categories.emplace_back(*r.category_key, *item.category);
    }
    ready.push_back(std::move(r));
  }
  StockMovement opening;
  opening.shop_id = shop;
  opening.type = MovementType::Receive;
  opening.reason = "opening_stock";
  opening.note = "imported";
  opening.cost_source = "entered";
  opening.user_id = session.user_id;
  nlohmann::json detail = {{"added", preview.to_add.size()},
                           {"errors", preview.errors.size()},
                           {"file", preview.file_name},
                           {"skipped", preview.skipped.size()}};

  // Thousands of rows take longer to write than a sale may wait, so they are written a page at a
  // time, each page its own short write with the sales that came meanwhile let in after it; and
  // still all or none of the import is kept. First every row is staged (written hidden, see
  // stage_item), then the staged rows are made live with their categories and opening stock, the
  // audit entry with the last page. A refusal or failure on the way deletes what was staged, and
  // sets any item already made live back to removed (its opening stock stays in the ledger, as a
  // removed item's does), so the import adds nothing a list, a look-up or a sale can see.
  std::vector<NewItemIds> staged;
  staged.reserve(ready.size());
  size_t live = 0;
  std::vector<std::string> made_categories;  // live with the first live page
  const auto give_up = [&](AppError why) -> Result<uint64_t> {
    if (!made_categories.empty()) {
      (void)app.shared().write_page([&](WriteCtx& ctx) -> Status {
        for (const auto& id : made_categories)
          VANTOLO_TRY((update_synced<"categories", "deleted_at = ?2", "id = ?1">(ctx, id, ctx.at)));
        return {};
      });
    }
    for (size_t from = 0; from < staged.size(); from += IMPORT_PAGE_ROWS) {
      const size_t to = std::min(staged.size(), from + IMPORT_PAGE_ROWS);
      // Given up as far as it can be: the answer stays the reason the import failed.
      (void)app.shared().write_page([&](WriteCtx& ctx) -> Status {
        for (size_t i = from; i < to; ++i) {
          if (i < live) {
            VANTOLO_TRY((update_synced<"items", "deleted_at = ?2", "id = ?1">(
                ctx, staged[i].item_id, ctx.at)));
            VANTOLO_TRY((update_synced<"batches", "deleted_at = ?2", "id = ?1">(
                ctx, staged[i].batch_id, ctx.at)));
          } else {
            VANTOLO_TRY(drop_staged(ctx, staged[i]));
          }
        }
        return {};
      });
    }
    return fail(std::move(why));
  };
  // Matched against the snapshot, and again under the lock on both passes: an item saved or
  // imported since (staged rows are never seen) has the name or the barcode now, and the import
  // then adds nothing.
  const auto taken = [&](WriteCtx& ctx, const ReadyItem& r) -> Status {
    if (auto t = VANTOLO_TRY(item_name_or_barcode_taken(ctx.conn, shop, r.input, std::nullopt)))
      return fail(std::move(*t));
    return {};
  };
  // A stop meanwhile gives the import up between two pages, with what was written taken back,
  // rather than hold the stop for the rest of the file.
  const auto goes_on = [&](size_t step) -> Status { return long_write_goes_on(step); };
  for (size_t from = 0; from < ready.size(); from += IMPORT_PAGE_ROWS) {
    const size_t to = std::min(ready.size(), from + IMPORT_PAGE_ROWS);
    if (auto go = goes_on(from); !go) return give_up(std::move(go.error()));
    std::vector<NewItemIds> page;
    auto written = app.shared().write_page([&](WriteCtx& ctx) -> Status {
      page.clear();
      for (size_t i = from; i < to; ++i) {
        VANTOLO_TRY(taken(ctx, ready[i]));
        NewItemIds ids{platform::new_uuid_v7(ctx.at_ms), platform::new_uuid_v7(ctx.at_ms)};
        VANTOLO_TRY(stage_item(ctx, shop, ready[i].input, ids));
        page.push_back(std::move(ids));
      }
      return {};
    });
    if (!written) return give_up(std::move(written.error()));
    for (auto& ids : page) staged.push_back(std::move(ids));
  }

  std::unordered_map<std::string, std::string> category_ids;
  std::vector<std::string> making;
  for (size_t from = 0; from < ready.size(); from += IMPORT_PAGE_ROWS) {
    const size_t to = std::min(ready.size(), from + IMPORT_PAGE_ROWS);
    if (auto go = goes_on(ready.size() + from); !go) return give_up(std::move(go.error()));
    auto written = app.shared().write_page([&](WriteCtx& ctx) -> Status {
      if (from == 0) {
        // Categories are looked up again under the lock, one indexed look-up each, so one made
        // or removed since the snapshot is neither made twice nor given items.
        category_ids.clear();
        making.clear();
        for (const auto& [key, name] : categories) {
          auto found = VANTOLO_TRY(find_category(ctx.conn, shop, name));
          if (!found) found = making.emplace_back(VANTOLO_TRY(insert_category(ctx, shop, name)));
          category_ids.emplace(key, std::move(*found));
        }
      }
      for (size_t i = from; i < to; ++i) {
        const ReadyItem& r = ready[i];
        VANTOLO_TRY(taken(ctx, r));
        std::optional<std::string> category;
        if (r.category_key) category = category_ids.at(*r.category_key);
        VANTOLO_TRY((update_synced<"items", "deleted_at = NULL, category_id = ?2", "id = ?1">(
            ctx, staged[i].item_id, category)));
        VANTOLO_TRY(
            (update_synced<"batches", "deleted_at = NULL", "id = ?1">(ctx, staged[i].batch_id)));
        if (r.opening_stock > 0) {
          opening.item_id = staged[i].item_id;
          opening.batch_id = staged[i].batch_id;
          opening.qty = r.opening_stock;
          opening.unit_cost = r.unit_cost;
          VANTOLO_TRY(insert_stock_movement(ctx, opening));
        }
      }
      if (to == ready.size()) {
        VANTOLO_TRY(
            write_audit(ctx, shop, session.user_id, "item.import", "item", std::nullopt, detail));
      }
      return {};
    });
    if (!written) return give_up(std::move(written.error()));
    if (from == 0) made_categories = std::move(making);
    live = to;
  }
  return static_cast<uint64_t>(ready.size());
}

}  // namespace vantolo::app
