// Device letters, receipt numbers, EAN-13 and in-store item codes, and UUIDs.
#include "core/codes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/hex.hpp"

namespace vantolo::core {

// Works in base 26 with digits 1 to 26 and no zero, taking the last letter first and reversing at
// the end. For n = 27, m is 28: 27 % 26 gives "B", m becomes 1 and gives "A", so the answer is
// "AB".
std::string index_letters(uint64_t n) {
  std::string out;
  // 128 bits wide, because adding 1 to the largest uint64_t would wrap to 0 and give an empty
  // text.
  unsigned __int128 m = static_cast<unsigned __int128>(n) + 1;
  while (m > 0) {
    out += static_cast<char>('A' + static_cast<int>((m - 1) % 26));
    m = (m - 1) / 26;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<uint64_t> letters_index(std::string_view letters) {
  if (letters.empty()) return std::nullopt;
  unsigned __int128 m = 0;
  for (char c : letters) {
    if (c < 'A' || c > 'Z') return std::nullopt;
    m = m * 26 + static_cast<unsigned>(c - 'A' + 1);
    // Checked after every letter, so m cannot overflow however long the text is. One more than
    // UINT64_MAX is allowed because the return takes 1 off: "AB" gives 1 * 26 + 2 = 28, index 27.
    if (m > static_cast<unsigned __int128>(UINT64_MAX) + 1) return std::nullopt;
  }
  return static_cast<uint64_t>(m - 1);
}

std::string first_free_letters(std::span<const std::string> used) {
  // Holds views into the strings of `used`, which must stay unchanged during the call.
  std::unordered_set<std::string_view> taken(used.begin(), used.end());
  // Counting from 0 reuses gaps: with "A" and "C" taken, the answer is "B".
  for (uint64_t n = 0;; ++n) {
    std::string letters = index_letters(n);
    if (!taken.contains(letters)) return letters;
  }
}

std::optional<char> ean13_check_digit(std::string_view twelve) {
  if (twelve.size() != 12) return std::nullopt;
  int sum = 0;
  for (size_t i = 0; i < 12; ++i) {
    char c = twelve[i];
    if (c < '0' || c > '9') return std::nullopt;
    sum += (c - '0') * (i % 2 == 0 ? 1 : 3);
  }
  // The outer % 10 turns a 10 into 0 when the sum is already a multiple of ten. For "200000000001"
  // the sum is 2 * 1 + 1 * 3 = 5, so the digit is '5'.
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

bool ean13_is_valid(std::string_view code) {
  if (code.size() != 13 || code[12] < '0' || code[12] > '9') return false;
  auto check = ean13_check_digit(code.substr(0, 12));
  return check && *check == code[12];
}

std::string format_receipt_no(std::string_view letters, int64_t number) {
  return fmt::format("{}-{:06}", letters, number);
}

Result<int> item_code_device_number(std::string_view letters) {
  // Stops at 99 because next_item_code gives the device number two digits. Letters that match no
  // index, such as lower-case ones, end in the same error.
  for (int n = 0; n < 100; ++n)
    if (index_letters(static_cast<uint64_t>(n)) == letters) return n;
  return fail(invalid_input("this device can't make item codes (more than 100 devices)"));
}

Result<std::string> next_item_code(int device_number, std::span<const std::string> codes_in_use) {
  std::string prefix = fmt::format("20{:02}", device_number);
  int64_t highest = 0;
  for (const std::string& code : codes_in_use) {
    // The validity check comes first: it guarantees 13 digits, which the substr and the digit
    // arithmetic below rely on.
    if (!ean13_is_valid(code) || !code.starts_with(prefix)) continue;
    int64_t sequence = 0;
    for (char c : std::string_view(code).substr(4, 8)) sequence = sequence * 10 + (c - '0');
    highest = std::max(highest, sequence);
  }
  // One more would need nine digits and break the 12-digit length that the check digit requires.
  if (highest >= ITEM_CODE_LAST_SEQUENCE)
    return fail(invalid_input("this device has used all its item codes"));
  std::string twelve = fmt::format("{}{:08}", prefix, highest + 1);
  // The dereference relies on a device number of 0 to 99, which keeps the text at exactly twelve
  // digits. Device 0 with no codes yet gets "2000000000015".
  return twelve + *ean13_check_digit(twelve);
}

std::string uuid_v7(int64_t unix_ms, std::span<const uint8_t, UUID_V7_RANDOM_BYTES> random) {
  std::array<uint8_t, 16> b{};
  auto ms = static_cast<uint64_t>(unix_ms) & 0xFFFF'FFFF'FFFFULL;
  // Highest byte first, so that the ids' texts sort by time.
  for (int i = 0; i < 6; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  std::copy(random.begin(), random.end(), b.begin() + 6);
  // The high half of byte 6 becomes the version, 7, and the top two bits of byte 8 become the
  // variant, binary 10. The other random bits stay.
  b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0F));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));
  std::string out;
  size_t at = 0;
  for (size_t len : {4, 2, 2, 2, 6}) {
    if (at > 0) out.push_back('-');
    append_hex(out, std::span<const uint8_t>(b).subspan(at, len));
    at += len;
  }
  return out;
}

namespace {

// FNV-1a over the purpose, a separator and the source, finished by splitmix64's mixer so that
// nearby texts spread over every bit; seeds tell the two halves apart.
uint64_t mixed_hash(uint64_t seed, std::string_view purpose, std::string_view source) {
  uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  auto eat = [&](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (char c : purpose) eat(static_cast<unsigned char>(c));
  // The zero byte keeps the border between the texts: without it, "ab" with "c" would hash like
  // "a" with "bc".
  eat(0);
  for (char c : source) eat(static_cast<unsigned char>(c));
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// Takes the time from the first 12 hex digits, skipping the hyphen between them. Upper-case digits
// count as unreadable and give 0.
int64_t uuid_millis(std::string_view id) {
  if (id.size() != 36 || id[8] != '-') return 0;
  int64_t ms = 0;
  std::string digits = std::string(id.substr(0, 8)) + std::string(id.substr(9, 4));
  for (char c : digits) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return 0;
    ms = ms * 16 + v;
  }
  return ms;
}

}  // namespace

std::string derived_uuid_v7(std::string_view source_id, std::string_view purpose) {
  std::array<uint8_t, UUID_V7_RANDOM_BYTES> bits{};
  // Constants, order and byte layout are part of the result: changing any of them makes devices
  // derive different ids for the same row. `hi` fills eight bytes and the low 16 bits of `lo` the
  // last two.
  const uint64_t hi = mixed_hash(0x9e3779b97f4a7c15ULL, purpose, source_id);
  const uint64_t lo = mixed_hash(0x6a09e667f3bcc909ULL, purpose, source_id);
  for (size_t i = 0; i < 8; ++i) bits[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
  bits[8] = static_cast<uint8_t>(lo >> 8);
  bits[9] = static_cast<uint8_t>(lo);
  return uuid_v7(uuid_millis(source_id), bits);
}

}  // namespace vantolo::core
