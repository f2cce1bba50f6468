// xlsx workbooks: the sheet list of the workbook part, shared strings, the date formats of the
// cell styles, and the cells of the first sheet.
#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>
#include <vector>

#include "core/utf8.hpp"
#include "sheets/zip_parts.hpp"

namespace vantolo::sheets {

namespace {

std::string_view local_name(const char* qualified) {
  std::string_view n(qualified);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c : parent.children())
    if (local_name(c.name()) == name) return c;
  return {};
}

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

// The text of a string item: its <t>, or the <t> of each run; phonetic runs are left out.
std::string rich_text(pugi::xml_node item) {
  std::string raw;
  for (pugi::xml_node c : item.children()) {
    std::string_view n = local_name(c.name());
    if (n == "t")
      append_unescaped(raw, c.child_value());
    else if (n == "r")
      append_unescaped(raw, child(c, "t").child_value());
  }
  return cell_text(raw);
}

// Parses a whole XML part in place; the buffer must outlive the document.
pugi::xml_parse_result load(pugi::xml_document& doc, std::string& buffer) {
  // Whitespace-only text is kept where it is an element's only content: a cell of spaces.
  return doc.load_buffer_inplace(buffer.data(), buffer.size(),
                                 pugi::parse_default | pugi::parse_ws_pcdata_single);
}

struct Workbook {
  std::vector<std::string> shared;
  std::vector<bool> date_style;  // by cell style index
  bool date1904 = false;
};

std::expected<std::vector<std::string>, std::string> read_shared(const ZipArchive& zip,
                                                                 const std::string& part) {
  std::vector<std::string> out;
  if (part.empty() || !zip.has(part)) return out;
  auto bytes = zip.read(part);
  if (!bytes) return std::unexpected(bytes.error());
  pugi::xml_document doc;
  if (!load(doc, *bytes)) return std::unexpected(fmt::format("the part {} is not XML", part));
  for (pugi::xml_node si : doc.document_element().children())
    if (local_name(si.name()) == "si") out.push_back(rich_text(si));
  return out;
}

std::expected<std::vector<bool>, std::string> read_date_styles(const ZipArchive& zip,
                                                               const std::string& part) {
  std::vector<bool> out;
  if (part.empty() || !zip.has(part)) return out;
  auto bytes = zip.read(part);
  if (!bytes) return std::unexpected(bytes.error());
  pugi::xml_document doc;
  if (!load(doc, *bytes)) return std::unexpected(fmt::format("the part {} is not XML", part));
  pugi::xml_node root = doc.document_element();
  std::map<uint32_t, bool> custom;
  for (pugi::xml_node f : child(root, "numFmts").children())
    if (local_name(f.name()) == "numFmt")
      custom[f.attribute("numFmtId").as_uint()] =
          is_date_format_code(f.attribute("formatCode").value());
  for (pugi::xml_node xf : child(root, "cellXfs").children()) {
    if (local_name(xf.name()) != "xf") continue;
    uint32_t id = xf.attribute("numFmtId").as_uint();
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

std::expected<SheetValue, std::string> cell_value(pugi::xml_node c, const Workbook& book) {
  SheetValue v;
  std::string_view type = c.attribute("t").value();
  pugi::xml_node value_node = child(c, "v");
  const char* raw = value_node.child_value();
  if (type == "inlineStr") {
    pugi::xml_node is = child(c, "is");
    if (!is) return v;
    v.kind = SheetValue::Kind::Text;
    v.text = rich_text(is);
    return v;
  }
  if (!value_node) return v;
  if (type == "s") {
    auto index = parse_number(raw);
    if (!index || *index < 0 || *index >= static_cast<double>(book.shared.size()) ||
        *index != static_cast<double>(static_cast<size_t>(*index)))
      return std::unexpected(
          fmt::format("a cell names shared string \"{}\", which is not there", cell_text(raw)));
    v.kind = SheetValue::Kind::Text;
    v.text = book.shared[static_cast<size_t>(*index)];
  } else if (type == "str") {
    v.kind = SheetValue::Kind::Text;
    std::string text;
    append_unescaped(text, raw);
    v.text = cell_text(text);
  } else if (type == "b") {
    v.kind = SheetValue::Kind::Bool;
    v.boolean = std::string_view(raw) == "1" || std::string_view(raw) == "true";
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
    size_t style = c.attribute("s").as_uint();
    bool date = style < book.date_style.size() && book.date_style[style];
    v.kind = date ? SheetValue::Kind::DateTime : SheetValue::Kind::Float;
    v.number = date && book.date1904 ? *n + DAYS_1904_TO_1900 : *n;
  } else {
    return std::unexpected(fmt::format("a cell has the unknown type \"{}\"", cell_text(type)));
  }
  return v;
}

core::Result<SheetTable> read_sheet(const ZipArchive& zip, const std::string& part,
                                    const Workbook& book) {
  auto bytes = zip.read(part);
  if (!bytes) return core::fail(sheet_failure(bytes.error()));
  pugi::xml_document doc;
  if (auto r = load(doc, *bytes); !r)
    return core::fail(
        sheet_failure(fmt::format("the part {} is not XML: {}", part, r.description())));
  return read_in_two_passes([&](SheetGrid& grid) -> core::Status {
    uint64_t row = 0;  // the next row when a row does not say its own number
    for (pugi::xml_node r : child(doc.document_element(), "sheetData").children()) {
      if (local_name(r.name()) != "row") continue;
      if (pugi::xml_attribute number = r.attribute("r")) {
        uint64_t n = number.as_ullong();
        if (n == 0) return core::fail(sheet_failure("a row has no valid number"));
        row = n - 1;
      }
      uint64_t col = 0;
      for (pugi::xml_node c : r.children()) {
        if (local_name(c.name()) != "c") continue;
        uint64_t cell_row = row;
        if (pugi::xml_attribute ref = c.attribute("r")) {
          if (!parse_reference(ref.value(), cell_row, col))
            return core::fail(sheet_failure(
                fmt::format("\"{}\" is not a cell reference", cell_text(ref.value()))));
        }
        auto v = cell_value(c, book);
        if (!v) return core::fail(sheet_failure(v.error()));
        if (!grid.add(cell_row, col, std::move(*v))) return core::fail(grid.failure());
        ++col;
      }
      ++row;
    }
    return {};
  });
}

}  // namespace

core::Result<SheetTable> read_xlsx(const ZipArchive& zip, const std::string& workbook_part) {
  auto bytes = zip.read(workbook_part);
  if (!bytes) return core::fail(open_failure(bytes.error()));
  pugi::xml_document doc;
  if (!load(doc, *bytes))
    return core::fail(open_failure(fmt::format("the part {} is not XML", workbook_part)));
  auto rels = read_relationships(zip, workbook_part);
  if (!rels) return core::fail(open_failure(rels.error()));

  Workbook book;
  pugi::xml_node root = doc.document_element();
  book.date1904 = child(root, "workbookPr").attribute("date1904").as_bool();
  auto shared = read_shared(zip, target_of_type(*rels, "sharedStrings"));
  if (!shared) return core::fail(open_failure(shared.error()));
  book.shared = std::move(*shared);
  auto styles = read_date_styles(zip, target_of_type(*rels, "styles"));
  if (!styles) return core::fail(open_failure(styles.error()));
  book.date_style = std::move(*styles);

  // The first sheet in the workbook's order, whatever its kind or visibility.
  pugi::xml_node first;
  for (pugi::xml_node s : child(root, "sheets").children())
    if (local_name(s.name()) == "sheet") {
      first = s;
      break;
    }
  if (!first) return core::fail(no_sheets());
  std::string id;
  for (pugi::xml_attribute a : first.attributes())
    if (std::string_view(a.name()).find(':') != std::string_view::npos &&
        local_name(a.name()) == "id")
      id = a.value();
  auto rel = rels->find(id);
  if (rel == rels->end())
    return core::fail(sheet_failure(
        fmt::format("the sheet \"{}\" has no part", cell_text(first.attribute("name").value()))));
  return read_sheet(zip, rel->second.target, book);
}

}  // namespace vantolo::sheets
