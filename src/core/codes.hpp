// Small forms that many features share: device letters, receipt numbers, the EAN-13 check,
// the shop's own item codes and version-7 UUIDs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantolo::core {

// Spreadsheet column letters with 0 as "A": 25 "Z", 26 "AA", 701 "ZZ", 702 "AAA".
std::string index_letters(uint64_t n);

// The index whose letters these are, or nothing for a text that is not capital letters A-Z
// (or is too long to have an index).
std::optional<uint64_t> letters_index(std::string_view letters);

// The letters of the smallest index that none of `used` holds: what a joining device gets.
std::string first_free_letters(std::span<const std::string> used);

// Exactly 13 ASCII digits whose last is the EAN-13 check digit of the first twelve.
bool ean13_is_valid(std::string_view code);

// The EAN-13 check digit ('0'-'9') of twelve ASCII digits; nothing for any other text.
std::optional<char> ean13_check_digit(std::string_view twelve);

// "{}-{:06}": "A-000123", "B-1234567".
std::string format_receipt_no(std::string_view letters, int64_t number);

// The shop's own item codes: "20", the device number 00-99, an 8-digit sequence, the check digit.
inline constexpr int64_t ITEM_CODE_LAST_SEQUENCE = 99'999'999;

// The device number of receipt letters (A 0, Z 25, AA 26, CV 99), or "invalid"
// "this device can't make item codes (more than 100 devices)".
Result<int> item_code_device_number(std::string_view letters);

// The code after the highest of this device's valid codes among `codes_in_use` (codes of other
// devices, codes failing the check and other texts are passed over; gaps are never filled), or
// "invalid" "this device has used all its item codes".
Result<std::string> next_item_code(int device_number, std::span<const std::string> codes_in_use);

// The random bytes a version-7 UUID takes: 80 bits, of which the version and variant replace 6.
inline constexpr size_t UUID_V7_RANDOM_BYTES = 10;

// A version-7 UUID in lower-case hyphenated form: the 48-bit Unix milliseconds, then 74 of the
// random bits around the version and variant. The caller brings fresh random bytes
// (platform::new_uuid_v7 does).
std::string uuid_v7(int64_t unix_ms, std::span<const uint8_t, UUID_V7_RANDOM_BYTES> random);

// A version-7 UUID that every device derives alike from the id of the row it answers and what
// it does to that row: two tills writing the same answer to one row while apart write one row
// id, and the merge keeps a single copy. Its time is the source id's when that is a UUID (else
// 0), so it sorts beside its source; the other bits come from a hash of both texts.
std::string derived_uuid_v7(std::string_view source_id, std::string_view purpose);

}  // namespace vantolo::core
