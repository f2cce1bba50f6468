// How the program's heap is kept small on a slow shop PC: the allocator told how many pools to
// keep and which blocks never to keep, and memory given back after a big answer.
#pragma once

#include <cstddef>

namespace vantolo::exec {

// Called once, first thing in a program's main, before any thread starts. glibc gives each
// thread that allocates a pool of its own (up to eight per core) and raises the size above which
// a block is mapped apart to the biggest block ever freed, so every thread that once built a
// big answer (a year's report, the whole item list) keeps a pool as big as it for good.
void bound_heap();

// Hands the free pages of every pool back to the system: after a big answer, whose blocks are
// free again but would otherwise stay the process's. Takes a few milliseconds; never called on
// the path of a sale.
void give_back_heap();

// How many times the heap has been handed back since the program began.
std::size_t heap_given_back();

}  // namespace vantolo::exec
