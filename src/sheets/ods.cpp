// ods workbooks: the tables of content.xml in document order, their rows and cells with the
// repeat counts that OpenDocument uses to write runs of equal rows and cells once.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "sheets/xml_reader.hpp"
#include "sheets/zip_parts.hpp"

namespace vantolo::sheets {

namespace {

using Event = XmlReader::Event;

// What a cell's element says of its value, read from its attributes.
struct CellAttributes {
  std::string type, calc_type, value, boolean, date, time;
  std::optional<std::string> string_value;
  uint64_t across = 1;
};

CellAttributes cell_attributes(const XmlReader& x) {
  CellAttributes a;
  a.type = x.attribute("office:value-type").value_or("");
  a.calc_type = x.attribute("calcext:value-type").value_or("");
  a.value = x.attribute("office:value").value_or("");
  a.boolean = x.attribute("office:boolean-value").value_or("");
  a.date = x.attribute("office:date-value").value_or("");
  a.time = x.attribute("office:time-value").value_or("");
  a.string_value = x.attribute("office:string-value");
  uint64_t across = xml_unsigned(x.attribute("table:number-columns-repeated"), 1);
  a.across = across == 0 ? 1 : across;
  return a;
}

// Whether the cell's paragraphs make its value: a string without its value written as an
// attribute, a cell of no declared type, or an error whose sign they spell.
bool needs_paragraphs(const CellAttributes& a) {
  return a.calc_type == "error" || a.type.empty() || (a.type == "string" && !a.string_value);
}

// The paragraphs of the cell whose Start the reader has just given, read to its End, iteratively
// however deeply their spans nest. In a paragraph runs of white space are one space and none
// leads it; spaces, tabs and line breaks written as elements stay. Notes attached to the cell are
// not its text. The text is held to what the sheet may still take (`room` bytes): a few
// kilobytes of space elements would otherwise write gigabytes of spaces.
struct Paragraphs {
  std::string text;
  bool has_p = false;  // a text:p among the cell's children
  bool too_long = false;
};

Paragraphs cell_paragraphs(XmlReader& x, bool collect, uint64_t room) {
  Paragraphs out;
  const size_t cell = x.depth();
  size_t paragraph = 0;  // the depth of the open paragraph, 0 outside one
  size_t note = 0;       // the depth of the open note, 0 outside one
  bool first = true, after_space = true;
  // Checked before each addition, so the text never grows past the room.
  auto fits = [&](size_t more) {
    if (out.text.size() + more <= room) return true;
    out.too_long = true;
    return false;
  };
  for (;;) {
    Event e = x.next();
    if (e == Event::Done || e == Event::Error) break;
    size_t depth = x.depth();
    if (e == Event::End) {
      if (depth == cell - 1) break;
      if (note && depth == note - 1) note = 0;
      if (paragraph && depth == paragraph - 1) paragraph = 0;
      continue;
    }
    if (e == Event::Start) {
      std::string_view n = x.name();
      if (depth == cell + 1 && (n == "text:p" || n == "text:h")) {
        out.has_p = out.has_p || n == "text:p";
        paragraph = depth;
        if (!collect || out.too_long) continue;
        if (!first && fits(1)) out.text.push_back('\n');
        first = false;
        after_space = true;
        continue;
      }
      if (!paragraph || note || !collect || out.too_long) continue;
      if (n == "office:annotation" || n == "office:annotation-end") {
        note = depth;
      } else if (n == "text:s") {
        // A bound on the count: the file says how many, and a cell needs no more than this.
        uint64_t count = std::min<uint64_t>(xml_unsigned(x.attribute("text:c"), 1), 1024);
        if (fits(count)) out.text.append(count, ' ');
        after_space = false;
      } else if (n == "text:tab") {
        if (fits(1)) out.text.push_back('\t');
        after_space = false;
      } else if (n == "text:line-break") {
        if (fits(1)) out.text.push_back('\n');
        after_space = false;
      }
      continue;
    }
    // Text
    if (!paragraph || note || !collect || out.too_long) continue;
    // A run adds at most its own length.
    if (!fits(x.text().size())) continue;
    for (char c : x.text()) {
      bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
      if (space) {
        if (!after_space) out.text.push_back(' ');
        after_space = true;
      } else {
        out.text.push_back(c);
        after_space = false;
      }
    }
  }
  out.text = valid_text(std::move(out.text));
  return out;
}

std::optional<double> number_text(std::string_view s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

std::expected<SheetValue, std::string> cell_value(const CellAttributes& a, Paragraphs& p) {
  SheetValue v;
  const std::string& type = a.type;
  if (a.calc_type == "error") {
    if (auto e = error_from_sign(p.text)) {
      v.kind = SheetValue::Kind::Error;
      v.error = *e;
    } else {
      v.kind = SheetValue::Kind::Text;
      v.text = std::move(p.text);
    }
    return v;
  }
  if (type == "float" || type == "percentage" || type == "currency") {
    auto n = number_text(a.value);
    if (!n) return std::unexpected(fmt::format("\"{}\" is not a number", cell_text(a.value)));
    v.kind = SheetValue::Kind::Float;
    v.number = *n;
  } else if (type == "boolean") {
    v.kind = SheetValue::Kind::Bool;
    v.boolean = a.boolean == "true" || a.boolean == "1";
  } else if (type == "date") {
    if (auto serial = iso_to_serial(a.date)) {
      v.kind = SheetValue::Kind::DateTime;
      v.number = *serial;
    } else {
      v.kind = SheetValue::Kind::DateTimeIso;
      v.text = cell_text(a.date);
    }
  } else if (type == "time") {
    if (auto days = iso_duration_to_days(a.time)) {
      v.kind = SheetValue::Kind::DateTime;
      v.number = *days;
    } else {
      v.kind = SheetValue::Kind::DurationIso;
      v.text = cell_text(a.time);
    }
  } else if (type == "string") {
    v.kind = SheetValue::Kind::Text;
    v.text = a.string_value ? cell_text(*a.string_value) : std::move(p.text);
  } else if (type.empty()) {
    // A cell with text and no declared type holds that text.
    if (p.has_p) {
      v.kind = SheetValue::Kind::Text;
      v.text = std::move(p.text);
    }
  } else {
    return std::unexpected(fmt::format("a cell has the unknown type \"{}\"", cell_text(type)));
  }
  return v;
}

bool is_row_group(std::string_view name) {
  return name == "table:table-header-rows" || name == "table:table-rows" ||
         name == "table:table-row-group";
}

// Moves the reader to the Start of the spreadsheet's first table; false when there is none (or
// the part is no XML: the reader then says so).
bool find_first_table(XmlReader& x) {
  static constexpr std::string_view PATH[] = {"office:document-content", "office:body",
                                              "office:spreadsheet", "table:table"};
  size_t matched = 0;  // how many steps of the path are open
  for (;;) {
    Event e = x.next();
    if (e == Event::Done || e == Event::Error) return false;
    if (e == Event::End && x.depth() < matched) matched = x.depth();
    if (e != Event::Start || x.depth() != matched + 1 || x.name() != PATH[matched]) continue;
    if (++matched == std::size(PATH)) return true;
  }
}

// One pass over the first table's rows, also those inside header-row, row and row-group
// elements, however deeply these nest: one loop over the reader's events, no recursion.
core::Status table_pass(std::string_view content, SheetGrid& grid) {
  XmlReader x(content);
  if (!find_first_table(x)) {
    if (x.next() == Event::Error) return core::fail(open_failure(xml_fault(x, "content.xml")));
    return core::fail(no_sheets());
  }
  const size_t table = x.depth();
  size_t groups = 0;  // row groups open inside the table, each directly inside the last
  size_t skip = 0;    // the depth of an element whose content is not read, 0 when none
  uint64_t row = 0, col = 0, times = 1;
  bool in_row = false;
  for (;;) {
    Event e = x.next();
    if (e == Event::Error) return core::fail(open_failure(xml_fault(x, "content.xml")));
    if (e == Event::Done) return {};
    size_t depth = x.depth();
    if (e == Event::End) {
      if (skip && depth == skip - 1) {
        skip = 0;
      } else if (!skip && in_row && depth == table + groups) {
        in_row = false;
        row = saturating_add(row, times);
      } else if (!skip && !in_row && groups && depth == table + groups - 1) {
        --groups;
      } else if (depth == table - 1) {
        // The measuring pass reads the part to its end, so that a file broken after its first
        // table is refused as before; the filling pass has read all it needs.
        if (grid.filling()) return {};
      }
      continue;
    }
    if (e != Event::Start || skip) continue;
    std::string_view n = x.name();
    if (!in_row) {
      if (n == "table:table-row") {
        in_row = true;
        col = 0;
        times = xml_unsigned(x.attribute("table:number-rows-repeated"), 1);
        if (times == 0) times = 1;
      } else if (is_row_group(n)) {
        ++groups;
      } else {
        skip = depth;
      }
      continue;
    }
    if (n != "table:table-cell" && n != "table:covered-table-cell") {
      skip = depth;
      continue;
    }
    CellAttributes a = cell_attributes(x);
    const bool collect = needs_paragraphs(a);
    // The room left for text: the bound less what the sheet already holds, for one place.
    uint64_t room =
        grid.filling()
            ? MAX_IMPORT_TEXT_BYTES
            : MAX_IMPORT_TEXT_BYTES - std::min<uint64_t>(grid.text_bytes(), MAX_IMPORT_TEXT_BYTES);
    Paragraphs p = cell_paragraphs(x, collect, room);
    if (p.too_long) return core::fail(SheetGrid::too_much_text());
    auto v = cell_value(a, p);
    if (!v) return core::fail(sheet_failure(v.error()));
    if (!grid.add(row, col, std::move(*v), times, a.across)) return core::fail(grid.failure());
    col = saturating_add(col, a.across);
  }
}

}  // namespace

core::Result<SheetTable> read_ods(const ZipArchive& zip) {
  auto bytes = zip.read("content.xml");
  if (!bytes) return core::fail(open_failure(bytes.error()));
  return read_in_two_passes([&](SheetGrid& grid) { return table_pass(*bytes, grid); });
}

}  // namespace vantolo::sheets
