// PHC strings of argon2 read field by field, and their check under the cost caps.
#include "core/pin_hash.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <sys/mman.h>

#include <charconv>
#include <string>
#include <vector>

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

// The working memory of one hash, mapped for it alone: an allocator would keep the freed
// megabytes in the thread's arena, and every thread that checks a PIN would hold its own copy.
int map_memory(uint8_t** memory, size_t bytes) {
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(at);
  return ARGON2_OK;
}

void unmap_memory(uint8_t* memory, size_t bytes) { ::munmap(memory, bytes); }

constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 without padding, as PHC strings write their salt and hash.
std::string to_b64(std::span<const uint8_t> bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(B64[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(B64[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// The bytes of unpadded base64; none for a character outside the alphabet, a length no bytes
// give, or leftover bits that are not zero (as the library's own reader refuses them).
std::optional<std::vector<uint8_t>> from_b64(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = B64.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bits > 4 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

argon2_context context_of(std::string_view pin, std::span<const uint8_t> salt, uint8_t* out,
                          size_t out_len, uint32_t passes, uint32_t memory_kib, uint32_t lanes,
                          uint32_t version) {
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = static_cast<uint32_t>(out_len);
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(pin.data()));
  ctx.pwdlen = static_cast<uint32_t>(pin.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = passes;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = version;
  ctx.allocate_cbk = map_memory;
  ctx.free_cbk = unmap_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return ctx;
}

}  // namespace

std::optional<std::string> hash_pin_text(std::string_view pin, std::span<const uint8_t> salt,
                                         uint32_t passes, uint32_t memory_kib, uint32_t lanes,
                                         size_t hash_bytes) {
  std::vector<uint8_t> hash(hash_bytes);
  auto ctx =
      context_of(pin, salt, hash.data(), hash.size(), passes, memory_kib, lanes, ARGON2_VERSION_13);
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return std::nullopt;
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}",
                     static_cast<uint32_t>(ARGON2_VERSION_13), memory_kib, passes, lanes,
                     to_b64(salt), to_b64(hash));
}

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
  // The fields read_pin_hash has checked: "", the kind, the version if given, the cost, the
  // salt and the hash.
  std::vector<std::string_view> fields;
  for (size_t from = 0;;) {
    const size_t gap = phc.find('$', from);
    fields.push_back(phc.substr(from, gap == std::string_view::npos ? gap : gap - from));
    if (gap == std::string_view::npos) break;
    from = gap + 1;
  }
  uint32_t version = ARGON2_VERSION_10;
  if (fields.size() == 6) {
    std::string_view v = fields[2];
    if (!take(v, "v=") || !take_number(v, version) || !v.empty()) return false;
  } else if (fields.size() != 5) {
    return false;
  }
  auto salt = from_b64(fields[fields.size() - 2]);
  auto hash = from_b64(fields.back());
  if (!salt || !hash || hash->empty()) return false;
  std::vector<uint8_t> out(hash->size());
  auto ctx =
      context_of(pin, *salt, out.data(), out.size(), p->passes, p->memory_kib, p->lanes, version);
  return argon2_verify_ctx(&ctx, reinterpret_cast<const char*>(hash->data()),
                           library_type(p->kind)) == ARGON2_OK;
}

}  // namespace vantolo::core
