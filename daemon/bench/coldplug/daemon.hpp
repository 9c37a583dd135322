#pragma once
// The korvid under test, one daemon at a time, and korvidctl calls to it.
// Logs and korvidctl's output go to files in the work directory. Used from
// the benchmark's main thread only.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace korvid::coldplug {

// What one daemon of a phase runs with.
struct DaemonSetup {
  std::string devroot;
  std::string rule_dir;
  // KORVID_UDEV_ROOT: the libudev database; empty turns the export off.
  std::string udev_root;
};

// How a daemon is started: by default korvid itself; under a wrapper program
// (a profiler) that slows it down many times, with time-outs to match.
struct Launch {
  std::vector<std::string> wrapper;  // the wrapper's argv; korvid's path follows
  double start_timeout = 20;         // until it answers and has installed its rules
  double stop_timeout = 15;          // from SIGINT to SIGKILL
};

class Daemon {
 public:
  Daemon(std::string korvid, std::string korvidctl, std::string workdir);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon's environment, and korvidctl's to reach it.
  static std::vector<std::string> environment(const DaemonSetup& setup);

  // Starts a daemon (stopping the one before) and returns once it has
  // answered and installed its rules; its log goes to korvid-<tag>.log.
  void start(const DaemonSetup& setup, const std::string& tag, const Launch& launch = {});
  // SIGINT, SIGKILL after the launch's stop time-out; reports a non-zero
  // exit unless `quiet`.
  void stop(bool quiet = false);
  pid_t pid() const { return pid_; }

  // korvidctl with `args`; its exit status, -1 when killed at the
  // time-out. Its output (up to `limit` bytes) goes to `output`.
  int ctl(const std::vector<std::string>& args, const std::vector<std::string>& env, double timeout,
          std::string* output = nullptr, std::size_t limit = 2000);
  // korvidctl with `args`, not waited for; its output goes to `output_file`.
  pid_t spawn_ctl(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& output_file);

 private:
  std::string korvid_, korvidctl_, workdir_;
  pid_t pid_ = 0;
  double stop_timeout_ = Launch{}.stop_timeout;
};

}  // namespace korvid::coldplug
