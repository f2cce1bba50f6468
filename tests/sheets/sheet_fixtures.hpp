// Workbook fixtures made by the tests: zip packages written with libzip, xlsx parts written as
// XML, and xls and ods copies made from an xlsx by LibreOffice headless.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/compound_file.hpp"

namespace sheet_fixtures {

namespace fs = std::filesystem;

// The directory exists exactly as long as the object, so whatever is needed from it must be read
// out before the scope ends. The functions below do this by returning the result of read_file,
// which is built before their local ScratchDir is destroyed.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp needs the name to end in six X's and overwrites them in place, which is why the
    // pattern is a mutable string passed through data().
    std::string pattern = (fs::temp_directory_path() / "vantolo-sheets-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // error is dropped.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that can't be opened reads as an empty string, with no error raised. Callers that care
// must check for the file themselves, as converted_by_libreoffice does.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode and an explicit length keep NUL bytes and line endings as given. An existing file is
// replaced.
inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// A zip archive of the entries, in order, deflated.
inline std::string zip_bytes(const Entries& entries) {
  ScratchDir dir;
  fs::path file = dir.path() / "out.zip";
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // The last argument, 0, leaves the buffer with the caller, and libzip reads it only when the
    // archive is closed. The entries must therefore stay alive and unchanged until zip_close, so
    // loop over them by reference, not by copy.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // With ZIP_FL_OVERWRITE a later entry of the same name replaces the earlier one instead of
    // failing.
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    EXPECT_GE(i, 0) << name;
    // The mimetype of an OpenDocument package is stored, not deflated.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i),
                             name == "mimetype" ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
  }
  // Compression and writing happen here, so the file can't be read back before this call.
  EXPECT_EQ(zip_close(z), 0);
  return read_file(file);
}

// The parts of an xlsx package; the defaults make a workbook of two sheets whose first, in the
// workbook's order, is the part sheet2.xml.
struct Xlsx {
  // This ends up in sheet2.xml, the part behind the workbook's first sheet; the content of
  // sheet1.xml is fixed.
  std::string first_sheet;     // <sheetData> content
  std::string shared_strings;  // <si> items
  std::string num_fmts;        // <numFmt> items
  // A cell's s attribute is a zero-based position in this list, so adding an entry anywhere but at
  // the end renumbers the styles of existing cells.
  std::string cell_xfs = R"(<xf numFmtId="0"/>)";
  // Placed just before the sheets element, so it has to be a whole element or empty.
  std::string workbook_pr;
  std::string first_state = "visible";

  // The fields are pasted in without escaping, so each must already be well-formed XML for its
  // place.
  Entries entries() const {
    const std::string ns =
        R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    // Sheet order, sheet ids, relationship ids and part names disagree on purpose of the lookup:
    // Items comes first but has sheetId 2 and goes through rId7 to sheet2.xml, while Other goes
    // through rId3 to sheet1.xml. A reader that picks by part name, lowest id or first
    // relationship gets "not this sheet". The two worksheet targets also differ in form, one
    // relative to xl/ and one absolute from the package root.
    return {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
             rel + R"(officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
        {"xl/workbook.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><workbook )" + ns + ">" + workbook_pr +
             R"(<sheets><sheet name="Items" sheetId="2" state=")" + first_state +
             R"(" r:id="rId7"/><sheet name="Other" sheetId="1" r:id="rId3"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId3" Type=")" +
             rel + R"(worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId7" Type=")" +
             rel +
             R"(worksheet" Target="/xl/worksheets/sheet2.xml"/><Relationship Id="rId8" Type=")" +
             rel + R"(sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId9" Type=")" +
             rel + R"(styles" Target="styles.xml"/></Relationships>)"},
        {"xl/styles.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet )" + ns + "><numFmts>" + num_fmts +
             R"(</numFmts><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><fills count="1"><fill><patternFill patternType="none"/></fill></fills><borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0"/></cellStyleXfs><cellXfs>)" +
             cell_xfs + "</cellXfs></styleSheet>"},
        {"xl/sharedStrings.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><sst )" + ns + ">" + shared_strings + "</sst>"},
        {"xl/worksheets/sheet1.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><worksheet )" + ns +
             R"(><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>not this sheet</t></is></c></row></sheetData></worksheet>)"},
        {"xl/worksheets/sheet2.xml", R"(<?xml version="1.0" encoding="UTF-8"?><worksheet )" + ns +
                                         "><sheetData>" + first_sheet + "</sheetData></worksheet>"},
    };
  }
  std::string bytes() const { return zip_bytes(entries()); }
};

// The workbook every format's fixture holds: at C5, a header; text, number, boolean, date and
// error; a blank row; then a padded text, an integer, false, a date-time and #N/A. Its first sheet
// is hidden.
inline Xlsx standard_xlsx() {
  Xlsx x;
  x.first_state = "hidden";
  // Cells refer to these items by position, 0 to 6, so their order is tied to first_sheet below.
  // Item 5 is split into two formatted runs that must be joined to give "Paracetamol 500", and its
  // second run starts with a space that xml:space preserves.
  x.shared_strings =
      "<si><t>name</t></si><si><t>price</t></si><si><t>in stock</t></si><si><t>since</t></si>"
      R"(<si><t>check</t></si><si><r><t>Paracetamol</t></r><r><rPr><b/></rPr><t xml:space="preserve"> 500</t></r></si>)"
      R"(<si><t xml:space="preserve">  spaced  </t></si>)";
  // The boolean format is the one spreadsheet programs give true and false, so that LibreOffice
  // keeps them booleans in its copies.
  x.num_fmts =
      R"(<numFmt numFmtId="164" formatCode="dd/mm/yyyy\ hh:mm"/>)"
      R"(<numFmt numFmtId="165" formatCode="&quot;TRUE&quot;;&quot;TRUE&quot;;&quot;FALSE&quot;"/>)";
  // Style 0 is General, 1 the built-in date format 14, 2 the custom date-time 164 and 3 the
  // boolean format 165. The s attributes in first_sheet rely on this order.
  x.cell_xfs =
      R"(<xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/><xf numFmtId="164" applyNumberFormat="1"/><xf numFmtId="165" applyNumberFormat="1"/>)";
  // The blank row 7 is left out altogether, so a reader has to notice the jump from r="6" to
  // r="8". The two dates are plain numbers that only their style marks as dates; the .5 in 45292.5
  // is half a day, so noon.
  x.first_sheet =
      R"(<row r="5"><c r="C5" t="s"><v>0</v></c><c r="D5" t="s"><v>1</v></c><c r="E5" t="s"><v>2</v></c><c r="F5" t="s"><v>3</v></c><c r="G5" t="s"><v>4</v></c></row>)"
      R"(<row r="6"><c r="C6" t="s"><v>5</v></c><c r="D6"><v>2.5</v></c><c r="E6" s="3" t="b"><v>1</v></c><c r="F6" s="1"><v>45292</v></c><c r="G6" t="e"><f>1/0</f><v>#DIV/0!</v></c></row>)"
      R"(<row r="8"><c r="C8" t="s"><v>6</v></c><c r="D8"><v>12</v></c><c r="E8" s="3" t="b"><v>0</v></c><c r="F8" s="2"><v>45292.5</v></c><c r="G8" t="e"><f>NA()</f><v>#N/A</v></c></row>)";
  return x;
}

// A copy of a workbook in another format ("xls", "ods") made by LibreOffice headless; empty when
// soffice is missing, which fails the test under CI and skips it elsewhere.
inline std::string converted_by_libreoffice(const std::string& bytes, const std::string& from,
                                            const std::string& to) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
    // The null test must come first, since a string_view can't be built from a null pointer.
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
      ADD_FAILURE() << "soffice is missing";
    // Nothing here skips the test, so a caller has to check for the empty string and skip by
    // itself.
    return "";
  }
  ScratchDir dir;
  write_file(dir.path() / ("sheet." + from), bytes);
  // The command runs inside the scratch directory with its own HOME and user profile, so it
  // neither touches the user's settings nor collides with a running LibreOffice. The extensions go
  // into the shell command unquoted and must be plain words.
  std::string cmd = "cd '" + dir.path().string() +
                    "' && HOME=. soffice --headless -env:UserInstallation=file://" +
                    dir.path().string() + "/profile --convert-to " + to + " --outdir out sheet." +
                    from + " >log 2>&1";
  int rc = std::system(cmd.c_str());
  // LibreOffice keeps the stem and changes the extension, so sheet.xlsx becomes out/sheet.ods.
  fs::path out = dir.path() / "out" / ("sheet." + to);
  // The log is read into the failure message because it vanishes with the directory. These are
  // EXPECT checks since ASSERT can't be used in a function that returns a value; after a failure
  // the result may be empty.
  EXPECT_EQ(rc, 0) << read_file(dir.path() / "log");
  EXPECT_TRUE(fs::exists(out)) << read_file(dir.path() / "log");
  return read_file(out);
}

// ---- Little-endian bytes ----

using vantolo::testing::cfb::put16;
using vantolo::testing::cfb::put32;
// The bits are copied as an integer and written low half first, so the result doesn't depend on
// the host's byte order. For 2.5, whose bits are 0x4004000000000000, the bytes are six zeros, then
// 04 and 40.
inline void put_f64(std::string& s, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof d);
  put32(s, static_cast<uint32_t>(bits));
  put32(s, static_cast<uint32_t>(bits >> 32));
}

// ---- xls: BIFF8 records in a compound file ----

inline std::string biff(uint16_t type, const std::string& body) {
  std::string r;
  put16(r, type);
  // The length counts the body without the four header bytes, and has only 16 bits to hold it.
  put16(r, static_cast<uint32_t>(body.size()));
  return r + body;
}

// A BIFF8 unicode string with a 16-bit count, its characters one byte each.
inline std::string biff_text(const std::string& latin1) {
  // The count is taken in bytes, so the text must be Latin-1: a UTF-8 accented letter would come
  // out as two characters.
  std::string s;
  put16(s, static_cast<uint32_t>(latin1.size()));
  // A zero flags byte marks one-byte characters with no formatting runs.
  s.push_back('\0');
  return s + latin1;
}

// These six bytes open a cell record, and the caller appends the value. Row and column count from
// zero, so C5 is row 4, column 2.
inline std::string biff_cell(uint16_t row, uint16_t col, uint16_t xf) {
  std::string s;
  put16(s, row);
  put16(s, col);
  put16(s, xf);
  return s;
}

// A compound file holding one stream, "Workbook", in regular sectors (padded past the
// small-stream cutoff). `loop` points the stream's first sector back at itself.
inline std::string compound_file(std::string stream, bool loop = false,
                                 const std::u16string& name = u"Workbook") {
  // A stream of exactly 4096 bytes already counts as regular, so shorter ones are padded only up
  // to that size. The added zeros become part of the stream, after its last record.
  if (stream.size() < 4096) stream.resize(4096, '\0');
  // The division rounds up to whole 512-byte sectors: 4096 bytes make 8, 4097 make 9. The limit of
  // 120 sectors is 61440 bytes.
  EXPECT_LE((stream.size() + 511) / 512, 120u);
  return vantolo::testing::cfb::regular_file(std::move(stream), name, loop);
}

// The stream, of fewer than 4096 bytes, where such a stream lives: in the mini stream.
// `mini_fat` changes its chain after it is written (a loop, a sector past the mini stream).
inline std::string
mini_compound_file(std::string stream,
                   const std::function<void(std::vector<uint32_t>&)>& mini_fat = {}) {
  EXPECT_LT(stream.size(), 4096u);
  return vantolo::testing::cfb::mini_file(std::move(stream), mini_fat);
}

// ---- xlsb: BIFF12 records in a zip package ----

inline std::string b12(uint32_t type, const std::string& body) {
  std::string r;
  // Writes seven bits at a time, lowest first, with the high bit set while more follow: 156
  // becomes 9C 01. The loop tests at its end so that zero still gives one byte, which row records
  // (type 0) and empty bodies need.
  auto varint = [&r](uint32_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      r.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
  };
  varint(type);
  varint(static_cast<uint32_t>(body.size()));
  return r + body;
}

// The count is in UTF-16 units, not bytes: u"name" gives a count of 4 and 12 bytes in all.
inline std::string b12_text(const std::u16string& s) {
  std::string r;
  put32(r, static_cast<uint32_t>(s.size()));
  for (char16_t c : s) put16(r, c);
  return r;
}

// No row is stored here; a cell belongs to the last row record before it, so the order of records
// carries meaning.
inline std::string b12_cell(uint32_t col, uint32_t style) {
  std::string r;
  put32(r, col);
  put32(r, style);
  return r;
}

// The row counts from zero, so b12_row(4) starts sheet row 5. Thirteen zero bytes bring the body
// to 17.
inline std::string b12_row(uint32_t row) {
  std::string r;
  put32(r, row);
  return b12(0, r + std::string(13, '\0'));
}

// Unlike Xlsx, the styles and sheet states are fixed in bytes(), so cells can only use styles 0 to
// 2.
struct Xlsb {
  std::string sheet_data;  // the records between the sheet data's begin and end
  // Shared-string cells refer to these by position.
  std::vector<std::u16string> shared;
  // Selects the 1904 date system, in which the same serial number means a day 1462 days later.
  bool date1904 = false;

  std::string bytes() const {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    std::string props;
    put32(props, date1904 ? 1 : 0);
    // Both sheets get the same number, 1, after their state, so only the state, relationship id
    // and name tell them apart.
    auto bundle = [](uint32_t state, const std::u16string& id, const std::u16string& name) {
      std::string b;
      put32(b, state);
      put32(b, 1);
      return b12(156, b + b12_text(id) + b12_text(name));
    };
    // As in Xlsx, the first sheet, Items, leads through rId7 to sheet2.bin. Its state of 1 makes
    // it hidden.
    std::string workbook = b12(131, "") + b12(153, props + std::string(8, '\0')) + b12(143, "") +
                           bundle(1, u"rId7", u"Items") + bundle(0, u"rId3", u"Other") +
                           b12(144, "") + b12(132, "");
    // These eight bytes stay zero however many strings follow, so the table's size shows only in
    // its item records.
    std::string sst = b12(159, std::string(8, '\0'));
    for (const auto& text : shared) sst += b12(19, std::string(1, '\0') + b12_text(text));
    sst += b12(160, "");
    auto fmt = [](uint16_t id, const std::u16string& code) {
      std::string b;
      put16(b, id);
      return b12(44, b + b12_text(code));
    };
    // The number format id is the second 16-bit field of a 16-byte body. The cell XFs built from
    // this below give style 0 format 0, style 1 format 14 and style 2 format 164. If the style XF
    // were counted too, each would shift by one and an unstyled 2.5 would turn into a date.
    auto xf = [](uint16_t format) {
      std::string b;
      put16(b, 0xFFFF);
      put16(b, format);
      return b12(47, b + std::string(12, '\0'));
    };
    // A style XF with a date format, before the cell XFs, must not count as one of them.
    std::string styles = b12(278, "") + fmt(164, u"dd/mm/yyyy hh:mm") +
                         b12(626, std::string(4, '\0')) + xf(14) + b12(627, "") +
                         b12(617, std::string(4, '\0')) + xf(0) + xf(14) + xf(164) + b12(618, "") +
                         b12(279, "");
    auto sheet = [](const std::string& data) {
      return b12(129, "") + b12(145, "") + data + b12(146, "") + b12(130, "");
    };
    // A single text at A1 that shows up only when a reader opens the wrong sheet.
    std::string other;
    other = b12_row(0) + b12(6, b12_cell(0, 0) + b12_text(u"not this sheet"));
    return zip_bytes({
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
             rel + R"(officeDocument" Target="xl/workbook.bin"/></Relationships>)"},
        {"xl/workbook.bin", workbook},
        {"xl/_rels/workbook.bin.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId3" Type=")" +
             rel + R"(worksheet" Target="worksheets/sheet1.bin"/><Relationship Id="rId7" Type=")" +
             rel + R"(worksheet" Target="worksheets/sheet2.bin"/><Relationship Id="rId8" Type=")" +
             rel + R"(sharedStrings" Target="sharedStrings.bin"/><Relationship Id="rId9" Type=")" +
             rel + R"(styles" Target="styles.bin"/></Relationships>)"},
        {"xl/sharedStrings.bin", sst},
        {"xl/styles.bin", styles},
        {"xl/worksheets/sheet1.bin", sheet(other)},
        {"xl/worksheets/sheet2.bin", sheet(sheet_data)},
    });
  }
};

// Holds the same table at C5 as standard_xlsx, but spreads its values over different record types:
// shared and inline text, compact and full numbers, and formula results.
inline Xlsb standard_xlsb() {
  Xlsb x;
  x.shared = {u"name", u"price", u"in stock", u"since", u"check", u"Paracetamol 500"};
  auto isst = [](uint32_t col, uint32_t index) {
    std::string b = b12_cell(col, 0);
    put32(b, index);
    return b12(7, b);
  };
  // In a formula record the cached value comes first and six zero bytes follow it, so a reader
  // must take the value and use the record length to reach the next record.
  auto number = [](uint32_t type, uint32_t col, uint32_t style, double d, bool formula = false) {
    std::string b = b12_cell(col, style);
    put_f64(b, d);
    return b12(type, b + (formula ? std::string(6, '\0') : ""));
  };
  // Serves booleans (types 4 and 10) and errors (types 3 and 11), which both hold their value in
  // one byte. Error 0x07 is #DIV/0! and 0x2A is #N/A.
  auto byte = [](uint32_t type, uint32_t col, uint8_t v, bool formula = false) {
    return b12(type, b12_cell(col, 0) + std::string(1, static_cast<char>(v)) +
                         (formula ? std::string(6, '\0') : ""));
  };
  std::string rk = b12_cell(3, 0);
  // In this compact form bit 1 marks an integer and bit 0 a division by 100, with the value in the
  // upper 30 bits. The stored 4803 therefore reads as 1200, then 12.
  put32(rk, (1200u << 2) | 3u);  // 1200 / 100
  std::string rk_date = b12_cell(5, 1);
  // Only the integer bit is set, so 45292 is taken whole; style 1 makes it a date.
  put32(rk_date, (45292u << 2) | 2u);
  // Each row record must come before its cells, and the step from row 5 to row 7 leaves the blank
  // row. The last record is an empty cell in column J that has a date style but no value, three
  // columns past the table's last one.
  x.sheet_data = b12_row(4) + isst(2, 0) + isst(3, 1) + isst(4, 2) + isst(5, 3) + isst(6, 4) +
                 b12_row(5) + isst(2, 5) + number(5, 3, 0, 2.5) + byte(4, 4, 1) + b12(2, rk_date) +
                 byte(3, 6, 0x07) + b12_row(7) + b12(6, b12_cell(2, 0) + b12_text(u"  spaced  ")) +
                 b12(2, rk) + byte(10, 4, 0, true) + number(9, 5, 2, 45292.5, true) +
                 byte(11, 6, 0x2A, true) + b12(1, b12_cell(9, 1));
  return x;
}

}  // namespace sheet_fixtures
