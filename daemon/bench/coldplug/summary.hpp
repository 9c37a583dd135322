#pragma once
// The coldplug benchmark's lines after the table: korvid's idle RSS per
// phase, its instructions per event under callgrind, what those mean, and a
// compact summary of every size (medians over the rounds) to paste into a
// report.

#include <vector>

#include "figures.hpp"
#include "phases.hpp"

namespace korvid::coldplug {

// `counts` is empty when the instruction phase was turned off.
void print_figures(const std::vector<Result>& results, const std::vector<InstructionCount>& counts, int rounds);

}  // namespace korvid::coldplug
