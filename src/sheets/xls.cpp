// xls workbooks: the Workbook stream of a compound file, read as BIFF8 records. Every count and
// offset comes from the file, so each is checked against the bytes that are really there, and
// sector chains are followed no further than the file has sectors.
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <vector>

#include "sheets/reader.hpp"

namespace vantolo::sheets {

namespace {

uint16_t u16_at(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               static_cast<unsigned char>(s[at + 1]) << 8);
}
uint32_t u32_at(std::string_view s, size_t at) {
  return static_cast<uint32_t>(u16_at(s, at)) | static_cast<uint32_t>(u16_at(s, at + 2)) << 16;
}
double f64_at(std::string_view s, size_t at) {
  uint64_t bits = static_cast<uint64_t>(u32_at(s, at)) | static_cast<uint64_t>(u32_at(s, at + 4))
                                                             << 32;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// ---- The compound file ----

constexpr uint32_t END_OF_CHAIN = 0xFFFFFFFE;
constexpr uint32_t FREE_SECTOR = 0xFFFFFFFF;

class CompoundFile {
 public:
  // The named stream's bytes, "" with `missing` set when no stream has that name.
  static std::expected<std::string, std::string> stream(std::string_view file,
                                                        std::u16string_view name, bool& missing) {
    CompoundFile cf(file);
    if (auto e = cf.load(); !e.empty()) return std::unexpected(e);
    return cf.find(name, missing);
  }

 private:
  explicit CompoundFile(std::string_view file) : file_(file) {}

  std::string load() {
    if (file_.size() < 512 || !file_.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
      return std::string(UNKNOWN_FORMAT);
    uint16_t shift = u16_at(file_, 0x1E);
    if (shift != 9 && shift != 12) return "the compound file has an unknown sector size";
    sector_ = size_t{1} << shift;
    // A last sector cut short is read as if padded with zeros, so no read runs past the bytes.
    if ((file_.size() % sector_) != 0) {
      padded_.assign(file_);
      padded_.resize(file_.size() + sector_ - file_.size() % sector_, '\0');
      file_ = padded_;
    }
    mini_shift_ = u16_at(file_, 0x20);
    if (mini_shift_ != 6) return "the compound file has an unknown mini sector size";
    sectors_ = file_.size() <= sector_ ? 0 : (file_.size() - sector_) / sector_;
    cutoff_ = u32_at(file_, 0x38);

    // The allocation table's sectors: 109 in the header, the rest in a chain of DIFAT sectors.
    uint32_t fat_count = u32_at(file_, 0x2C);
    if (fat_count > sectors_) return "the compound file's allocation table is larger than the file";
    std::vector<uint32_t> fat_sectors;
    for (uint32_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i)
      fat_sectors.push_back(u32_at(file_, 0x4C + 4 * i));
    uint32_t difat = u32_at(file_, 0x44);
    size_t per = sector_ / 4 - 1;
    for (size_t hops = 0; fat_sectors.size() < fat_count; ++hops) {
      if (difat >= sectors_ || hops > sectors_) return "the compound file's DIFAT chain is broken";
      std::string_view s = sector(difat);
      for (size_t i = 0; i < per && fat_sectors.size() < fat_count; ++i)
        fat_sectors.push_back(u32_at(s, 4 * i));
      difat = u32_at(s, 4 * per);
    }
    fat_.reserve(fat_sectors.size() * (sector_ / 4));
    for (uint32_t f : fat_sectors) {
      if (f >= sectors_) return "the compound file's allocation table points past the file";
      std::string_view s = sector(f);
      for (size_t i = 0; i < sector_ / 4; ++i) fat_.push_back(u32_at(s, 4 * i));
    }
    auto dir = chain(fat_, u32_at(file_, 0x30), SIZE_MAX, false);
    if (!dir) return dir.error();
    directory_ = std::move(*dir);
    if (directory_.size() < 128) return "the compound file has no directory";
    return "";
  }

  std::string_view sector(uint32_t n) const {
    size_t at = (static_cast<size_t>(n) + 1) * sector_;
    return file_.substr(at, sector_);
  }

  // The bytes of a chain of regular (or mini) sectors, up to `size`. A chain that comes back to a
  // sector it has visited is a fault, so no chain is followed further than its table is long.
  std::expected<std::string, std::string> chain(const std::vector<uint32_t>& table, uint32_t start,
                                                size_t size, bool mini) const {
    std::string out;
    size_t unit = mini ? size_t{1} << mini_shift_ : sector_;
    uint32_t at = start;
    std::vector<bool> visited(table.size());
    while (at != END_OF_CHAIN && out.size() < size) {
      if (at >= table.size())
        return std::unexpected("a sector chain of the compound file is broken");
      if (visited[at]) return std::unexpected("a sector chain of the compound file loops");
      visited[at] = true;
      std::string_view bytes;
      if (mini) {
        size_t offset = static_cast<size_t>(at) * unit;
        if (offset >= mini_stream_.size())
          return std::unexpected("a mini sector lies past the mini stream");
        bytes = std::string_view(mini_stream_).substr(offset, unit);
      } else {
        if (at >= sectors_) return std::unexpected("a sector lies past the end of the file");
        bytes = sector(at);
      }
      out.append(bytes.substr(0, std::min(bytes.size(), size - out.size())));
      at = table[at];
    }
    if (size != SIZE_MAX && out.size() < size)
      return std::unexpected("a stream of the compound file is cut short");
    return out;
  }

  std::expected<std::string, std::string> find(std::u16string_view name, bool& missing) {
    missing = false;
    for (size_t e = 0; e + 128 <= directory_.size(); e += 128) {
      std::string_view entry = std::string_view(directory_).substr(e, 128);
      uint16_t name_bytes = u16_at(entry, 0x40);
      if (entry[0x42] != 2 || name_bytes < 2 || name_bytes > 64) continue;
      std::u16string entry_name;
      for (size_t i = 0; i + 2 < name_bytes; i += 2) {
        char16_t c = u16_at(entry, i);
        entry_name.push_back(c >= 'a' && c <= 'z' ? c - 32 : c);
      }
      std::u16string wanted(name);
      for (char16_t& c : wanted) c = c >= 'a' && c <= 'z' ? c - 32 : c;
      if (entry_name != wanted) continue;
      uint32_t start = u32_at(entry, 0x74);
      size_t size = u32_at(entry, 0x78);
      if (size > file_.size()) return std::unexpected("a stream is larger than the file");
      if (size >= cutoff_) return chain(fat_, start, size, false);
      if (auto e = load_mini(); !e.empty()) return std::unexpected(e);
      return chain(mini_fat_, start, size, true);
    }
    missing = true;
    return "";
  }

  // The small streams live in 64-byte sectors inside the root entry's own stream.
  std::string load_mini() {
    auto table = chain(fat_, u32_at(file_, 0x3C), SIZE_MAX, false);
    if (!table) return table.error();
    mini_fat_.clear();
    for (size_t i = 0; i + 4 <= table->size(); i += 4) mini_fat_.push_back(u32_at(*table, i));
    size_t root_size = u32_at(directory_, 0x78);
    if (root_size > file_.size()) return "the mini stream is larger than the file";
    auto stream = chain(fat_, u32_at(directory_, 0x74), root_size, false);
    if (!stream) return stream.error();
    mini_stream_ = std::move(*stream);
    return "";
  }

  std::string_view file_;
  std::string padded_;
  size_t sector_ = 512, sectors_ = 0, cutoff_ = 4096;
  unsigned mini_shift_ = 6;
  std::vector<uint32_t> fat_, mini_fat_;
  std::string directory_, mini_stream_;
};

// ---- BIFF8 records ----

struct Record {
  uint16_t type;
  std::string_view body;
};

class Records {
 public:
  explicit Records(std::string_view stream, size_t at = 0) : stream_(stream), at_(at) {}
  bool next(Record& r) {
    if (at_ + 4 > stream_.size()) return false;
    r.type = u16_at(stream_, at_);
    size_t len = u16_at(stream_, at_ + 2);
    if (at_ + 4 + len > stream_.size()) return false;
    r.body = stream_.substr(at_ + 4, len);
    at_ += 4 + len;
    return true;
  }
  // The body of a CONTINUE record that comes next, taken; false (taking nothing) when the next
  // record is another.
  bool next_continue(std::string_view& body) {
    Record r;
    size_t before = at_;
    if (!next(r) || r.type != 0x003C) {
      at_ = before;
      return false;
    }
    body = r.body;
    return true;
  }

 private:
  std::string_view stream_;
  size_t at_;
};

// A record body and its CONTINUE bodies read as one, except that characters of a string that go
// on in the next body start there with a new flags byte choosing their width. The CONTINUE
// records are taken from the stream one at a time as the reading reaches them (none when `more`
// is null): a string may not make the reader hold a list of millions of tiny bodies.
class Pieces {
 public:
  Pieces(std::string_view first, Records* more) : piece_(first), more_(more) {}

  bool bytes(size_t n, std::string* out = nullptr) {
    while (n > 0) {
      if (!settle()) return false;
      size_t take = std::min(n, piece_.size() - at_);
      if (out) out->append(piece_.substr(at_, take));
      at_ += take;
      n -= take;
    }
    return true;
  }
  bool u8(uint8_t& v) {
    std::string b;
    if (!bytes(1, &b)) return false;
    v = static_cast<uint8_t>(b[0]);
    return true;
  }
  bool u16(uint16_t& v) {
    std::string b;
    if (!bytes(2, &b)) return false;
    v = u16_at(b, 0);
    return true;
  }
  bool u32(uint32_t& v) {
    std::string b;
    if (!bytes(4, &b)) return false;
    v = u32_at(b, 0);
    return true;
  }

  bool chars(size_t count, bool wide, std::string& out) {
    std::string units;
    while (count > 0) {
      if (at_ >= piece_.size()) {
        if (!more_ || !more_->next_continue(piece_)) return false;
        at_ = 0;
        uint8_t flags = 0;
        if (!u8(flags)) return false;
        wide = flags & 1;
      }
      size_t width = wide ? 2 : 1;
      size_t take = std::min(count, (piece_.size() - at_) / width);
      if (take == 0) return false;
      std::string_view part = piece_.substr(at_, take * width);
      if (wide) {
        units.append(part);
      } else {
        for (char c : part) {
          units.push_back(c);
          units.push_back('\0');
        }
      }
      at_ += take * width;
      count -= take;
    }
    out = utf16le_to_utf8(units);
    return true;
  }

  // A BIFF8 unicode string: a count of `count_bytes`, flags, then the optional rich-text runs
  // and phonetic data, which are skipped.
  bool string(size_t count_bytes, std::string& out) {
    uint16_t count = 0;
    if (count_bytes == 1) {
      uint8_t c = 0;
      if (!u8(c)) return false;
      count = c;
    } else if (!u16(count)) {
      return false;
    }
    uint8_t flags = 0;
    if (!u8(flags)) return false;
    uint16_t runs = 0;
    uint32_t ext = 0;
    if ((flags & 0x08) && !u16(runs)) return false;
    if ((flags & 0x04) && !u32(ext)) return false;
    return chars(count, flags & 1, out) && bytes(size_t{runs} * 4) && bytes(ext);
  }

 private:
  // Moves past an exhausted body; false at the end of the last.
  bool settle() {
    while (at_ >= piece_.size()) {
      if (!more_ || !more_->next_continue(piece_)) return false;
      at_ = 0;
    }
    return true;
  }

  std::string_view piece_;
  Records* more_;
  size_t at_ = 0;
};

struct Globals {
  SharedStrings shared;
  std::vector<uint16_t> xf_formats;  // the number format of each cell style, in file order
  std::map<uint16_t, bool> format_is_date;
  bool date1904 = false;
  struct Sheet {
    uint32_t at;
    uint8_t kind;
    std::string name;
  };
  std::vector<Sheet> sheets;
};

std::expected<Globals, std::string> read_globals(std::string_view stream) {
  Globals g;
  Records records(stream);
  Record r;
  if (!records.next(r) || r.type != 0x0809 || r.body.size() < 4)
    return std::unexpected("the workbook stream does not start with a BOF record");
  if (u16_at(r.body, 0) != 0x0600)
    return std::unexpected("the workbook is in an Excel format older than Excel 97");
  while (records.next(r) && r.type != 0x000A) {
    switch (r.type) {
    case 0x002F:
      return std::unexpected("the workbook is protected by a password");
    case 0x0022:
      if (r.body.size() >= 2) g.date1904 = u16_at(r.body, 0) == 1;
      break;
    case 0x00E0:
      if (r.body.size() >= 4) g.xf_formats.push_back(u16_at(r.body, 2));
      break;
    case 0x041E: {
      if (r.body.size() < 2) break;
      Pieces p(r.body.substr(2), &records);
      std::string code;
      if (p.string(2, code)) g.format_is_date[u16_at(r.body, 0)] = is_date_format_code(code);
      break;
    }
    case 0x0085: {
      if (r.body.size() < 8) return std::unexpected("a sheet record is cut short");
      Pieces p(r.body.substr(6), nullptr);
      std::string name;
      p.string(1, name);
      g.sheets.push_back({u32_at(r.body, 0), static_cast<uint8_t>(r.body[5]), std::move(name)});
      break;
    }
    case 0x00FC: {
      Pieces p(r.body, &records);
      uint32_t total = 0, unique = 0;
      if (!p.u32(total) || !p.u32(unique))
        return std::unexpected("the shared string table is cut short");
      for (uint32_t i = 0; i < unique; ++i) {
        std::string s;
        if (!p.string(2, s)) return std::unexpected("the shared string table is cut short");
        if (!g.shared.add(s)) return std::unexpected(SharedStrings::too_much_text());
      }
      break;
    }
    default:
      break;
    }
  }
  return g;
}

bool is_date_style(const Globals& g, uint16_t xf) {
  if (xf >= g.xf_formats.size()) return false;
  uint16_t format = g.xf_formats[xf];
  auto custom = g.format_is_date.find(format);
  return custom != g.format_is_date.end() ? custom->second : is_builtin_date_format(format);
}

SheetValue number_value(const Globals& g, uint16_t xf, double n) {
  SheetValue v;
  if (is_date_style(g, xf)) {
    v.kind = SheetValue::Kind::DateTime;
    v.number = g.date1904 ? n + DAYS_1904_TO_1900 : n;
  } else {
    v.kind = SheetValue::Kind::Float;
    v.number = n;
  }
  return v;
}

SheetValue bool_value(bool b) {
  SheetValue v;
  v.kind = SheetValue::Kind::Bool;
  v.boolean = b;
  return v;
}

SheetValue text_value(std::string s) {
  SheetValue v;
  v.kind = SheetValue::Kind::Text;
  v.text = std::move(s);
  return v;
}

// One pass over the sheet's cell records into the grid.
core::Status sheet_pass(std::string_view stream, const Globals& g, uint32_t at, SheetGrid& grid) {
  Records records(stream, at);
  Record r;
  if (!records.next(r) || r.type != 0x0809 || r.body.size() < 4)
    return core::fail(sheet_failure("the sheet does not start with a BOF record"));
  if (u16_at(r.body, 2) != 0x0010) return {};  // a chart or macro sheet: no cells
  auto add = [&grid](uint16_t row, uint16_t col, SheetValue v) {
    return grid.add(row, col, std::move(v));
  };
  // A formula whose text result follows in a STRING record.
  bool pending = false;
  uint16_t pending_row = 0, pending_col = 0;
  while (records.next(r) && r.type != 0x000A) {
    std::string_view b = r.body;
    bool ok = true;
    switch (r.type) {
    case 0x0203:  // NUMBER
      if (b.size() >= 14)
        ok = add(u16_at(b, 0), u16_at(b, 2), number_value(g, u16_at(b, 4), f64_at(b, 6)));
      break;
    case 0x027E:  // RK
      if (b.size() >= 10)
        ok =
            add(u16_at(b, 0), u16_at(b, 2), number_value(g, u16_at(b, 4), rk_number(u32_at(b, 6))));
      break;
    case 0x00BD: {  // MULRK
      if (b.size() < 6) break;
      uint16_t row = u16_at(b, 0), col = u16_at(b, 2);
      for (size_t i = 4; ok && i + 6 <= b.size() - 2; i += 6, ++col)
        ok = add(row, col, number_value(g, u16_at(b, i), rk_number(u32_at(b, i + 2))));
      break;
    }
    case 0x00FD: {  // LABELSST
      if (b.size() < 10) break;
      uint32_t index = u32_at(b, 6);
      if (index >= g.shared.size())
        return core::fail(
            sheet_failure(fmt::format("a cell names shared string {}, which is not there", index)));
      ok = add(u16_at(b, 0), u16_at(b, 2), text_value(std::string(g.shared[index])));
      break;
    }
    case 0x0204:    // LABEL
    case 0x00D6: {  // RSTRING
      if (b.size() < 6) break;
      Pieces p(b.substr(6), &records);
      std::string s;
      if (!p.string(2, s)) return core::fail(sheet_failure("a text cell is cut short"));
      ok = add(u16_at(b, 0), u16_at(b, 2), text_value(std::move(s)));
      break;
    }
    case 0x0205:  // BOOLERR
      if (b.size() >= 8)
        ok = add(u16_at(b, 0), u16_at(b, 2),
                 b[7] ? error_from_code(static_cast<uint8_t>(b[6])) : bool_value(b[6] != 0));
      break;
    case 0x0006: {  // FORMULA: its cached result
      if (b.size() < 14) break;
      uint16_t row = u16_at(b, 0), col = u16_at(b, 2);
      pending = false;
      if (u16_at(b, 12) != 0xFFFF) {
        ok = add(row, col, number_value(g, u16_at(b, 4), f64_at(b, 6)));
        break;
      }
      switch (b[6]) {
      case 0:
        pending = true;
        pending_row = row;
        pending_col = col;
        break;
      case 1:
        ok = add(row, col, bool_value(b[8] != 0));
        break;
      case 2:
        ok = add(row, col, error_from_code(static_cast<uint8_t>(b[8])));
        break;
      case 3:
        ok = add(row, col, text_value(""));
        break;
      default:
        break;
      }
      break;
    }
    case 0x0207: {  // STRING: the text result of the formula before
      if (!pending) break;
      Pieces p(b, &records);
      std::string s;
      if (!p.string(2, s)) return core::fail(sheet_failure("a formula's text is cut short"));
      ok = add(pending_row, pending_col, text_value(std::move(s)));
      pending = false;
      break;
    }
    default:
      break;
    }
    if (!ok) return core::fail(grid.failure());
  }
  return {};
}

core::Result<SheetTable> read_sheet(std::string_view stream, const Globals& g, uint32_t at) {
  return read_in_two_passes([&](SheetGrid& grid) { return sheet_pass(stream, g, at, grid); });
}

}  // namespace

std::expected<std::string, std::string>
read_compound_stream(std::string_view file, std::u16string_view name, bool& missing) {
  return CompoundFile::stream(file, name, missing);
}

core::Result<SheetTable> read_xls_workbook(std::string_view bytes) {
  bool missing = false;
  auto stream = CompoundFile::stream(bytes, u"Workbook", missing);
  if (stream && missing) {
    bool old_missing = false;
    auto old = CompoundFile::stream(bytes, u"Book", old_missing);
    if (old && !old_missing)
      return core::fail(open_failure("the workbook is in an Excel format older than Excel 97"));
    return core::fail(open_failure(UNKNOWN_FORMAT));
  }
  if (!stream) return core::fail(open_failure(stream.error()));
  auto globals = read_globals(*stream);
  if (!globals) return core::fail(open_failure(globals.error()));
  if (globals->sheets.empty()) return core::fail(no_sheets());
  return read_sheet(*stream, *globals, globals->sheets.front().at);
}

}  // namespace vantolo::sheets
