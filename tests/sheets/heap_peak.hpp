// The most memory a piece of work held at once, counted by the program's own operator new and
// delete (replaced in heap_peak.cpp, which only the readers' test and fuzz programs link): the
// resident-size figures of the kernel only ever grow over a process's life, so they cannot tell
// one read from the next. Memory that C libraries take with malloc (libzip's inflate buffers, a
// few hundred kilobytes) is not counted.
#pragma once

#include <cstddef>

namespace heap_peak {

// The most a read of an upload may hold at once, the bound the readers' tests and fuzzers
// hold them to: the upload's size, one decoded copy (the CSV text, or the largest part a package
// unpacks), and a fixed margin for the table at its own bounds (a million cells of 48 bytes and
// 64 MB of text) and the readers' small state.
inline constexpr size_t READ_MARGIN = size_t{128} << 20;
inline size_t read_bound(size_t upload, size_t decoded) { return upload + decoded + READ_MARGIN; }

// Starts a measure: the peak restarts at what is held now.
void start();
// The most bytes held at once since start(), beyond what was held then.
size_t peak();

}  // namespace heap_peak
