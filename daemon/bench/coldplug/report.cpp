/*
 * Formats the results as a table, then adds per-event notes and a legend. print_table() prints one
 * row per result, with "-" for figures a phase does not have. Then, for each phase (a) row, it
 * prints the microseconds per event of every phase with the same N and round.
 * foreign_block_devices() counts the block-class entries that are not among the benchmark's own
 * first `ours` devices, for the legend of phase (c).
 */
#include "report.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "system.hpp"

namespace korvid::coldplug {
namespace {

// `v` right-aligned in `width` with `precision` decimals, or "-".
std::string optional_figure(const std::optional<double>& v, int width, int precision) {
  // For example, 3.14159 with width 7 and precision 2 gives "   3.14".
  if (v) return fmt::format("{:{}.{}f}", *v, width, precision);
  return fmt::format("{:>{}}", "-", width);
}

}  // namespace

// The block devices the trigger of phase (c) announces: every one in the
// block class, disks and partitions alike, the benchmark's and the machine's.
constexpr const char* kBlockClassDir = "/sys/class/block";

int foreign_block_devices(int ours) {
  int count = 0;
  // Because the error_code overload is used, an unreadable directory yields no entries and a count
  // of 0 instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kBlockClassDir, ec)) {
    if (loop_index(entry.path().filename().native(), ours) < 0) ++count;
  }
  return count;
}

void print_table(const std::vector<Result>& results, int rounds, int foreign) {
  fmt::print("\n{}{:>6}  {:<30} {:>8} {:>8} {:>7} {:>13} {:>12} {:>6}\n", rounds > 1 ? "round " : "", "N", "phase",
             "wall s", "x limit", "CPU s", "peak RSS MiB", "RSS/dev KiB", "lost");
  for (const auto& r : results) {
    if (rounds > 1) fmt::print("{:5} ", r.round);
    // The "x limit" column is wall / limit, so 0.5 s against a limit of 0.25 s gives 2.0. Rows
    // without a limit show 0.
    fmt::print("{:6}  {:<30} {:8.3f} {:8.1f} {} {} {} {:6}{}{}\n", r.n, r.phase, r.wall,
               r.limit > 0 ? r.wall / r.limit : 0.0, optional_figure(r.cpu, 7, 2), optional_figure(r.peak_mib, 13, 1),
               optional_figure(r.rss_per_device_kib, 12, 2), r.lost, r.remark.empty() ? "" : "  ", r.remark);
  }
  fmt::print("\n");
  for (const auto& r : results) {
    if (!r.phase.starts_with("(a)")) continue;
    fmt::print("note: N={}{}: µs per event:", r.n, rounds > 1 ? " round " + std::to_string(r.round) : "");
    for (const auto& s : results) {
      if (s.n != r.n || s.round != r.round) continue;
      // The label is cut after the first ')', so "(b0) the same, database off" becomes "(b0)".
      // Then 0.5 s over 1000 events gives 500.0 µs.
      fmt::print("  {} {:.1f}", s.phase.substr(0, s.phase.find(')') + 1), s.wall / s.n * 1e6);
      // Both phase (c) rows are labelled "(c)", so these suffixes tell them apart.
      if (s.phase.find("returned") != std::string::npos) fmt::print(" (returned)");
      if (s.phase.find("links") != std::string::npos) fmt::print(" (links)");
    }
    fmt::print("\n");
  }
  fmt::print("(a) C writer -> kernel -> in-process netlink listener; (b) korvid, same writer, until all links exist,\n"
             "    with its libudev database (KORVID_UDEV_ROOT on the same tmpfs); (b0) the same with KORVID_UDEV_ROOT=\"\";\n"
             "(c) korvidctl trigger --subsystem block --settle against the real /sys, which also announces the {}\n"
             "    other block devices in {}. CPU s: korvid's utime+stime over the phase; peak RSS: VmHWM reset at\n"
             "    phase start; RSS/dev: (VmRSS after - VmRSS idle before) / N; lost: links missing at the end.\n"
             "(d), (e) with --storage-rules: every device carries an ext4 image; the writer of (b) and the shipped\n"
             "    persistent-storage rules plus the link rule of (b) in the same file, with UseBuiltin(\"blkid\") (d),\n"
             "    or with two UseProvider actions running blkid -p in a shell (e).\n",
             foreign, kBlockClassDir);
}

}  // namespace korvid::coldplug
