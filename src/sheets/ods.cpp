// ods workbooks: the tables of content.xml in document order, their rows and cells with the
// repeat counts that OpenDocument uses to write runs of equal rows and cells once.
#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>

#include "sheets/zip_parts.hpp"

namespace vantolo::sheets {

namespace {

std::string_view name_of(pugi::xml_node n) { return n.name(); }

// A paragraph's text: runs of white space are one space and none leads the paragraph; spaces,
// tabs and line breaks written as elements stay. Notes attached to the cell are not its text.
void paragraph_text(pugi::xml_node node, std::string& out, bool& after_space) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      for (const char* p = c.value(); *p; ++p) {
        bool space = *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r';
        if (space) {
          if (!after_space) out.push_back(' ');
          after_space = true;
        } else {
          out.push_back(*p);
          after_space = false;
        }
      }
      continue;
    }
    std::string_view n = name_of(c);
    if (n == "text:s") {
      // A bound on the count: the file says how many, and a cell needs no more than this.
      unsigned count = std::min(c.attribute("text:c").as_uint(1), 1024u);
      out.append(count, ' ');
      after_space = false;
    } else if (n == "text:tab") {
      out.push_back('\t');
      after_space = false;
    } else if (n == "text:line-break") {
      out.push_back('\n');
      after_space = false;
    } else if (n != "office:annotation" && n != "office:annotation-end") {
      paragraph_text(c, out, after_space);
    }
  }
}

std::string cell_paragraphs(pugi::xml_node cell) {
  std::string out;
  bool first = true;
  for (pugi::xml_node p : cell.children()) {
    if (name_of(p) != "text:p" && name_of(p) != "text:h") continue;
    if (!first) out.push_back('\n');
    first = false;
    bool after_space = true;
    paragraph_text(p, out, after_space);
  }
  return cell_text(out);
}

std::optional<double> number_attribute(pugi::xml_node cell, const char* name) {
  std::string_view s = cell.attribute(name).value();
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

std::expected<SheetValue, std::string> cell_value(pugi::xml_node cell) {
  SheetValue v;
  std::string_view type = cell.attribute("office:value-type").value();
  if (std::string_view(cell.attribute("calcext:value-type").value()) == "error") {
    std::string sign = cell_paragraphs(cell);
    if (auto e = error_from_sign(sign)) {
      v.kind = SheetValue::Kind::Error;
      v.error = *e;
    } else {
      v.kind = SheetValue::Kind::Text;
      v.text = sign;
    }
    return v;
  }
  if (type == "float" || type == "percentage" || type == "currency") {
    auto n = number_attribute(cell, "office:value");
    if (!n)
      return std::unexpected(
          fmt::format("\"{}\" is not a number", cell_text(cell.attribute("office:value").value())));
    v.kind = SheetValue::Kind::Float;
    v.number = *n;
  } else if (type == "boolean") {
    v.kind = SheetValue::Kind::Bool;
    std::string_view b = cell.attribute("office:boolean-value").value();
    v.boolean = b == "true" || b == "1";
  } else if (type == "date") {
    std::string_view iso = cell.attribute("office:date-value").value();
    if (auto serial = iso_to_serial(iso)) {
      v.kind = SheetValue::Kind::DateTime;
      v.number = *serial;
    } else {
      v.kind = SheetValue::Kind::DateTimeIso;
      v.text = cell_text(iso);
    }
  } else if (type == "time") {
    std::string_view iso = cell.attribute("office:time-value").value();
    if (auto days = iso_duration_to_days(iso)) {
      v.kind = SheetValue::Kind::DateTime;
      v.number = *days;
    } else {
      v.kind = SheetValue::Kind::DurationIso;
      v.text = cell_text(iso);
    }
  } else if (type == "string") {
    v.kind = SheetValue::Kind::Text;
    pugi::xml_attribute direct = cell.attribute("office:string-value");
    v.text = direct ? cell_text(direct.value()) : cell_paragraphs(cell);
  } else if (type.empty()) {
    // A cell with text and no declared type holds that text.
    if (cell.child("text:p")) {
      v.kind = SheetValue::Kind::Text;
      v.text = cell_paragraphs(cell);
    }
  } else {
    return std::unexpected(fmt::format("a cell has the unknown type \"{}\"", cell_text(type)));
  }
  return v;
}

uint64_t repeat(pugi::xml_node n, const char* attribute) {
  uint64_t r = n.attribute(attribute).as_ullong(1);
  return r == 0 ? 1 : r;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

class TableReader {
 public:
  explicit TableReader(SheetGrid& grid) : grid(grid) {}

  // The rows of a table, also those inside header-row, row and row-group elements.
  bool rows(pugi::xml_node parent) {
    for (pugi::xml_node n : parent.children()) {
      std::string_view name = name_of(n);
      if (name == "table:table-row") {
        if (!row(n)) return false;
      } else if (name == "table:table-header-rows" || name == "table:table-rows" ||
                 name == "table:table-row-group") {
        if (!rows(n)) return false;
      }
    }
    return true;
  }

  SheetGrid& grid;
  std::optional<std::string> fault;

 private:
  bool row(pugi::xml_node r) {
    uint64_t times = repeat(r, "table:number-rows-repeated");
    uint64_t col = 0;
    for (pugi::xml_node c : r.children()) {
      std::string_view name = name_of(c);
      if (name != "table:table-cell" && name != "table:covered-table-cell") continue;
      uint64_t across = repeat(c, "table:number-columns-repeated");
      auto v = cell_value(c);
      if (!v) {
        fault = v.error();
        return false;
      }
      if (!grid.add(row_, col, std::move(*v), times, across)) return false;
      col = saturating_add(col, across);
    }
    row_ = saturating_add(row_, times);
    return true;
  }

  uint64_t row_ = 0;
};

}  // namespace

core::Result<SheetTable> read_ods(const ZipArchive& zip) {
  auto bytes = zip.read("content.xml");
  if (!bytes) return core::fail(open_failure(bytes.error()));
  pugi::xml_document doc;
  // Spaces between the elements of a paragraph are text there.
  if (auto r = doc.load_buffer_inplace(bytes->data(), bytes->size(),
                                       pugi::parse_default | pugi::parse_ws_pcdata);
      !r)
    return core::fail(open_failure(fmt::format("content.xml is not XML: {}", r.description())));
  pugi::xml_node spreadsheet =
      doc.child("office:document-content").child("office:body").child("office:spreadsheet");
  pugi::xml_node first = spreadsheet.child("table:table");
  if (!first) return core::fail(no_sheets());
  return read_in_two_passes([&](SheetGrid& grid) -> core::Status {
    TableReader reader(grid);
    if (reader.rows(first)) return {};
    if (reader.fault) return core::fail(sheet_failure(*reader.fault));
    return core::fail(grid.failure());
  });
}

}  // namespace vantolo::sheets
