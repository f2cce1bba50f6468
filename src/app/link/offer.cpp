// Reading the kept update back, and the installer reply served from the file itself.
#include "app/link/offer.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "core/product.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace vantolo::app {

// Staging and reading back both take the installer's file name from here, so the two must keep
// agreeing on it.
std::string installer_name(std::string_view version) {
  return fmt::format("vantolo-{}-setup.exe", version);
}

core::JsonRead<Offer> read_kept_text(std::string_view text) {
  // A repeated member anywhere (the "offer" itself or one of its own) makes the file unreadable.
  auto parsed = core::parse_json(text, core::RepeatedKeys::Refuse);
  if (!parsed) return core::json_refuse(std::move(parsed.error()));
  const core::Json& v = *parsed;
  if (v.is_array()) {
    // The array form gives the record's members by position, so it must hold exactly one element,
    // the offer.
    if (v.size() != 1) return core::json_refuse(core::invalid_length_text(v.size(), "1"));
    return read_offer(v[0]);
  }
  if (!v.is_object()) return core::json_refuse(core::invalid_type_text(v, "struct Kept"));
  auto it = v.find("offer");
  if (it == v.end()) return core::json_refuse(core::missing_field_text("offer"));
  return read_offer(*it);
}

// Every failure on the way gives the same answer, none: no file, a text that does not read, a
// version unfit for a name, or an installer that is missing or of another length.
std::optional<KeptOffer> read_kept_offer(const std::filesystem::path& data_dir) {
  auto folder = data_dir / SHOP_UPDATE_FOLDER;
  const platform::OwnFile got = platform::read_own_file_or_clear(
      folder / KEPT_OFFER_FILE, size_t{1} << 20, "vantolo_lib::orrinde::updates");
  if (got.kind != platform::OwnFile::Kind::File) return std::nullopt;
  auto offer = read_kept_text(got.text);
  if (!offer) return std::nullopt;
  // The version names a file: one that would reach outside the folder names no kept installer.
  std::string name = installer_name(offer->version);
  if (offer->version.find('/') != std::string::npos ||
      offer->version.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  auto path = folder / name;
  std::error_code ec;
  auto length = std::filesystem::file_size(path, ec);
  // A missing installer sets ec. The length is compared with the offer's size, so a file cut short
  // counts as no kept update.
  if (ec || length != offer->size) return std::nullopt;
  return KeptOffer{std::move(*offer), std::move(path)};
}

std::expected<void, std::string> stage_update_for_tills(const std::filesystem::path& data_dir,
                                                        const Offer& offer,
                                                        const std::filesystem::path& source,
                                                        bool move) {
  namespace fs = std::filesystem;
  const fs::path folder = data_dir / SHOP_UPDATE_FOLDER;
  const fs::path target = folder / installer_name(offer.version);
  std::error_code ec;
  // The clear-out is skipped when the source already stands under its final name. Otherwise it
  // takes the old offer.json away along with the old installers, so readers find no update until
  // the new record is written.
  if (source.lexically_normal() != target.lexically_normal()) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // The source may itself lie in this folder, and must outlast the clear-out to be moved or
      // copied below.
      if (it->path().lexically_normal() == source.lexically_normal()) continue;
      // Removal has its own error code: a file that cannot be removed is left there and neither
      // ends the loop nor fails the staging. Sub-folders are left alone.
      std::error_code skip;
      if (!it->is_directory(skip)) fs::remove(it->path(), skip);
    }
  }
  // On first use the folder does not exist and listing it fails; that is no failure of the
  // staging, which creates the folder next.
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (move) {
    fs::rename(source, target, ec);
    if (ec) return std::unexpected(ec.message());
  } else {
    // The copy grows under a name that no reader looks for and takes the installer's name only
    // when complete. One left by a copy that was broken off is overwritten here.
    fs::path copying = folder / (installer_name(offer.version) + ".copying");
    fs::copy_file(source, copying, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
    fs::rename(copying, target, ec);
    if (ec) return std::unexpected(ec.message());
  }
  core::OrderedJson kept = core::OrderedJson::object();
  kept["offer"] = write_offer(offer);
  std::ofstream out(folder / KEPT_OFFER_FILE, std::ios::binary | std::ios::trunc);
  out << kept.dump();
  // Closed before the check, because buffered text may reach the disk only now and a failed write
  // shows in the stream's state afterwards.
  out.close();
  if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

std::optional<uint64_t> range_start(std::optional<std::string_view> range) {
  return core::byte_range_start(range, "bytes=");
}

namespace {

// Reads `left` bytes from where it was placed, and never more, whatever the file has become.
class FileReader final : public InstallerReader {
 public:
  FileReader(std::ifstream in, uint64_t left) : in_(std::move(in)), left_(left) {}
  std::size_t read(std::span<char> into) override {
    // The smaller of the two is taken in 64 bits before narrowing, so a large remainder is not
    // cut. With 10 bytes left and room for 4, the calls give 4, 4, 2 and then 0.
    auto want = static_cast<std::size_t>(std::min<uint64_t>(left_, into.size()));
    if (want == 0) return 0;
    in_.read(into.data(), static_cast<std::streamsize>(want));
    auto got = static_cast<std::size_t>(std::max<std::streamsize>(in_.gcount(), 0));
    // Only what really came is counted off, so a file that ends early gives a short read and then
    // 0.
    left_ -= got;
    return got;
  }

 private:
  std::ifstream in_;
  uint64_t left_;
};

}  // namespace

UpdateFileReply read_update_file_range(const std::filesystem::path& data_dir,
                                       std::optional<std::string_view> range) {
  UpdateFileReply reply;  // 404 until the installer is there for this version
  auto kept = read_kept_offer(data_dir);
  // Only the installer of the version now running is served; a kept update for any other version
  // is answered with 404.
  if (!kept || kept->offer.version != core::product_version()) return reply;
  std::ifstream in(kept->installer, std::ios::binary);
  if (!in) return reply;
  // The open file must still have the length that was checked: a replaced or shrunk installer
  // would otherwise be served short under a promised length.
  const uint64_t size = kept->offer.size;
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  if (!in || end < 0 || static_cast<uint64_t>(end) != size) return reply;
  auto asked = range_start(range);
  // With a size of 1000, a start of 1000 is answered 416, while 999 gets the last byte as "bytes
  // 999-999/1000".
  if (asked && *asked >= size) {
    reply.status = 416;
    return reply;
  }
  uint64_t start = asked.value_or(0);
  in.seekg(static_cast<std::streamoff>(start), std::ios::beg);
  if (!in) return reply;
  // A request for "bytes=0-" is answered like one without a range: 200 with the whole file and no
  // content range.
  if (start == 0) {
    reply.status = 200;
  } else {
    reply.status = 206;
    reply.content_range = fmt::format("bytes {}-{}/{}", start, size - 1, size);
  }
  reply.length = size - start;
  // The reader takes over the stream, already placed at the start byte, and its limit is the same
  // length the reply promises.
  reply.body = std::make_shared<FileReader>(std::move(in), reply.length);
  return reply;
}

}  // namespace vantolo::app
