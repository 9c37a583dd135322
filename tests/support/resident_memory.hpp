#pragma once
// Test support: the resident memory of the calling process, for benchmarks
// that report what a device costs.

#include <unistd.h>

#include <fstream>

namespace korvid::testing {

// Resident set size in bytes, from /proc/self/statm (its second field counts
// pages); 0 if that cannot be read.
inline long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace korvid::testing
