// xlsb workbooks: BIFF12 records in the parts of a zip package. The sheet list of workbook.bin,
// the strings of sharedStrings.bin, the date formats of styles.bin and the first sheet's cells.
#include <fmt/format.h>

#include <cstring>
#include <map>

#include "sheets/zip_parts.hpp"

namespace vantolo::sheets {

namespace {

// BinRecord numbers.
constexpr uint32_t ROW_HEADER = 0, CELL_BLANK = 1, CELL_RK = 2, CELL_ERROR = 3, CELL_BOOL = 4,
                   CELL_REAL = 5, CELL_ST = 6, CELL_ISST = 7, FMLA_STRING = 8, FMLA_NUM = 9,
                   FMLA_BOOL = 10, FMLA_ERROR = 11, CELL_RSTRING = 62, SST_ITEM = 19, FMT = 44,
                   XF = 47, SHEET_DATA_BEGIN = 145, SHEET_DATA_END = 146, WB_PROP = 153,
                   BUNDLE_SH = 156, CELL_XFS_BEGIN = 617, CELL_XFS_END = 618;

class Fields {
 public:
  explicit Fields(std::string_view s) : s_(s) {}
  bool u8(uint8_t& v) {
    if (at_ + 1 > s_.size()) return false;
    v = static_cast<uint8_t>(s_[at_++]);
    return true;
  }
  bool u16(uint16_t& v) {
    if (at_ + 2 > s_.size()) return false;
    v = static_cast<uint16_t>(static_cast<unsigned char>(s_[at_]) |
                              static_cast<unsigned char>(s_[at_ + 1]) << 8);
    at_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t lo = 0, hi = 0;
    if (!u16(lo) || !u16(hi)) return false;
    v = static_cast<uint32_t>(lo) | static_cast<uint32_t>(hi) << 16;
    return true;
  }
  bool f64(double& d) {
    uint32_t lo = 0, hi = 0;
    if (!u32(lo) || !u32(hi)) return false;
    uint64_t bits = static_cast<uint64_t>(hi) << 32 | lo;
    std::memcpy(&d, &bits, sizeof d);
    return true;
  }
  // A count of UTF-16 code units and the units; a count of all ones is "no string".
  bool wide_string(std::string& out, bool nullable = false) {
    uint32_t count = 0;
    if (!u32(count)) return false;
    if (nullable && count == 0xFFFFFFFF) return true;
    if (count > (s_.size() - at_) / 2) return false;
    out = utf16le_to_utf8(s_.substr(at_, size_t{count} * 2));
    at_ += size_t{count} * 2;
    return true;
  }

 private:
  std::string_view s_;
  size_t at_ = 0;
};

struct BinRecord {
  uint32_t type;
  std::string_view body;
};

// A part's records, each a type and a size in 7-bit groups, then the body.
class BinRecords {
 public:
  explicit BinRecords(std::string_view part) : s_(part) {}
  // False at the end; `broken` tells a cut record from the end.
  bool next(BinRecord& r) {
    if (at_ >= s_.size()) return false;
    uint32_t type = 0, size = 0;
    if (!varint(type, 2) || !varint(size, 4) || size > s_.size() - at_) {
      broken = true;
      return false;
    }
    r.type = type;
    r.body = s_.substr(at_, size);
    at_ += size;
    return true;
  }
  bool broken = false;

 private:
  bool varint(uint32_t& v, int max_bytes) {
    v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (at_ >= s_.size()) return false;
      auto b = static_cast<unsigned char>(s_[at_++]);
      v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  std::string_view s_;
  size_t at_ = 0;
};

struct Book {
  SharedStrings shared;
  std::vector<bool> date_style;
  bool date1904 = false;
};

std::expected<void, std::string> read_bin_shared(const ZipArchive& zip, const std::string& part,
                                                 SharedStrings& out) {
  if (part.empty() || !zip.has(part)) return {};
  auto bytes = VANTOLO_TRY(zip.read(part));
  BinRecords records(bytes);
  BinRecord r;
  std::string s;
  while (records.next(r)) {
    if (r.type != SST_ITEM) continue;
    Fields f(r.body);
    uint8_t flags = 0;
    if (!f.u8(flags) || !f.wide_string(s))
      return std::unexpected(fmt::format("a string of {} is cut short", part));
    if (!out.add(s)) return std::unexpected(SharedStrings::too_much_text());
  }
  if (records.broken) return std::unexpected(fmt::format("the part {} is damaged", part));
  return {};
}

std::expected<std::vector<bool>, std::string> read_bin_date_styles(const ZipArchive& zip,
                                                                   const std::string& part) {
  std::vector<bool> out;
  if (part.empty() || !zip.has(part)) return out;
  auto bytes = VANTOLO_TRY(zip.read(part));
  std::map<uint16_t, bool> custom;
  std::vector<uint16_t> formats;
  bool in_cell_xfs = false;
  BinRecords records(bytes);
  BinRecord r;
  while (records.next(r)) {
    Fields f(r.body);
    if (r.type == FMT) {
      uint16_t id = 0;
      std::string code;
      if (f.u16(id) && f.wide_string(code)) custom[id] = is_date_format_code(code);
    } else if (r.type == CELL_XFS_BEGIN) {
      in_cell_xfs = true;
    } else if (r.type == CELL_XFS_END) {
      in_cell_xfs = false;
    } else if (r.type == XF && in_cell_xfs) {
      uint16_t parent = 0, format = 0;
      if (f.u16(parent) && f.u16(format)) formats.push_back(format);
    }
  }
  if (records.broken) return std::unexpected(fmt::format("the part {} is damaged", part));
  for (uint16_t id : formats) {
    auto found = custom.find(id);
    out.push_back(found != custom.end() ? found->second : is_builtin_date_format(id));
  }
  return out;
}

// One cell record's value; nothing for a record that is not a cell with a value.
std::expected<SheetValue, std::string> cell_value(uint32_t type, Fields& f, uint32_t style,
                                                  const Book& book) {
  SheetValue v;
  auto number = [&](double n) {
    bool date = style < book.date_style.size() && book.date_style[style];
    v.kind = date ? SheetValue::Kind::DateTime : SheetValue::Kind::Float;
    v.number = date && book.date1904 ? n + DAYS_1904_TO_1900 : n;
  };
  bool ok = true;
  switch (type) {
  case CELL_RK: {
    uint32_t rk = 0;
    ok = f.u32(rk);
    number(rk_number(rk));
    break;
  }
  case CELL_REAL:
  case FMLA_NUM: {
    double d = 0;
    ok = f.f64(d);
    number(d);
    break;
  }
  case CELL_ERROR:
  case FMLA_ERROR: {
    uint8_t e = 0;
    ok = f.u8(e);
    v = error_from_code(e);
    break;
  }
  case CELL_BOOL:
  case FMLA_BOOL: {
    uint8_t b = 0;
    ok = f.u8(b);
    v.kind = SheetValue::Kind::Bool;
    v.boolean = b != 0;
    break;
  }
  case CELL_ST:
  case FMLA_STRING:
    v.kind = SheetValue::Kind::Text;
    ok = f.wide_string(v.text);
    break;
  case CELL_RSTRING: {
    uint8_t flags = 0;
    v.kind = SheetValue::Kind::Text;
    ok = f.u8(flags) && f.wide_string(v.text);
    break;
  }
  case CELL_ISST: {
    uint32_t index = 0;
    ok = f.u32(index);
    if (ok && index >= book.shared.size())
      return std::unexpected(
          fmt::format("a cell names shared string {}, which is not there", index));
    v.kind = SheetValue::Kind::Text;
    if (ok) v.text = std::string(book.shared[index]);
    break;
  }
  default:
    break;
  }
  if (!ok) return std::unexpected("a cell record is cut short");
  return v;
}

core::Result<SheetTable> read_sheet(const ZipArchive& zip, const std::string& part,
                                    const Book& book) {
  auto bytes = zip.read(part);
  if (!bytes) return core::fail(sheet_failure(bytes.error()));
  return read_in_two_passes([&](SheetGrid& grid) -> core::Status {
    BinRecords records(*bytes);
    BinRecord r;
    bool in_data = false;
    uint32_t row = 0;
    while (records.next(r)) {
      if (r.type == SHEET_DATA_BEGIN) in_data = true;
      if (r.type == SHEET_DATA_END) in_data = false;
      if (!in_data) continue;
      Fields f(r.body);
      if (r.type == ROW_HEADER) {
        if (!f.u32(row)) return core::fail(sheet_failure("a row record is cut short"));
        continue;
      }
      bool cell = (r.type >= CELL_BLANK && r.type <= FMLA_ERROR) || r.type == CELL_RSTRING;
      if (!cell || r.type == CELL_BLANK) continue;
      uint32_t col = 0, style = 0;
      if (!f.u32(col) || !f.u32(style))
        return core::fail(sheet_failure("a cell record is cut short"));
      auto v = cell_value(r.type, f, style & 0xFFFFFF, book);
      if (!v) return core::fail(sheet_failure(v.error()));
      if (!grid.add(row, col, std::move(*v))) return core::fail(grid.failure());
    }
    if (records.broken)
      return core::fail(sheet_failure(fmt::format("the part {} is damaged", part)));
    return {};
  });
}

}  // namespace

core::Result<SheetTable> read_xlsb(const ZipArchive& zip, const std::string& workbook_part) {
  auto bytes = zip.read(workbook_part);
  if (!bytes) return core::fail(open_failure(bytes.error()));
  auto rels = read_relationships(zip, workbook_part);
  if (!rels) return core::fail(open_failure(rels.error()));

  Book book;
  std::optional<std::string> first_rel;
  BinRecords records(*bytes);
  BinRecord r;
  while (records.next(r)) {
    Fields f(r.body);
    if (r.type == WB_PROP) {
      uint32_t flags = 0;
      if (f.u32(flags)) book.date1904 = flags & 1;
    } else if (r.type == BUNDLE_SH && !first_rel) {
      uint32_t state = 0, tab = 0;
      std::string rel;
      if (!f.u32(state) || !f.u32(tab) || !f.wide_string(rel, true))
        return core::fail(open_failure("a sheet record of the workbook is cut short"));
      first_rel = std::move(rel);
    }
  }
  if (records.broken)
    return core::fail(open_failure(fmt::format("the part {} is damaged", workbook_part)));
  if (auto shared = read_bin_shared(zip, target_of_type(*rels, "sharedStrings"), book.shared);
      !shared)
    return core::fail(open_failure(shared.error()));
  auto styles = read_bin_date_styles(zip, target_of_type(*rels, "styles"));
  if (!styles) return core::fail(open_failure(styles.error()));
  book.date_style = std::move(*styles);

  if (!first_rel) return core::fail(no_sheets());
  auto rel = rels->find(*first_rel);
  if (rel == rels->end()) return core::fail(sheet_failure("the first sheet has no part"));
  return read_sheet(zip, rel->second.target, book);
}

}  // namespace vantolo::sheets
