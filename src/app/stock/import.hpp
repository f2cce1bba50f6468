// The item import: an uploaded file read as an item sheet, a preview of what it would add, skip
// and refuse against the shop's items, and the import of the new items with their categories and
// opening stock, all or none of them. Nothing is kept between the two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/stock/item_sheet.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vantolo::app {

class App;

// What an import command receives: the name from the "x-file-name" header, decoded (empty when
// missing or unreadable), and the request body's bytes unchanged. The bytes are the request's
// own, borrowed for the command (which the request outlives): an upload of 20 MiB is held once,
// not copied for each reading.
struct UploadedFile {
  std::string name;
  std::string_view bytes;
};

// A sheet row left out because the shop already has the item.
struct SkippedRow {
  uint64_t line = 0;
  std::string name;
  std::string reason;
  bool operator==(const SkippedRow&) const = default;
};

struct ImportPreview {
  std::string file_name;
  std::vector<SheetItem> to_add;
  std::vector<SkippedRow> skipped;
  std::vector<SheetProblem> errors;
  std::vector<std::string> new_categories;  // each once, as the first row naming it writes it
  uint64_t missing_cost = 0;                // items to add with stock but no cost (or a cost of 0)
};

// `raw_body` is null when the request carried JSON instead of a file: "no file was received".
// `file_name_header` is the header's value as sent, or null when it is missing.
core::Result<UploadedFile> read_uploaded_file(const std::string* raw_body,
                                              const std::string* file_name_header);
// The header's value percent-decoded and read as UTF-8; empty when it holds anything but
// visible ASCII and tabs.
std::string decode_file_name(std::string_view header);

// The file read as a table and an item sheet, set against the shop's items and categories.
core::Result<ImportPreview> build_import_preview(App& app, std::string_view shop_id,
                                                 const UploadedFile& file);

// Owner only. Writes nothing.
core::Result<ImportPreview> import_preview(App& app, const UploadedFile& file);
// Owner only. Works the preview out again and adds every item to add, its new categories and its
// opening stock, all or none of them, in short writes a sale waiting beside it goes between;
// answers how many items were added.
core::Result<uint64_t> import_commit(App& app, const UploadedFile& file);

}  // namespace vantolo::app

template <> struct vantolo::core::JsonRecord<vantolo::app::SkippedRow> {
  static constexpr std::string_view name = "SkippedRow";
  static auto fields() {
    using R = vantolo::app::SkippedRow;
    return std::tuple{field("line", &R::line), field("name", &R::name),
                      field("reason", &R::reason)};
  }
};

template <> struct vantolo::core::JsonRecord<vantolo::app::ImportPreview> {
  static constexpr std::string_view name = "ImportPreview";
  static auto fields() {
    using R = vantolo::app::ImportPreview;
    return std::tuple{field("file_name", &R::file_name),
                      field("to_add", &R::to_add),
                      field("skipped", &R::skipped),
                      field("errors", &R::errors),
                      field("new_categories", &R::new_categories),
                      field("missing_cost", &R::missing_cost)};
  }
};
