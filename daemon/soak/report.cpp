// The soak's report: the progress line every minute, and at the end the
// events caused, the requests by kind, the connections, the daemon's log,
// the curve of its descriptors and RSS, and the result.

#include <algorithm>
#include <cstdio>

#include "soak.hpp"

namespace korvid::soak {
namespace {

// Prints the seconds with no decimals and an "s", nine columns in all, so they sit under the
// "time" header, which is right-aligned in nine.
void print_sample(const Sample& s) {
  fmt::print("  {:8.0f}s {:6} {:10} {:8}\n", s.seconds, s.fds, s.rss_kib, s.threads);
}

void print_curve(const std::vector<Sample>& samples) {
  fmt::print("\nDescriptors and RSS under load (every sample = one reading of /proc):\n");
  fmt::print("  {:>9} {:>6} {:>10} {:>8}\n", "time", "fds", "RSS KiB", "threads");
  // Shows at most about 16 rows. For example, 50 samples give a step of 3, so indices 0, 3, …, 48
  // are printed; since 49 % 3 is 1, the last sample is printed as well.
  const std::size_t shown = 16;
  const std::size_t step = std::max<std::size_t>(1, samples.size() / shown);
  for (std::size_t i = 0; i < samples.size(); i += step) print_sample(samples[i]);
  // This avoids printing the last sample twice when the step already landed on it. With 10 samples
  // the step is 1, and 9 % 1 is 0, so nothing extra is printed.
  if (!samples.empty() && (samples.size() - 1) % step != 0) print_sample(samples.back());
  if (!samples.empty()) {
    // The ranges cover every sample, including those the thinning skipped. RSS and fds are
    // searched separately, so their extremes may come from different readings.
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end(),
                                              [](const Sample& a, const Sample& b) { return a.rss_kib < b.rss_kib; });
    const auto [flo, fhi] = std::minmax_element(samples.begin(), samples.end(),
                                                [](const Sample& a, const Sample& b) { return a.fds < b.fds; });
    fmt::print("  range: fds {}..{}, RSS {}..{} KiB over {} samples\n", flo->fds, fhi->fds, lo->rss_kib, hi->rss_kib,
               samples.size());
  }
}

void print_events(const EventCounts& events, int first_loop, int last_loop) {
  fmt::print("\nEvents caused:\n");
  fmt::print("  mem uevent writes: add {}, change {}, remove {}\n", events.mem_add.load(), events.mem_change.load(),
             events.mem_remove.load());
  // Both loop numbers are inclusive: the caller passes the base and base + loops - 1.
  fmt::print("  loop devices (loop{}..loop{}): made {}, removed {} ({} of them at once), numbers held by others {}\n",
             first_loop, last_loop, events.loop_made.load(), events.loop_removed.load(), events.loop_flashes.load(),
             events.loop_taken.load());
  fmt::print("  loop uevent writes: add {}, change {}, remove {}; failed writes {}\n", events.loop_add.load(),
             events.loop_change.load(), events.loop_remove.load(), events.write_failures.load());
}

void print_requests(const Tallies& tallies) {
  fmt::print("\nRequests (answered = the reply the method promises):\n");
  fmt::print("  {:<30} {:>9} {:>9} {:>6} {:>11} {:>11}\n", "kind", "sent", "answered", "wrong", "unanswered",
             "slowest ms");
  for (const auto& [kind, t] : tallies.requests) {
    // Every kind is entered in the map before the workers start, so kinds never sent would
    // otherwise show as rows of zeros.
    if (t.sent == 0) continue;
    fmt::print("  {:<30} {:9} {:9} {:6} {:11} {:11.1f}\n", kind, t.sent.load(), t.answered.load(), t.wrong.load(),
               t.unanswered.load(), t.slowest_us.load() / 1000.0);
  }
  const auto& c = tallies.clients;
  fmt::print("  connections: sessions {} (pipelined {}), cut in length {}, cut in body {}, left before reply {}, "
             "connect only {},\n    stalled frames {} (closed by the daemon {}), monitors {} (slow readers {}, "
             "frames {}, lost {}), connect failures {}\n",
             c.sessions.load(), c.pipelined.load(), c.cut_in_length.load(), c.cut_in_body.load(),
             c.left_before_reply.load(), c.connect_only.load(), c.stalled.load(), c.stalled_closed.load(),
             c.monitors.load(), c.slow_monitors.load(), c.monitor_frames.load(), c.monitor_lost.load(),
             c.connect_failures.load());
  fmt::print("  as uid 65534: sessions {}; 70 connections at once {} times: served {}, closed at accept {}\n",
             c.user_sessions.load(), c.limit_rounds.load(), c.limit_served.load(), c.limit_refused.load());
  // Only the few examples each list keeps are printed; the counts in the table above include every
  // case.
  for (const auto& e : tallies.wrong_replies.kept()) fmt::print("    wrong: {}\n", e);
  for (const auto& e : tallies.unanswered.kept()) fmt::print("    unanswered: {}\n", e);
}

void print_log(const LogCounts& log) {
  fmt::print("\nDaemon log: {} lines, ERROR {}, WARN {} (expected {})\n", log.lines.load(), log.errors.load(),
             log.warns.load(), log.expected_warns.load());
  for (const auto& l : log.error_lines.kept()) fmt::print("    {}\n", l);
  for (const auto& l : log.unexpected_warns.kept()) fmt::print("    unexpected: {}\n", l);
}

// The failures are printed in the order they were added, and an empty list is the only way to get
// "all checks passed".
void print_result(const Failures& failures) {
  fmt::print("\n");
  const auto list = failures.list();
  if (list.empty()) {
    fmt::print("RESULT: all checks passed\n");
  } else {
    fmt::print("RESULT: {} checks FAILED\n", list.size());
    for (const auto& f : list) fmt::print("  - {}\n", f);
  }
}

}  // namespace

void print_stderr(const std::string& text) {
  if (text.empty()) return;
  // Only the first 64 KiB of the text is printed.
  fmt::print("\nThe daemon's stderr:\n{}\n", text.substr(0, 65536));
  std::fflush(stdout);
}

// Runs while the workers are still going. The counters are atomics, read without a lock, while
// samples_ is read under the lock the sampler appends under.
void Soak::print_progress() {
  std::uint64_t sent = 0;
  for (const auto& [kind, t] : tallies_.requests) sent += t.sent;
  const auto& events = tallies_.events;
  std::lock_guard lock(samples_mutex_);
  // -1 stands for fds and RSS while the sampler has not yet stored a reading.
  fmt::print("[{:7.1f}s] requests {}, mem writes {}, loops made {}, fds {}, RSS {} KiB\n", elapsed(), sent,
             events.mem_add + events.mem_change + events.mem_remove, events.loop_made.load(),
             samples_.empty() ? -1 : samples_.back().fds, samples_.empty() ? -1 : samples_.back().rss_kib);
  std::fflush(stdout);
}

void Soak::report(const std::optional<Sample>& baseline, const std::optional<Sample>& last) {
  const double seconds = elapsed();
  fmt::print("\n==== korvid soak: {:.0f} s (load {} s), {} clients, seed {} ====\n", seconds, options_.seconds,
             options_.clients, rng_seed_);
  print_events(tallies_.events, loop_base_, loop_base_ + options_.loops - 1);
  // Printed only when both kernel sequence numbers were read. Their difference counts every
  // process's uevents, not just this run's.
  if (seqnum_start_ && seqnum_end_)
    fmt::print("  kernel uevents meanwhile (all processes): {}\n", *seqnum_end_ - *seqnum_start_);
  fmt::print("  rule reloads by the reloader: {}\n", reload_generation_.load());

  print_requests(tallies_);
  print_log(tallies_.log);
  {
    std::lock_guard lock(samples_mutex_);
    print_curve(samples_);
  }
  // The idle comparison needs both readings. The allowed RSS follows rss_allowed_kib: a baseline
  // of 40000 KiB allows 40000 × 1.10 + 2048 = 46048 KiB.
  if (baseline && last)
    fmt::print("  idle after the first minute: fds {}, RSS {} KiB; idle at the end: fds {}, RSS {} KiB "
               "(allowed: fds +-{}, RSS <= {} KiB)\n",
               baseline->fds, baseline->rss_kib, last->fds, last->rss_kib, kFdMargin,
               rss_allowed_kib(baseline->rss_kib));
  print_result(tallies_.failures);
  std::fflush(stdout);
}

}  // namespace korvid::soak
