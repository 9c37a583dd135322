#pragma once
// What a soak run counts while it runs: requests by kind, the events it
// caused, the kinds of connections its clients made, the daemon's log lines,
// examples of each kind of fault and the failed checks. Every counter may be
// bumped from any worker thread. The request kinds are entered into
// `requests` before the workers start; afterwards the map is only read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace korvid::soak {

using Clock = std::chrono::steady_clock;

// Examples of a kind of fault, a few each, so a failing run shows them.
class Examples {
 public:
  void add(const std::string& text);
  std::uint64_t count() const;
  std::vector<std::string> kept() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::vector<std::string> kept_;
};

// Requests of one kind: sent, answered as expected, answered otherwise,
// never answered; the slowest reply.
struct Tally {
  std::atomic<std::uint64_t> sent{0}, answered{0}, wrong{0}, unanswered{0};
  std::atomic<std::int64_t> slowest_us{0};
  void took(Clock::duration d);
};

struct EventCounts {
  std::atomic<std::uint64_t> mem_add{0}, mem_change{0}, mem_remove{0};
  std::atomic<std::uint64_t> loop_made{0}, loop_removed{0}, loop_taken{0}, loop_flashes{0};
  std::atomic<std::uint64_t> loop_add{0}, loop_change{0}, loop_remove{0};
  std::atomic<std::uint64_t> write_failures{0};
};

struct ClientCounts {
  std::atomic<std::uint64_t> sessions{0}, pipelined{0}, cut_in_length{0}, cut_in_body{0}, left_before_reply{0},
      connect_only{0}, stalled{0}, stalled_closed{0}, monitors{0}, monitor_frames{0}, monitor_lost{0},
      slow_monitors{0}, connect_failures{0}, user_sessions{0}, limit_rounds{0}, limit_served{0}, limit_refused{0};
};

struct LogCounts {
  std::atomic<std::uint64_t> lines{0}, errors{0}, warns{0}, expected_warns{0}, others{0};
  Examples error_lines, unexpected_warns;
};

// The checks that failed, in the order they failed.
class Failures {
 public:
  void add(std::string what);
  bool empty() const;
  std::vector<std::string> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
};

struct Tallies {
  std::map<std::string, Tally> requests;
  Examples wrong_replies, unanswered;
  EventCounts events;
  ClientCounts clients;
  LogCounts log;
  Failures failures;
};

}  // namespace korvid::soak
