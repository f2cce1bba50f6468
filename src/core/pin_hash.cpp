// PHC strings of argon2 read field by field, and their check under the cost caps.
#include "core/pin_hash.hpp"

#include <argon2.h>

#include <charconv>
#include <string>

namespace vantolo::core {

namespace {

// Takes `prefix` off the front of `text`.
bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Takes a decimal number (no sign, no leading zero but "0" itself) off the front of `text`.
bool take_number(std::string_view& text, uint32_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9'))
    return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

bool base64_field(std::string_view field) {
  if (field.empty()) return false;
  for (char c : field)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/'))
      return false;
  return true;
}

argon2_type library_type(PinHashKind kind) {
  switch (kind) {
  case PinHashKind::Argon2i:
    return Argon2_i;
  case PinHashKind::Argon2d:
    return Argon2_d;
  case PinHashKind::Argon2id:
    break;
  }
  return Argon2_id;
}

}  // namespace

std::optional<PinHashParams> read_pin_hash(std::string_view phc) {
  PinHashParams p;
  if (take(phc, "$argon2id$"))
    p.kind = PinHashKind::Argon2id;
  else if (take(phc, "$argon2i$"))
    p.kind = PinHashKind::Argon2i;
  else if (take(phc, "$argon2d$"))
    p.kind = PinHashKind::Argon2d;
  else
    return std::nullopt;
  uint32_t version = 0;
  if (take(phc, "v=") && !(take_number(phc, version) && take(phc, "$"))) return std::nullopt;
  if (!(take(phc, "m=") && take_number(phc, p.memory_kib) && take(phc, ",t=") &&
        take_number(phc, p.passes) && take(phc, ",p=") && take_number(phc, p.lanes) &&
        take(phc, "$")))
    return std::nullopt;
  const size_t gap = phc.find('$');
  if (gap == std::string_view::npos || !base64_field(phc.substr(0, gap)) ||
      !base64_field(phc.substr(gap + 1)))
    return std::nullopt;
  return p;
}

bool verify_pin_hash(std::string_view pin, std::string_view phc) {
  auto p = read_pin_hash(phc);
  if (!p || p->memory_kib > MAX_PIN_HASH_MEMORY_KIB || p->passes > MAX_PIN_HASH_PASSES ||
      p->lanes > MAX_PIN_HASH_LANES)
    return false;
  const std::string encoded(phc);
  return argon2_verify(encoded.c_str(), pin.data(), pin.size(), library_type(p->kind)) == ARGON2_OK;
}

}  // namespace vantolo::core
