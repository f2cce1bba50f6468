// xlsx workbooks: the sheet list of the workbook part, shared strings, the date formats of the
// cell styles, and the cells of the first sheet.
#include <fmt/format.h>

#include <charconv>
#include <map>
#include <vector>

#include "core/utf8.hpp"
#include "sheets/xml_reader.hpp"
#include "sheets/zip_parts.hpp"

namespace vantolo::sheets {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Office escapes characters XML cannot hold as _xHHHH_ (and a literal "_x" as _x005F_x).
void append_unescaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t at = s.find("_x", i);
    if (at == std::string_view::npos || at + 7 > s.size()) break;
    int d[4] = {hex_digit(s[at + 2]), hex_digit(s[at + 3]), hex_digit(s[at + 4]),
                hex_digit(s[at + 5])};
    if (d[0] < 0 || d[1] < 0 || d[2] < 0 || d[3] < 0 || s[at + 6] != '_') {
      out.append(s.substr(i, at + 2 - i));
      i = at + 2;
      continue;
    }
    out.append(s.substr(i, at - i));
    core::append_utf8(out, static_cast<char32_t>(d[0] << 12 | d[1] << 8 | d[2] << 4 | d[3]));
    i = at + 7;
  }
  out.append(s.substr(i));
}

// The text of a string item whose Start the reader has just given, read to its End: its <t>, or
// the <t> of each run; phonetic runs are left out.
std::string rich_text(XmlReader& x) {
  const size_t item = x.depth();
  std::string raw;
  bool in_t = false, in_run = false, run_had_t = false;
  for (;;) {
    XmlReader::Event e = x.next();
    if (e == XmlReader::Event::Start) {
      std::string_view n = x.local_name();
      if (x.depth() == item + 1 && n == "t") {
        in_t = true;
      } else if (x.depth() == item + 1 && n == "r") {
        in_run = true;
        run_had_t = false;
      } else if (in_run && !run_had_t && x.depth() == item + 2 && n == "t") {
        in_t = true;
        run_had_t = true;
      }
    } else if (e == XmlReader::Event::End) {
      if (x.depth() == item - 1) break;
      if (in_t && (x.depth() == item || x.depth() == item + 1) && x.local_name() == "t") {
        in_t = false;
      } else if (x.depth() == item && x.local_name() == "r") {
        in_run = false;
      }
    } else if (e == XmlReader::Event::Text) {
      if (in_t) append_unescaped(raw, x.text());
    } else {
      break;  // the caller sees the same Error or Done again
    }
  }
  return valid_text(std::move(raw));
}

struct Workbook {
  SharedStrings shared;
  std::vector<bool> date_style;  // by cell style index
  bool date1904 = false;
};

std::expected<void, std::string> read_shared(const ZipArchive& zip, const std::string& part,
                                             SharedStrings& out) {
  if (part.empty() || !zip.has(part)) return {};
  auto bytes = VANTOLO_TRY(zip.read(part));
  XmlReader x(bytes);
  for (;;) {
    XmlReader::Event e = x.next();
    if (e == XmlReader::Event::Done) return {};
    if (e == XmlReader::Event::Error) return std::unexpected(xml_fault(x, part, false));
    if (e == XmlReader::Event::Start && x.depth() == 2 && x.local_name() == "si") {
      std::string text = rich_text(x);
      if (!out.add(text)) return std::unexpected(SharedStrings::too_much_text());
    }
  }
}

std::expected<std::vector<bool>, std::string> read_date_styles(const ZipArchive& zip,
                                                               const std::string& part) {
  std::vector<bool> out;
  if (part.empty() || !zip.has(part)) return out;
  auto bytes = VANTOLO_TRY(zip.read(part));
  std::map<uint32_t, bool> custom;
  std::vector<uint32_t> formats;
  XmlReader x(bytes);
  std::string_view section;  // the open child of the root
  for (;;) {
    XmlReader::Event e = x.next();
    if (e == XmlReader::Event::Done) break;
    if (e == XmlReader::Event::Error) return std::unexpected(xml_fault(x, part, false));
    if (e == XmlReader::Event::End && x.depth() == 1) section = {};
    if (e != XmlReader::Event::Start) continue;
    if (x.depth() == 2) {
      section = x.local_name();
    } else if (x.depth() == 3 && section == "numFmts" && x.local_name() == "numFmt") {
      auto id = static_cast<uint32_t>(xml_unsigned(x.attribute("numFmtId"), 0));
      custom[id] = is_date_format_code(x.attribute("formatCode").value_or(""));
    } else if (x.depth() == 3 && section == "cellXfs" && x.local_name() == "xf") {
      formats.push_back(static_cast<uint32_t>(xml_unsigned(x.attribute("numFmtId"), 0)));
    }
  }
  for (uint32_t id : formats) {
    auto found = custom.find(id);
    out.push_back(found != custom.end() ? found->second : is_builtin_date_format(id));
  }
  return out;
}

// "C5" as column 2, row 4.
bool parse_reference(std::string_view ref, uint64_t& row, uint64_t& col) {
  size_t i = 0;
  uint64_t c = 0, r = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i < 4)
    c = c * 26 + (ref[i++] - 'A' + 1);
  if (c == 0 || i == ref.size()) return false;
  size_t digits = 0;
  for (; i < ref.size(); ++i, ++digits) {
    if (ref[i] < '0' || ref[i] > '9' || digits >= 9) return false;
    r = r * 10 + static_cast<uint64_t>(ref[i] - '0');
  }
  if (r == 0) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

std::optional<double> parse_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  if (s.starts_with('+')) s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

// What a cell element holds, as read from it: its attributes, its first <v> and its <is>.
// The views point into the part itself, or into the cell's own copies when the part writes them
// with references.
struct RawCell {
  std::string_view ref, type, style;
  bool has_ref = false, has_v = false, has_is = false;
  std::string_view v;   // the text of the first <v>
  std::string is_text;  // the text of the <is>, when the cell is an inline string
  std::string ref_copy, type_copy, style_copy, v_copy;

  void start(const XmlReader& x, bool with_style) {
    ref = type = style = v = {};
    has_ref = has_v = has_is = false;
    is_text.clear();
    x.each_raw_attribute([&](std::string_view name, std::string_view raw) {
      if (name == "r") {
        has_ref = true;
        take(raw, ref, ref_copy);
      } else if (name == "t") {
        take(raw, type, type_copy);
      } else if (with_style && name == "s") {
        take(raw, style, style_copy);
      }
      return true;
    });
  }
  // A run of the <v>'s text; a value in one run is not copied.
  void add_v(const XmlReader& x) {
    if (v.empty() && x.text_in_document()) {
      v = x.text();
      return;
    }
    if (v.data() != v_copy.data()) v_copy.assign(v);
    v_copy.append(x.text());
    v = v_copy;
  }

 private:
  static void take(std::string_view raw, std::string_view& view, std::string& copy) {
    if (XmlReader::plain_value(raw)) {
      view = raw;
    } else {
      copy = XmlReader::decode_attribute(raw);
      view = copy;
    }
  }
};

std::optional<size_t> shared_index(std::string_view raw, size_t count) {
  size_t n = 0;
  bool digits = !raw.empty() && raw.size() <= 10;
  for (char ch : raw) digits = digits && ch >= '0' && ch <= '9';
  if (digits) {
    for (char ch : raw) n = n * 10 + static_cast<size_t>(ch - '0');
  } else {
    auto index = parse_number(raw);
    if (!index || *index < 0 || *index >= static_cast<double>(count) ||
        *index != static_cast<double>(static_cast<size_t>(*index)))
      return std::nullopt;
    n = static_cast<size_t>(*index);
  }
  if (n >= count) return std::nullopt;
  return n;
}

std::string missing_shared(std::string_view raw) {
  return fmt::format("a cell names shared string \"{}\", which is not there", cell_text(raw));
}

std::expected<SheetValue, std::string> cell_value(RawCell& c, const Workbook& book) {
  SheetValue v;
  std::string_view type = c.type;
  if (type == "inlineStr") {
    if (!c.has_is) return v;
    v.kind = SheetValue::Kind::Text;
    v.text = std::move(c.is_text);
    return v;
  }
  if (!c.has_v) return v;
  std::string_view raw = c.v;
  if (type == "s") {
    auto index = shared_index(raw, book.shared.size());
    if (!index) return std::unexpected(missing_shared(raw));
    v.kind = SheetValue::Kind::Text;
    v.text = book.shared[*index];
  } else if (type == "str") {
    v.kind = SheetValue::Kind::Text;
    std::string text;
    append_unescaped(text, raw);
    v.text = cell_text(text);
  } else if (type == "b") {
    v.kind = SheetValue::Kind::Bool;
    v.boolean = raw == "1" || raw == "true";
  } else if (type == "e") {
    if (auto e = error_from_sign(raw)) {
      v.kind = SheetValue::Kind::Error;
      v.error = *e;
    } else {
      v.kind = SheetValue::Kind::Text;
      v.text = cell_text(raw);
    }
  } else if (type == "d") {
    if (auto serial = iso_to_serial(raw)) {
      v.kind = SheetValue::Kind::DateTime;
      v.number = *serial;
    } else {
      v.kind = SheetValue::Kind::DateTimeIso;
      v.text = cell_text(raw);
    }
  } else if (type.empty() || type == "n") {
    auto n = parse_number(raw);
    if (!n) return std::unexpected(fmt::format("\"{}\" is not a number", cell_text(raw)));
    size_t style = static_cast<size_t>(xml_unsigned(c.style));
    bool date = style < book.date_style.size() && book.date_style[style];
    v.kind = date ? SheetValue::Kind::DateTime : SheetValue::Kind::Float;
    v.number = date && book.date1904 ? *n + DAYS_1904_TO_1900 : *n;
  } else {
    return std::unexpected(fmt::format("a cell has the unknown type \"{}\"", cell_text(type)));
  }
  return v;
}

// A value of the sheet as the one reading of its XML leaves it, for the filling that follows once
// the used range is known: a number (a date already told apart by its style), a boolean, a shared
// string by its index, or a value that carries its own text, kept aside whole.
struct Placed {
  enum Kind : uint8_t { Number, Date, Bool, Shared, Aside };
  uint64_t row;
  uint32_t col;
  Kind kind;
  bool boolean = false;
  uint32_t index = 0;  // Shared: into the shared strings; Aside: into the values kept aside
  double number = 0;
};

// The cell's value, read once: a record of where it goes and what it is, or nothing for a cell
// without a value. `text_bytes` is set to the bytes of text the value will put in its place.
std::expected<std::optional<Placed>, std::string> place(RawCell& c, uint64_t row, uint64_t col,
                                                        const Workbook& book,
                                                        std::vector<SheetValue>& aside,
                                                        uint64_t& text_bytes) {
  Placed p{row, static_cast<uint32_t>(col), Placed::Number};
  text_bytes = 0;
  std::string_view type = c.type;
  if (type == "s" && c.has_v) {
    auto index = shared_index(c.v, book.shared.size());
    if (!index) return std::unexpected(missing_shared(c.v));
    p.kind = Placed::Shared;
    p.index = static_cast<uint32_t>(*index);
    text_bytes = book.shared[*index].size();
    return p;
  }
  if ((type.empty() || type == "n") && c.has_v) {
    auto n = parse_number(c.v);
    if (!n) return std::unexpected(fmt::format("\"{}\" is not a number", cell_text(c.v)));
    size_t style = static_cast<size_t>(xml_unsigned(c.style));
    bool date = style < book.date_style.size() && book.date_style[style];
    p.kind = date ? Placed::Date : Placed::Number;
    p.number = date && book.date1904 ? *n + DAYS_1904_TO_1900 : *n;
    return p;
  }
  auto v = VANTOLO_TRY(cell_value(c, book));
  if (v.kind == SheetValue::Kind::None) return std::nullopt;
  if (v.kind == SheetValue::Kind::Bool) {
    p.kind = Placed::Bool;
    p.boolean = v.boolean;
    return p;
  }
  p.kind = Placed::Aside;
  p.index = static_cast<uint32_t>(aside.size());
  text_bytes = v.text.size();
  aside.push_back(std::move(v));
  return p;
}

// The one reading of the sheet's XML: only the first <sheetData>, its rows and their cells. Each
// value is measured into the grid as it comes, so a sheet past the bounds is refused before any of
// its table exists, and recorded compactly; the table is then filled from the records.
core::Status read_cells(std::string_view bytes, const std::string& part, const Workbook& book,
                        SheetGrid& grid, std::vector<Placed>& placed,
                        std::vector<SheetValue>& aside) {
  XmlReader x(bytes);
  bool in_data = false, data_seen = false, in_row = false;
  uint64_t row = 0;  // the next row when a row does not say its own number
  uint64_t col = 0;
  RawCell cell;
  // Inside a cell: 0 outside, 1 in the cell, 2 in its first <v>.
  int in_cell = 0;
  bool v_seen = false;
  for (;;) {
    XmlReader::Event e = x.next();
    if (e == XmlReader::Event::Done) return {};
    if (e == XmlReader::Event::Error) return core::fail(sheet_failure(xml_fault(x, part)));
    size_t depth = x.depth();
    if (e == XmlReader::Event::Text) {
      if (in_cell == 2) cell.add_v(x);
      continue;
    }
    if (e == XmlReader::Event::Start) {
      std::string_view n = x.local_name();
      if (depth == 2 && !data_seen && n == "sheetData") {
        in_data = data_seen = true;
      } else if (in_data && depth == 3 && n == "row") {
        if (auto number = x.attribute("r")) {
          uint64_t r = xml_unsigned(number, 0);
          if (r == 0) return core::fail(sheet_failure("a row has no valid number"));
          row = r - 1;
        }
        col = 0;
        in_row = true;
      } else if (in_row && depth == 4 && n == "c") {
        cell.start(x, true);
        v_seen = false;
        in_cell = 1;
      } else if (in_cell == 1 && depth == 5 && n == "v" && !v_seen) {
        cell.has_v = v_seen = true;
        in_cell = 2;
      } else if (in_cell == 1 && depth == 5 && n == "is" && !cell.has_is) {
        cell.has_is = true;
        if (cell.type == "inlineStr") cell.is_text = rich_text(x);
      }
      continue;
    }
    // End
    if (in_cell == 2 && depth == 4) {
      in_cell = 1;
    } else if (in_cell == 1 && depth == 3) {
      in_cell = 0;
      uint64_t cell_row = row;
      if (cell.has_ref && !parse_reference(cell.ref, cell_row, col))
        return core::fail(
            sheet_failure(fmt::format("\"{}\" is not a cell reference", cell_text(cell.ref))));
      uint64_t text_bytes = 0;
      auto p = place(cell, cell_row, col, book, aside, text_bytes);
      if (!p) return core::fail(sheet_failure(p.error()));
      if (*p) {
        if (!grid.mark(cell_row, col, text_bytes)) return core::fail(grid.failure());
        placed.push_back(**p);
      }
      ++col;
    } else if (in_row && depth == 2) {
      in_row = false;
      ++row;
    } else if (in_data && depth == 1) {
      in_data = false;
    }
  }
}

core::Result<SheetTable> read_sheet(const ZipArchive& zip, const std::string& part,
                                    const Workbook& book) {
  auto bytes = zip.read(part);
  if (!bytes) return core::fail(sheet_failure(bytes.error()));
  SheetGrid grid;
  std::vector<Placed> placed;
  std::vector<SheetValue> aside;
  VANTOLO_TRY(read_cells(*bytes, part, book, grid, placed, aside));
  std::string().swap(*bytes);  // no longer needed: the records hold every value
  grid.start_filling();
  for (const Placed& p : placed) {
    SheetValue v;
    switch (p.kind) {
    case Placed::Number:
    case Placed::Date:
      v.kind = p.kind == Placed::Date ? SheetValue::Kind::DateTime : SheetValue::Kind::Float;
      v.number = p.number;
      break;
    case Placed::Bool:
      v.kind = SheetValue::Kind::Bool;
      v.boolean = p.boolean;
      break;
    case Placed::Shared:
      v.kind = SheetValue::Kind::Text;
      v.text = book.shared[p.index];
      break;
    case Placed::Aside:
      v = std::move(aside[p.index]);
      break;
    }
    grid.add(p.row, p.col, std::move(v));
  }
  return grid.take();
}

}  // namespace

core::Result<SheetTable> read_xlsx(const ZipArchive& zip, const std::string& workbook_part) {
  auto bytes = zip.read(workbook_part);
  if (!bytes) return core::fail(open_failure(bytes.error()));
  Workbook book;
  // The first sheet in the workbook's order, whatever its kind or visibility.
  bool found_sheet = false, found_pr = false;
  std::string sheet_name, id;
  {
    XmlReader x(*bytes);
    std::string_view section;
    for (;;) {
      XmlReader::Event e = x.next();
      if (e == XmlReader::Event::Done) break;
      if (e == XmlReader::Event::Error)
        return core::fail(open_failure(xml_fault(x, workbook_part, false)));
      if (e == XmlReader::Event::End && x.depth() == 1) section = {};
      if (e != XmlReader::Event::Start) continue;
      if (x.depth() == 2) {
        section = x.local_name();
        if (section == "workbookPr" && !found_pr) {
          found_pr = true;
          book.date1904 = xml_bool(x.attribute("date1904"));
        }
      } else if (x.depth() == 3 && section == "sheets" && !found_sheet &&
                 x.local_name() == "sheet") {
        found_sheet = true;
        sheet_name = x.attribute("name").value_or("");
        x.each_attribute([&](std::string_view name, std::string value) {
          size_t colon = name.find(':');
          if (colon != std::string_view::npos && name.substr(colon + 1) == "id")
            id = std::move(value);
          return true;
        });
      }
    }
  }
  auto rels = read_relationships(zip, workbook_part);
  if (!rels) return core::fail(open_failure(rels.error()));

  if (auto shared = read_shared(zip, target_of_type(*rels, "sharedStrings"), book.shared); !shared)
    return core::fail(open_failure(shared.error()));
  auto styles = read_date_styles(zip, target_of_type(*rels, "styles"));
  if (!styles) return core::fail(open_failure(styles.error()));
  book.date_style = std::move(*styles);

  if (!found_sheet) return core::fail(no_sheets());
  auto rel = rels->find(id);
  if (rel == rels->end())
    return core::fail(
        sheet_failure(fmt::format("the sheet \"{}\" has no part", cell_text(sheet_name))));
  return read_sheet(zip, rel->second.target, book);
}

}  // namespace vantolo::sheets
