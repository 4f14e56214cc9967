// Bounds a process puts on itself: the extractor caps its address space, so that a
// document that makes a reader allocate without end fails with std::bad_alloc instead of
// taking the machine's memory, and watches its resident size between files.
//
// Threads: free functions, any thread.
#pragma once

#include <cstdint>

// Lowers this process's address-space limit (RLIMIT_AS, soft and hard) to bytes, or to the
// hard limit when that is lower already. False when the system refused.
bool KsLimitAddressSpace(uint64_t bytes);

// The current address-space limit (soft), UINT64_MAX when there is none.
uint64_t KsAddressSpaceLimit();

// The resident set size of this process in bytes, from /proc/self/statm; 0 when unknown.
uint64_t KsResidentBytes();
