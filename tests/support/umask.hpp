#pragma once
// Test support: the process's file mode creation mask. A node or file made
// with mode m gets m & ~mask, and a daemon under test inherits the mask of
// the test, so tests derive the modes they expect from the mask in force
// rather than assuming the common 022.

#include <sys/stat.h>

namespace korvid::testing {

// umask() has no read-only form: this sets a mask and puts the old one back.
// Call it while no other thread of the test is creating files.
inline mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace korvid::testing
