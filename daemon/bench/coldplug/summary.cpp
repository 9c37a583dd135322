/*
 * Prints the lines that follow the coldplug table. For each N and round it lists the idle RSS
 * carried by every result. It then prints the callgrind instruction counts, or one shared remark
 * when no count holds a figure. Next comes text explaining both figures, and last a fixed-width
 * summary with one row per entry that summarize() builds from the results and counts.
 * print_figures is the only entry point and runs these parts in that order; the helpers keep no
 * state between calls.
 */
#include "summary.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace korvid::coldplug {
namespace {

// `v` right-aligned in `width` with `precision` decimals, or "-".
std::string figure(const std::optional<double>& v, int width, int precision) {
  // Width and precision are nested replacement fields, so a value is right-aligned at its column's
  // width: figure(12.5, 7, 1) gives "   12.5".
  if (v) return fmt::format("{:{}.{}f}", *v, width, precision);
  // An absent figure keeps the column width, so "-" lines up under the numbers of other rows.
  return fmt::format("{:>{}}", "-", width);
}

// "(b)" of "(b) korvid, C writer".
std::string tag_of(const std::string& phase) { return phase.substr(0, phase.find(')') + 1); }

// Empty with a single round, so single-round notes show only N; with 3 rounds, round 2 gives "
// round 2".
std::string round_text(int round, int rounds) { return rounds > 1 ? " round " + std::to_string(round) : ""; }

// Each "(a)" result stands for one N and round. The note gathers every result of that N and round
// that carries an idle RSS and prints them on one line; a group with none prints no line at all.
void print_idle_notes(const std::vector<Result>& results, int rounds) {
  for (const auto& r : results) {
    if (!r.phase.starts_with("(a)")) continue;
    std::string line;
    for (const auto& s : results) {
      if (s.n != r.n || s.round != r.round || !s.idle_mib) continue;
      line += fmt::format("  {} {:.1f}", tag_of(s.phase), *s.idle_mib);
    }
    if (!line.empty()) fmt::print("note: N={}{}: idle RSS MiB:{}\n", r.n, round_text(r.round, rounds), line);
  }
}

void print_instruction_notes(const std::vector<InstructionCount>& counts, int rounds) {
  // Without valgrind every count says so: once is enough.
  if (!counts.empty() && std::all_of(counts.begin(), counts.end(), [&](const InstructionCount& c) {
        // The single-line form needs every count to lack both figures and to share the first
        // count's remark; one figure or one differing remark prints all counts line by line.
        return !c.with_events && !c.without_events && c.remark == counts.front().remark;
      })) {
    fmt::print("note: instructions per event: {}\n", counts.front().remark);
    return;
  }
  for (const auto& c : counts) {
    fmt::print("note: N={}{}: callgrind, {} events:", c.n, round_text(c.round, rounds), c.events);
    if (c.with_events) fmt::print(" {} Ir;", *c.with_events);
    if (c.without_events) fmt::print(" without events {} Ir;", *c.without_events);
    // Printed only when per_event() yields a value, rounded to whole instructions.
    if (auto per_event = c.per_event()) fmt::print(" {:.0f} instructions per event", *per_event);
    if (c.lost > 0) fmt::print("; {} links missing", c.lost);
    if (!c.remark.empty()) fmt::print("; {}", c.remark);
    fmt::print("\n");
  }
}

// The header announces medians only when there is more than one round; with one round the title is
// plain "summary".
void print_summary(const std::vector<Result>& results, const std::vector<InstructionCount>& counts, int rounds) {
  fmt::print("\nsummary{}: b = (b) korvid with the C writer, c = (c) trigger --settle returned\n",
             rounds > 1 ? fmt::format(" (medians over {} rounds)", rounds) : "");
  fmt::print("{:>6}  {:>7}  {:>7}  {:>7}  {:>7}  {:>9}  {:>9}  {:>8}  {:>6}  {:>6}  {:>7}  {:>11}\n", "N", "b x lim",
             "c x lim", "b CPU s", "c CPU s", "b KiB/dev", "c KiB/dev", "idle MiB", "b lost", "c lost", "b µs/ev",
             "instr/event");
  // The widths passed to figure match the header's field widths, so each value sits under its
  // title and absent ones show as "-".
  for (const auto& row : summarize(results, counts)) {
    fmt::print("{:6}  {}  {}  {}  {}  {}  {}  {}  {}  {}  {}  {}\n", row.n, figure(row.writer_ratio, 7, 1),
               figure(row.trigger_ratio, 7, 1), figure(row.writer_cpu, 7, 2), figure(row.trigger_cpu, 7, 2),
               figure(row.writer_rss_per_device_kib, 9, 2), figure(row.trigger_rss_per_device_kib, 9, 2),
               figure(row.idle_mib, 8, 1), figure(row.writer_lost, 6, 0), figure(row.trigger_lost, 6, 0),
               figure(row.writer_us_per_event, 7, 1), figure(row.instructions_per_event, 11, 0));
  }
}

}  // namespace

// Notes come first, then the explanations, and the summary last, so the summary's rows form one
// block at the end of the output.
void print_figures(const std::vector<Result>& results, const std::vector<InstructionCount>& counts, int rounds) {
  print_idle_notes(results, rounds);
  print_instruction_notes(counts, rounds);
  fmt::print("idle RSS: korvid's VmRSS once it has started and installed its rules, before the phase's first event.\n");
  // An empty `counts` means the instruction phase did not run, so its explanation is left out
  // while the idle RSS text always prints.
  if (!counts.empty()) {
    fmt::print("instructions per event: korvid under valgrind --tool=callgrind in the workload of (b), database on,\n"
               "    with min(N, K) events (K: --instruction-events, 1000 by default), less a run that starts and\n"
               "    stops it the same way without events, divided by the events: korvid's own user-space\n"
               "    instructions (Ir) of all its threads, libraries included; the kernel's work is not counted.\n");
  }
  print_summary(results, counts, rounds);
}

}  // namespace korvid::coldplug
