// CSV text as the import reads it: UTF-8 after an optional byte-order mark, ';' or ',' chosen by
// the first line, '"' quoting with doubled quotes, CR, LF or CRLF ending a record, blank lines
// skipped, any number of fields, nothing trimmed.
#include <fmt/format.h>

#include "sheets/reader.hpp"

namespace vantolo::sheets {

namespace {

char choose_delimiter(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  size_t semicolons = 0, commas = 0;
  for (char c : first) {
    semicolons += c == ';';
    commas += c == ',';
  }
  return semicolons > commas ? ';' : ',';
}

size_t line_of(std::string_view text, size_t pos) {
  size_t line = 1;
  for (size_t i = 0; i < pos; ++i)
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
      ++line;
  return line;
}

class CsvReader {
 public:
  CsvReader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {}

  // The next record's fields into `fields`, at most `keep` of them: the rest are read through
  // and only counted (count()), so a line of millions of delimiters holds no more than `keep`
  // strings. False at the end of the text or on a fault.
  bool next(std::vector<std::string>& fields, size_t keep) {
    fields.clear();
    count_ = 0;
    while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) ++pos_;
    if (pos_ >= text_.size()) return false;
    auto next_field = [&]() -> std::string& {
      ++count_;
      if (fields.size() < keep) return fields.emplace_back();
      fields.back().clear();
      return fields.back();
    };
    for (;;) {
      std::string& field = next_field();
      if (text_[pos_] == '"' && !read_quoted(field)) return false;
      read_plain(field);
      if (pos_ < text_.size() && text_[pos_] == delimiter_) {
        ++pos_;
        if (pos_ >= text_.size()) {
          next_field();
          return true;
        }
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '\n' && text_[pos_ - 1] != '\n') ++pos_;
      return true;
    }
  }

  // The fields of the last record, also those not kept.
  size_t count() const { return count_; }
  const std::optional<std::string>& fault() const { return fault_; }
  size_t record_start() const { return pos_; }

 private:
  // From the opening quote to the closing one; a doubled quote stands for one.
  bool read_quoted(std::string& field) {
    size_t open = pos_++;
    for (;;) {
      size_t q = text_.find('"', pos_);
      if (q == std::string_view::npos) {
        fault_ = fmt::format("the quoted field that opens on line {} is never closed",
                             line_of(text_, open));
        return false;
      }
      field.append(text_.substr(pos_, q - pos_));
      pos_ = q + 1;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        field.push_back('"');
        ++pos_;
        continue;
      }
      return true;
    }
  }

  // Up to the next delimiter or line break; after a closing quote, whatever follows joins the
  // field as it stands.
  void read_plain(std::string& field) {
    size_t end = pos_;
    while (end < text_.size() && text_[end] != delimiter_ && text_[end] != '\r' &&
           text_[end] != '\n')
      ++end;
    field.append(text_.substr(pos_, end - pos_));
    pos_ = end;
  }

  std::string_view text_;
  char delimiter_;
  size_t pos_ = 0, count_ = 0;
  std::optional<std::string> fault_;
};

}  // namespace

core::Result<SheetTable> read_csv_table(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::string text = decode_utf8_lossy(bytes);
  CsvReader reader(text, choose_delimiter(text));
  SheetTable table;
  size_t cells = 0, records = 0;
  std::vector<std::string> fields;
  // One field past the bound is kept: it tells a record that is too wide.
  while (reader.next(fields, MAX_IMPORT_COLUMNS + 1)) {
    ++records;
    // Past the row bound the records are only read to the end, for a fault that would come first.
    if (records > MAX_IMPORT_ROWS) continue;
    if (reader.count() > MAX_IMPORT_COLUMNS)
      return core::fail(csv_failure(
          fmt::format("record {} has more than {} fields", records, MAX_IMPORT_COLUMNS)));
    cells += fields.size();
    if (cells > MAX_IMPORT_CELLS)
      return core::fail(
          csv_failure(fmt::format("the file holds more than {} fields", MAX_IMPORT_CELLS)));
    SheetRow row;
    row.reserve(fields.size());
    for (const std::string& f : fields) row.push_back(csv_field_to_cell(f));
    table.push_back(std::move(row));
  }
  if (reader.fault()) return core::fail(csv_failure(*reader.fault()));
  if (records > MAX_IMPORT_ROWS) return core::fail(too_many_rows());
  return table;
}

}  // namespace vantolo::sheets
