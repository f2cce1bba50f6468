// Workbooks in a zip container: which of xlsx, xlsb and ods the archive holds, the archive
// itself over the upload's bytes, and the package relationships.
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <vector>

#include "sheets/xml_reader.hpp"
#include "sheets/zip_parts.hpp"

namespace vantolo::sheets {

std::unique_ptr<ZipArchive> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return nullptr;
  }
  return std::unique_ptr<ZipArchive>(new ZipArchive(archive));
}

ZipArchive::~ZipArchive() { zip_discard(archive_); }

bool ZipArchive::has(std::string_view name) const {
  return zip_name_locate(archive_, std::string(name).c_str(), ZIP_FL_NOCASE) >= 0;
}

std::expected<std::string, std::string> ZipArchive::read(std::string_view name) const {
  std::string part(name);
  zip_int64_t index = zip_name_locate(archive_, part.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::unexpected(fmt::format("the part {} is missing", part));
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (!file)
    return std::unexpected(
        fmt::format("the part {} cannot be opened: {}", part, zip_strerror(archive_)));
  std::string out;
  // Room for the size the archive declares, so that a large part is not copied again and again
  // as it grows: within the bound, and within what its packed bytes can unpack to (deflate makes
  // at most 1032 bytes of one), so a header that lies costs nothing. A part that comes out
  // larger grows as it must.
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
      (stat.valid & ZIP_STAT_SIZE) && (stat.valid & ZIP_STAT_COMP_SIZE)) {
    zip_uint64_t most = std::min<zip_uint64_t>(MAX_PART_BYTES, stat.comp_size * 1032 + 64);
    out.reserve(static_cast<size_t>(std::min(stat.size, most)));
  }
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      std::string why = zip_file_strerror(file);
      zip_fclose(file);
      return std::unexpected(fmt::format("the part {} is damaged: {}", part, why));
    }
    if (n == 0) break;
    // The declared size can lie: count what actually comes out.
    if (out.size() + static_cast<size_t>(n) > MAX_PART_BYTES) {
      zip_fclose(file);
      return std::unexpected(
          fmt::format("the part {} unpacks to more than {} MiB", part, MAX_PART_BYTES / 1048576));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(file);
  return out;
}

namespace {

// "dir/sub/" of "dir/sub/part.xml"; "" at the root.
std::string folder_of(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
}

// A relationship's target as a part name: absolute from the root, else relative to the folder
// of the source part, with "." and ".." segments resolved.
std::string resolve(std::string_view folder, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(folder) + std::string(target);
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

}  // namespace

std::expected<std::map<std::string, Relationship>, std::string>
read_relationships(const ZipArchive& zip, std::string_view part) {
  std::string folder = folder_of(part);
  std::string rels_name = folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
  std::map<std::string, Relationship> rels;
  if (!zip.has(rels_name)) return rels;
  auto bytes = VANTOLO_TRY(zip.read(rels_name));
  XmlReader x(bytes);
  for (;;) {
    XmlReader::Event e = x.next();
    if (e == XmlReader::Event::Done) break;
    if (e == XmlReader::Event::Error) return std::unexpected(xml_fault(x, rels_name, false));
    if (e != XmlReader::Event::Start || x.depth() != 2 || !x.name().ends_with("Relationship"))
      continue;
    if (x.attribute("TargetMode").value_or("") == "External") continue;
    std::string type = x.attribute("Type").value_or("");
    Relationship rel;
    rel.type = type.substr(type.rfind('/') + 1);
    rel.target = resolve(folder, x.attribute("Target").value_or(""));
    rels.emplace(x.attribute("Id").value_or(""), std::move(rel));
  }
  return rels;
}

std::string target_of_type(const std::map<std::string, Relationship>& rels, std::string_view type) {
  for (const auto& [id, rel] : rels)
    if (rel.type == type) return rel.target;
  return "";
}

core::Result<SheetTable> read_zip_workbook(std::string_view bytes) {
  auto zip = ZipArchive::open(bytes);
  if (!zip) return core::fail(open_failure(UNKNOWN_FORMAT));
  // An OpenDocument spreadsheet names itself in its first entry.
  if (zip->has("mimetype")) {
    auto mime = zip->read("mimetype");
    if (mime && mime->starts_with("application/vnd.oasis.opendocument.spreadsheet"))
      return read_ods(*zip);
  }
  // An Office package points at its workbook from the package relationships.
  std::string workbook;
  if (auto rels = read_relationships(*zip, ""); rels)
    workbook = target_of_type(*rels, "officeDocument");
  if (workbook.empty() || !zip->has(workbook)) {
    workbook.clear();
    for (const char* guess : {"xl/workbook.xml", "xl/workbook.bin"})
      if (zip->has(guess)) workbook = guess;
  }
  std::string lower = workbook;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower.ends_with(".bin")) return read_xlsb(*zip, workbook);
  if (lower.ends_with(".xml")) return read_xlsx(*zip, workbook);
  if (zip->has("content.xml")) return read_ods(*zip);
  return core::fail(open_failure(UNKNOWN_FORMAT));
}

}  // namespace vantolo::sheets
