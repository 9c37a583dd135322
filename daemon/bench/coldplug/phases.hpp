#pragma once
// The coldplug benchmark's phases for N devices, each a row of the table:
// (a) the kernel's own delivery of N "add" events to a netlink listener;
// (b) korvid registering them from the same writer, until all links exist,
// with its libudev database on (the default) and, as (b0), off;
// (c) korvidctl trigger --settle over the block directory, timed to its
// return and to the last link; (d) and (e) the writer of (b) over other rules
// (the storage rules). Every daemon phase starts a daemon on a fresh device
// root and stops it at the end. Used from the benchmark's main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "options.hpp"
#include "system.hpp"

namespace korvid::coldplug {

struct InstructionCount;  // figures.hpp

struct Result {
  int n = 0;
  int round = 0;
  std::string phase;
  double wall = 0;
  double limit = 0;  // wall of phase (a) for the same N and round
  std::optional<double> cpu;
  std::optional<double> peak_mib;
  std::optional<double> rss_per_device_kib;
  std::optional<double> idle_mib;  // VmRSS once the rules are loaded, before the first event
  int lost = 0;
  std::string remark;
};

class Phases {
 public:
  // Device roots are made below `devroot_mount`; `rule_dir` holds the
  // benchmark's link rule; korvidctl's output goes to `workdir`. Serves up to
  // `largest` devices.
  Phases(const Options& options, Daemon& daemon, std::string workdir, std::string devroot_mount,
         std::string rule_dir, int largest);

  // korvid's instructions per event under callgrind (callgrind.cpp).
  InstructionCount instructions(int n, int round);

  Result limit(int n);
  Result writer(int n, int round);
  Result writer_without_database(int n, int round);
  // The writer phase over the rules of `rule_dir`, under another name; it
  // also checks that every device got a file system UUID.
  Result writer_with(int n, int round, const std::string& rule_dir, const char* tag, const std::string& phase);
  // Two rows: korvidctl returned, all links exist.
  std::vector<Result> trigger(int n, int round);

 private:
  class LinkWatch;

  std::optional<std::uint64_t> callgrind_run(const std::string& valgrind, int n, int round, int events,
                                             const char* tag, InstructionCount& count);

  void write_uevents(int count);
  std::string fresh_root(int round, int n, const char* phase);
  void wait_links(LinkWatch& watch, Clock::time_point start, int ctl_pidfd, std::optional<Clock::time_point>* ctl_end);
  ProcSample settle_daemon();
  // The database root that goes with a device root.
  static std::string udev_root_of(const std::string& devroot) { return devroot + "-udev"; }
  Result run_writer(int n, int round, const char* tag, const std::string& phase, const std::string& rule_dir,
                    bool database,
                    const std::function<void(Result&, const DaemonSetup& setup)>& before_stop = {});

  const Options& options_;
  Daemon& daemon_;
  std::string workdir_, devroot_mount_, rule_dir_;
  std::vector<std::string> uevent_paths_;  // per device
};

}  // namespace korvid::coldplug
