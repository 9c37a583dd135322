#pragma once
// The coldplug benchmark's table: a row per phase, N and round, the cost
// per event of each phase, and what the columns mean.

#include <vector>

#include "phases.hpp"

namespace korvid::coldplug {

// Block devices in the block directory other than the benchmark's first
// `ours`: a trigger over the directory announces them too.
int foreign_block_devices(int ours);

void print_table(const std::vector<Result>& results, int rounds, int foreign);

}  // namespace korvid::coldplug
