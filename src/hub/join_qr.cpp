// The join QR code: the text a till or phone opens, drawn as SVG with whole-pixel modules.
#include <fmt/format.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "hub/hosting.hpp"

namespace vantolo::hub {

namespace {

// Light modules left on each side of the symbol, the margin the QR standard asks for so that
// scanners can find its edges.
constexpr int QUIET_ZONE = 4;
constexpr int MIN_PICTURE = 220;

std::string encoder_reason(int err) {
  if (err == ERANGE) return "the text is too long for a QR code";
  if (err == EINVAL) return "the text cannot be encoded";
  if (err == ENOMEM) return "out of memory";
  return std::strerror(err);
}

}  // namespace

// An address that already has a scheme keeps it and drops `code`; a bare one gets http, with the
// code as its `join` parameter unless empty.
std::string join_text(std::string_view address, std::string_view code) {
  if (address.starts_with("https://") || address.starts_with("http://")) {
    while (address.ends_with('/')) address.remove_suffix(1);
    return std::string(address) + "/";
  }
  if (!code.empty()) return fmt::format("http://{}/?join={}", address, code);
  return fmt::format("http://{}/", address);
}

core::Result<std::string> join_qr(const std::string& address, const std::string& code) {
  const std::string text = join_text(address, code);
  // Cleared so that a failure which sets no errno is reported as EINVAL below, not as some earlier
  // call's error.
  errno = 0;
  // Version 0: the smallest symbol that holds the text. encodeString splits the text into
  // numeric, alphanumeric and byte segments itself, whichever makes it smallest.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!qr) {
    return core::fail(core::AppError::invalid(
        fmt::format("could not make the QR code: {}", encoder_reason(errno ? errno : EINVAL))));
  }
  const int modules = qr->width + 2 * QUIET_ZONE;
  // Rounded up, so the picture is never under MIN_PICTURE: a 25-module symbol makes 33 with its
  // margins, (220 + 32) / 33 = 7 pixels each, 231 in all.
  const int scale = (MIN_PICTURE + modules - 1) / modules;
  const int size = modules * scale;
  std::string path;
  path.reserve(static_cast<std::size_t>(qr->width) * qr->width * 4);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      // Only the lowest bit says whether the module is dark; libqrencode keeps the module's role
      // in the others.
      if (!(qr->data[y * qr->width + x] & 1)) continue;
      // One closed square per dark module, shifted past the margin: at scale 7 the top left one is
      // "M28,28h7v7h-7z".
      path += fmt::format("M{},{}h{}v{}h-{}z", (x + QUIET_ZONE) * scale, (y + QUIET_ZONE) * scale,
                          scale, scale, scale);
    }
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} "
      "{0}\" shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"{1}\"/></svg>",
      size, path);
}

}  // namespace vantolo::hub
