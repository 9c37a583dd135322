#pragma once
// The coldplug benchmark's plain POSIX/Linux tools: its names and limits,
// the signals that stop a run, errors as exceptions, time, the korvid and
// korvidctl children it starts, and the /proc figures it reads of them.
// Everything here may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::coldplug {

using Clock = std::chrono::steady_clock;

constexpr int kFirstLoop = 10000;
// Names must stay loop1NNNN so that the rule's pattern covers them.
constexpr int kMaxDevices = 10000;
constexpr const char* kSocketName = "@verified:quennetos/korvid";
constexpr const char* kBlockDir = "/sys/devices/virtual/block";

// ---------------------------------------------------------------- signals

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted by a signal") {}
};

// SIGINT, SIGTERM and SIGHUP stop the run (blocking calls return early);
// SIGPIPE is ignored.
void catch_signals();
bool interrupted();
// Throws Interrupted once a signal has come.
void check_interrupt();

// ---------------------------------------------------------------- basics

std::string errno_text(int error);
[[noreturn]] void fail(const std::string& what);
double seconds_between(Clock::time_point a, Clock::time_point b);
// Returns early on a signal, so an interrupt is seen promptly.
void sleep_for(double seconds);

std::string loop_name(int index);
// Index of a name "loopNNNNN" within the first `count` devices, or -1.
int loop_index(std::string_view name, int count);

// Runs body(0) .. body(count - 1) on up to `threads` threads.
void parallel_for(int count, int threads, const std::function<void(int)>& body);

// ---------------------------------------------------------------- /proc

struct ProcSample {
  double cpu_seconds = 0;
  long rss_kib = 0;
  long hwm_kib = 0;
};

std::optional<ProcSample> sample_process(pid_t pid);
// Fails when the process has gone away.
ProcSample must_sample(pid_t pid);
// Makes VmHWM the peak of the phase rather than of the start-up.
void reset_peak_rss(pid_t pid);
bool socket_name_bound();

// ---------------------------------------------------------------- children

// This process's environment without korvid's settings, plus `settings`.
std::vector<std::string> child_environment(const std::vector<std::string>& settings);
// Starts argv[0] with stdout and stderr appended to `output` (/dev/null when
// empty). A child that dies with its parent gets SIGINT when this process
// ends, however it ends.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output,
            bool die_with_parent);
int pidfd_open(pid_t pid);
// Exit status (or 128+signal), or nullopt when still running after `timeout`.
std::optional<int> wait_child(pid_t pid, double timeout, bool interruptible);
std::string read_text(const std::string& path, std::size_t limit = 2000);

}  // namespace korvid::coldplug
