// The update offer and the update kept in "shop-update" for the shop's other tills: reading it
// back, and the installer reply of the main computer's file route.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/update.hpp"

namespace vantolo::app {

using core::Offer;
using core::read_offer;
using core::write_offer;

inline constexpr std::string_view SHOP_UPDATE_FOLDER = "shop-update";
inline constexpr std::string_view KEPT_OFFER_FILE = "offer.json";

// "vantolo-{version}-setup.exe".
std::string installer_name(std::string_view version);

// The text of "offer.json" read as the kept record: {"offer": …} with "offer" exactly once, or
// an array of the one offer; nothing but white space after it.
core::JsonRead<Offer> read_kept_text(std::string_view text);

struct KeptOffer {
  Offer offer;
  std::filesystem::path installer;
};

// The update kept in the data folder's "shop-update": its offer and the installer beside it, or
// none unless the offer reads and the installer's length is the offer's size. Reads files only.
std::optional<KeptOffer> read_kept_offer(const std::filesystem::path& data_dir);

// Keeps `source` (a checked installer) and its offer in "shop-update" for the shop's other
// tills: everything else there goes first, "offer.json" last, so a reader never finds an offer
// whose installer is missing or incomplete. `move` renames the source (a till's download);
// otherwise it is copied through a ".copying" file. The error is the system's description.
std::expected<void, std::string> stage_update_for_tills(const std::filesystem::path& data_dir,
                                                        const Offer& offer,
                                                        const std::filesystem::path& source,
                                                        bool move);

// The start byte a "range" header value asks for ("bytes=N-…", "+N" allowed), or none when the
// value asks for the whole file (absent, another unit, a suffix range, not a number).
std::optional<uint64_t> range_start(std::optional<std::string_view> range);

// The kept installer opened for one reply; reads never go past the length checked at opening.
class InstallerReader {
 public:
  virtual ~InstallerReader() = default;
  // Reads the next bytes into `into` (blocking); 0 when the file ended early.
  virtual std::size_t read(std::span<char> into) = 0;
};

// The reply of the installer route, ready for the HTTP layer: a status, the content range of a
// 206, and for 200 and 206 the reader that serves `length` bytes of the body a piece at a time.
struct UpdateFileReply {
  int status = 404;
  std::optional<std::string> content_range;
  uint64_t length = 0;
  std::shared_ptr<InstallerReader> body;  // 200 and 206 only
};

inline constexpr std::string_view INSTALLER_CONTENT_TYPE = "application/octet-stream";

// The kept installer for this program's own version, whole or from the start byte of `range`:
// 404 without one (or when it cannot be opened or no longer has the offer's size), 416 for a
// start at or past its end, 206 for a start inside it, else 200. Blocking: it opens the file.
// The installer is never read whole: the reply's reader reads it from the asked start.
UpdateFileReply read_update_file_range(const std::filesystem::path& data_dir,
                                       std::optional<std::string_view> range);

}  // namespace vantolo::app
