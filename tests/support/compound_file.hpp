// Compound files as the tests and the fuzzer build them: version 3, 512-byte sectors, one
// stream beside the root entry, in regular sectors or in the mini stream. No test framework
// here, so the fuzzer can use it too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantolo::testing::cfb {

inline void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// The header of a compound file of version 3 with 512-byte sectors: its FAT is sector 0, its
// directory sector 1, and its mini FAT, if any, starts at `mini_fat`.
inline std::string compound_header(uint32_t mini_fat = 0xFFFFFFFE, uint32_t mini_fat_sectors = 0) {
  std::string header;
  header += std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(16, '\0');
  put16(header, 0x3E);
  put16(header, 3);
  put16(header, 0xFFFE);
  put16(header, 9);
  put16(header, 6);
  header += std::string(6, '\0');
  put32(header, 0);         // directory sectors (version 3)
  put32(header, 1);         // FAT sectors
  put32(header, 1);         // first directory sector
  put32(header, 0);         // transaction
  put32(header, 4096);      // small-stream cutoff
  put32(header, mini_fat);  // first mini FAT sector
  put32(header, mini_fat_sectors);
  put32(header, 0xFFFFFFFE);  // no DIFAT sectors
  put32(header, 0);
  put32(header, 0);  // the FAT is sector 0
  while (header.size() < 512) put32(header, 0xFFFFFFFF);
  return header;
}

// A directory sector: the root entry, whose stream starts at `root_start`, and one stream.
inline std::string compound_directory(uint32_t root_start, uint32_t root_size,
                                      const std::u16string& name, uint32_t start, uint32_t size) {
  auto entry = [](const std::u16string& n, uint8_t type, uint32_t at, uint32_t bytes) {
    std::string e;
    for (char16_t c : n) put16(e, c);
    e.resize(64, '\0');
    put16(e, static_cast<uint32_t>((n.size() + 1) * 2));
    e.push_back(static_cast<char>(type));
    e.push_back('\1');
    put32(e, 0xFFFFFFFF);
    put32(e, 0xFFFFFFFF);
    put32(e, type == 5 ? 1 : 0xFFFFFFFF);
    e.resize(0x74, '\0');
    put32(e, at);
    put32(e, bytes);
    put32(e, 0);
    return e;
  };
  std::string dir = entry(u"Root Entry", 5, root_start, root_size) + entry(name, 2, start, size);
  dir.resize(512, '\0');
  return dir;
}

// A FAT sector: the entries `first`, then a chain of `count` sectors from sector first.size().
inline std::string fat_sector(std::vector<uint32_t> first, uint32_t count) {
  const uint32_t from = static_cast<uint32_t>(first.size());
  for (uint32_t i = 0; i < count; ++i) first.push_back(i + 1 < count ? from + i + 1 : 0xFFFFFFFE);
  std::string fat;
  for (uint32_t v : first) put32(fat, v);
  while (fat.size() < 512) put32(fat, 0xFFFFFFFF);
  return fat;
}

// A compound file holding one stream in regular sectors, of at most 126 sectors (one FAT
// sector's worth). `loop` points the stream's first sector back at itself.
inline std::string regular_file(std::string stream, const std::u16string& name = u"Workbook",
                                bool loop = false) {
  const uint32_t sectors = static_cast<uint32_t>((stream.size() + 511) / 512);
  std::string fat = fat_sector({0xFFFFFFFD, 0xFFFFFFFE}, sectors);
  if (loop) fat.replace(8, 4, std::string("\x02\x00\x00\x00", 4));
  std::string dir =
      compound_directory(0xFFFFFFFE, 0, name, 2, static_cast<uint32_t>(stream.size()));
  stream.resize(size_t{sectors} * 512, '\0');
  return compound_header() + fat + dir + stream;
}

// A compound file holding a stream of fewer than 4096 bytes, "Workbook", where such a stream
// lives: in 64-byte mini sectors inside the root entry's stream, chained by the mini FAT.
// `mini_fat` changes the chain after it is written (a loop, a sector past the mini stream).
inline std::string mini_file(std::string stream,
                             const std::function<void(std::vector<uint32_t>&)>& mini_fat = {}) {
  const uint32_t size = static_cast<uint32_t>(stream.size());
  const uint32_t minis = (size + 63) / 64;
  const uint32_t sectors = (minis * 64 + 511) / 512;  // of the root entry's stream
  // Sector 2 is the mini FAT; the root entry's stream follows it.
  std::string fat = fat_sector({0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFE}, sectors);
  std::vector<uint32_t> chain(128, 0xFFFFFFFF);
  for (uint32_t i = 0; i < minis; ++i) chain[i] = i + 1 < minis ? i + 1 : 0xFFFFFFFE;
  if (mini_fat) mini_fat(chain);
  std::string mini_table;
  for (uint32_t v : chain) put32(mini_table, v);
  std::string dir = compound_directory(3, minis * 64, u"Workbook", 0, size);
  stream.resize(size_t{sectors} * 512, '\0');
  return compound_header(2, 1) + fat + dir + mini_table + stream;
}

}  // namespace vantolo::testing::cfb
