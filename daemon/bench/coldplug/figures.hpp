#pragma once
// The coldplug benchmark's derived figures: the instruction total of a
// callgrind output file, medians, and the summary of every size over its
// rounds. Plain arithmetic on what the phases measured, without I/O, so that
// figures_test.cpp can check it with made-up rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phases.hpp"

namespace korvid::coldplug {

// korvid's instructions in the writer workload of (b), counted by callgrind
// once with `events` events and once without any.
struct InstructionCount {
  int n = 0;  // the size whose devices it used
  int round = 0;
  int events = 0;
  std::optional<std::uint64_t> with_events;
  std::optional<std::uint64_t> without_events;
  int lost = 0;        // links missing at the end of the run with events
  std::string remark;  // why a figure is missing, or what went wrong

  // (with_events - without_events) / events, when both were counted.
  std::optional<double> per_event() const;
};

// One size's medians over its rounds; empty where no round had the figure.
// "writer" is phase (b), "trigger" the row of (c) where korvidctl returned.
struct SummaryRow {
  int n = 0;
  std::optional<double> writer_ratio, trigger_ratio;
  std::optional<double> writer_cpu, trigger_cpu;
  std::optional<double> writer_rss_per_device_kib, trigger_rss_per_device_kib;
  std::optional<double> idle_mib;  // of (b)
  std::optional<double> writer_lost, trigger_lost;
  std::optional<double> writer_us_per_event;
  std::optional<double> instructions_per_event;
};

// The total Ir of a callgrind output file: its "totals:" line, else its
// "summary:" line, in the column that its "events:" line gives Ir.
std::optional<std::uint64_t> callgrind_total(std::string_view text);

// The middle value, or the mean of the two middle values.
std::optional<double> median(std::vector<double> values);

// Which rows the summary takes.
bool is_writer_row(const Result& r);
bool is_trigger_returned_row(const Result& r);

// A row per size, smallest first.
std::vector<SummaryRow> summarize(const std::vector<Result>& results, const std::vector<InstructionCount>& counts);

}  // namespace korvid::coldplug
