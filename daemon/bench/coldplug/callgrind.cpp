// The instruction phase: korvid under valgrind --tool=callgrind in the
// writer workload of (b), once with events and once without, so that the
// difference is the cost of the events alone. Under callgrind korvid runs
// some fifty times slower, hence its own time-outs.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>

#include "figures.hpp"
#include "phases.hpp"

namespace korvid::coldplug {
namespace {

constexpr const char* kNoValgrind = "skipped: valgrind not installed";
// Start-up under callgrind reads korvid's and its libraries' debug
// information; stopping writes the profile.
constexpr double kStartTimeout = 300;
constexpr double kStopTimeout = 300;

// `name` in one of the directories of PATH, or empty.
std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The benchmark's links in `dir` among the first `events` devices.
int count_links(const std::string& dir, int events) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (loop_index(entry.path().filename().native(), events) >= 0) ++count;
  }
  return count;
}

}  // namespace

InstructionCount Phases::instructions(int n, int round) {
  InstructionCount count;
  count.n = n;
  count.round = round;
  count.events = std::min(n, options_.instruction_events);
  const std::string valgrind = find_in_path("valgrind");
  if (valgrind.empty()) {
    count.remark = kNoValgrind;
    return count;
  }
  try {
    count.without_events = callgrind_run(valgrind, n, round, 0, "i0", count);
    count.with_events = callgrind_run(valgrind, n, round, count.events, "i", count);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::runtime_error& e) {
    // A profiler that cannot run korvid costs this figure, not the table.
    daemon_.stop(true);
    count.remark = e.what();
  }
  return count;
}

// One daemon under callgrind on a fresh device root: `events` "add" events
// from the writer of (b), until all links exist; its total Ir.
std::optional<std::uint64_t> Phases::callgrind_run(const std::string& valgrind, int n, int round, int events,
                                                   const char* tag, InstructionCount& count) {
  const std::string devroot = fresh_root(round, n, tag);
  const std::string links = devroot + "/korvidbench";
  if (::mkdir(links.c_str(), 0755) != 0) fail("mkdir " + links + ": " + errno_text(errno));
  const std::string profile = workdir_ + "/callgrind-" + tag + "-n" + std::to_string(n) + "-r" +
                              std::to_string(round) + ".out";
  const Launch launch{{valgrind, "-q", "--tool=callgrind", "--callgrind-out-file=" + profile}, kStartTimeout,
                      kStopTimeout};
  const DaemonSetup setup{devroot, rule_dir_, udev_root_of(devroot)};
  daemon_.start(setup, tag, launch);

  write_uevents(events);
  const double timeout = std::max(options_.timeout, 60.0) * 10;
  const double stall = std::max(options_.stall * 6, 60.0);
  const auto start = Clock::now();
  auto progress_at = start;
  int seen = count_links(links, events);
  double progress_cpu = must_sample(daemon_.pid()).cpu_seconds;
  while (seen < events) {
    check_interrupt();
    sleep_for(0.2);
    const auto now = Clock::now();
    if (seconds_between(start, now) >= timeout) break;
    const int links_now = count_links(links, events);
    if (links_now != seen) {
      seen = links_now;
      progress_at = now;
    } else if (seconds_between(progress_at, now) >= stall) {
      const double cpu = must_sample(daemon_.pid()).cpu_seconds;
      if (cpu == progress_cpu) break;
      progress_cpu = cpu;
      progress_at = now;
    }
  }
  if (events > 0) count.lost = events - seen;
  // Work that follows the link (the database) belongs to the event too.
  settle_daemon();
  daemon_.stop();

  const auto total = callgrind_total(read_text(profile, std::numeric_limits<std::size_t>::max()));
  if (!total) fail("no instruction total in callgrind's output " + profile);
  return total;
}

}  // namespace korvid::coldplug
