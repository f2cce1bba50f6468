// The parts of a zip-packaged workbook: a read-only archive over the upload's bytes whose entries
// inflate only up to a bound, and the package relationships that name a workbook's parts.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "sheets/reader.hpp"

struct zip;

namespace vantolo::sheets {

// No part of a workbook we read may inflate past this: a few kilobytes of deflated zeros would
// otherwise become gigabytes.
inline constexpr size_t MAX_PART_BYTES = 64 * 1048576;

class ZipArchive {
 public:
  // Nothing when the bytes are no zip archive libzip can open.
  static std::unique_ptr<ZipArchive> open(std::string_view bytes);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Part names compare without regard to case, as packages name them.
  bool has(std::string_view name) const;
  // The part's bytes, or why they cannot be had.
  std::expected<std::string, std::string> read(std::string_view name) const;

 private:
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  zip* archive_;
};

struct Relationship {
  std::string type;    // the type's last path segment: "officeDocument", "worksheet", ...
  std::string target;  // the target part's name, resolved against the source part
};

// The relationships of `part` by id ("" for the package's own), empty when it has none.
std::expected<std::map<std::string, Relationship>, std::string>
read_relationships(const ZipArchive& zip, std::string_view part);
// The target of the first relationship of that type, or "".
std::string target_of_type(const std::map<std::string, Relationship>& rels, std::string_view type);

core::Result<SheetTable> read_xlsx(const ZipArchive& zip, const std::string& workbook_part);
core::Result<SheetTable> read_xlsb(const ZipArchive& zip, const std::string& workbook_part);
core::Result<SheetTable> read_ods(const ZipArchive& zip);

// Text from a file as a cell holds it: always valid UTF-8.
inline std::string cell_text(std::string_view raw) { return decode_utf8_lossy(raw); }
// The same for a text already built: kept, not copied, when it is valid.
std::string valid_text(std::string&& raw);

}  // namespace vantolo::sheets
