// Program updates: the offer of a version, the version rule every comparison uses, the checks an
// offer from outside must pass, and the check of a downloaded installer against the update key
// built into the program (a minisign signature over the prehashed file, plus its SHA-256).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vantolo::core {

struct Offer {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the text of the installer's .minisig file
  std::string sha256;     // 64 lower-case hex digits
  uint64_t size = 0;
  std::string notes;
  bool changes_database = false;
  bool rollback = false;
  bool operator==(const Offer&) const = default;
};

// The largest installer an offer may declare: its size is the one bound on its download, and an
// installer is a few tens of MB. An offer declaring more is refused wherever it comes from.
inline constexpr uint64_t MAX_UPDATE_BYTES = 1'073'741'824;

// An Offer from JSON: an object whose five required members are present, given once each, with
// the types they must have; other members are ignored.
JsonRead<Offer> read_offer(const Json& v);
// The eight members in their order.
OrderedJson write_offer(const Offer& offer);

// One to four dot-separated runs of ASCII digits, each fitting 64 bits, 1 to 32 bytes in all.
std::optional<std::vector<uint64_t>> parse_version(std::string_view text);
// a against b, a missing part counting as 0; none when either is not a version.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

struct OfferVerdict {
  enum class Kind { Take, Withdraw, Ignore } kind = Kind::Ignore;
  std::string reason;  // Ignore only
};
// Whether an offer replaces the pending one (or none), withdraws it, or is ignored.
OfferVerdict judge_offer(const Offer& offer, std::string_view running,
                         const std::optional<Offer>& pending);

// Whether a download address may be used: "https://" with a host, or plain "http://" only to
// this computer, the host exactly "127.0.0.1" or "localhost" (then a port, a path or the end);
// no white space anywhere. A prefix test would let "http://localhost.example.org" through.
bool acceptable_download_url(std::string_view url);

// The offer an update instruction's data describes, after the checks in their order; the first
// failing check's sentence otherwise.
std::expected<Offer, std::string> offer_from_instruction(const Json& data, bool rollback);

// The file holds exactly the offer's bytes: its size, its SHA-256, and a minisign signature
// (the prehashed form) by the key `key` (base64 of the text of a minisign public key file),
// its trusted comment verified. Both digests come from one pass in 64 KiB pieces. The error is
// the sentence for the user.
std::expected<void, std::string> verify_update_file(const std::filesystem::path& file,
                                                    std::string_view key, const Offer& offer);

// The update public key the program was built with, or none for a build without one (which
// then takes no updates). Read from the embedded configuration, "/plugins/updater/pubkey".
std::optional<std::string> updater_public_key();
// The embedded configuration (JSON made when the build is configured).
const Json& embedded_config();

}  // namespace vantolo::core

namespace vantolo::core {
template <> struct JsonReader<Offer> {
  static JsonRead<Offer> read(const Json& v) { return read_offer(v); }
};
}  // namespace vantolo::core

namespace vantolo::core {

// The first byte position of a range written "{unit}{start}-…": white space around the value and
// the start, and a '+' before the start, are allowed; anything else gives none. A "Range" header's
// unit is "bytes=", a "Content-Range" value's "bytes ".
std::optional<uint64_t> byte_range_start(std::optional<std::string_view> value,
                                         std::string_view unit);
// The first byte position of a "Content-Range" value ("bytes 1000-1999/5000" gives 1000).
std::optional<uint64_t> content_range_start(std::optional<std::string_view> value);

struct DownloadVerdict {
  enum class Kind { Resume, StartAgain, GiveUp, TryLater } kind = Kind::TryLater;
  std::string message;  // GiveUp and TryLater
};
// What an answer to a download means, with `have` bytes on disk and the answer's range start.
// A 206 is appended only at exactly `have`; a 206 from byte 0 starts the file again; a 206
// anywhere else (or without a range) is the server's fault and is tried later.
DownloadVerdict download_status_verdict(long status, uint64_t have,
                                        std::optional<uint64_t> range_start);

}  // namespace vantolo::core
