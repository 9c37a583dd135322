#pragma once
// korvid_soak's run: the built daemon under sustained real load, then the
// checks of what it made of it (daemon/soak/soak.cpp tells what the load and
// the checks are). One Soak object holds the run's options, its work
// directory, the daemon, the loop devices and the tallies; its workers are
// threads of its own, which share it through the members' own locks and
// atomics. The run stops early when `signal` (set by the signal handler)
// becomes non-zero.
//
// Soak's members are defined by concern: the run in soak.cpp, the event and
// client load in workloads.cpp, the checks in checks.cpp, the report in
// report.cpp.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cases.hpp"
#include "daemon_process.hpp"
#include "gate.hpp"
#include "loop_device.hpp"
#include "tallies.hpp"
#include "temp_dir.hpp"
#include "test_client.hpp"

namespace korvid::soak {

struct Options {
  int seconds = 600;
  int clients = 24;
  int loops = 12;
  int baseline_seconds = 60;
  int sample_seconds = 5;
  int pause_ms = 10;
  unsigned seed = 0;
  std::filesystem::path shipped_rules = KORVID_SHIPPED_RULES_DIR;
  std::string daemon = KORVID_DAEMON_PATH;   // e.g. a sanitizer build's korvid
  std::optional<std::string> max_in_flight;  // KORVID_MAX_EVENTS_IN_FLIGHT
};

// An idle daemon holds a fixed set of descriptors; a few may differ by
// timing (a connection whose close it has not yet noticed).
constexpr long kFdMargin = 2;
// RSS may settle a little higher (allocator caches, a larger registry).
constexpr double kRssFactor = 1.10;
constexpr long kRssSlackKiB = 2048;

// The largest RSS, in KiB, allowed at the end after `baseline_kib` idle
// after the first minute.
inline long rss_allowed_kib(long baseline_kib) { return static_cast<long>(baseline_kib * kRssFactor) + kRssSlackKiB; }

struct LoopSlot {
  int number;
  std::unique_ptr<korvid::testing::LoopDevice> device;  // set while it exists
  bool foreign = false;                                 // another process holds the number
  bool ever_made = false;
  // Events this run caused for it, for the command check.
  std::uint64_t adds = 0, changes = 0, removes = 0;
  std::filesystem::path sys_dir() const { return fmt::format("/sys/devices/virtual/block/loop{}", number); }
  std::string name() const { return fmt::format("loop{}", number); }
  std::string devpath() const { return fmt::format("/devices/virtual/block/loop{}", number); }
};

// One reading of the daemon's /proc figures, `seconds` into the run.
struct Sample {
  double seconds;
  long fds, rss_kib, threads;
};

class Soak {
 public:
  Soak(Options options, const volatile sig_atomic_t& signal);
  // However the run ended, the machine is left as it was.
  ~Soak();
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  // The exit status: 0 all checks passed, 1 a check failed, 130 interrupted.
  int run();

 private:
  bool stopping() const { return signal_ != 0 || daemon_died_.load() || aborted_.load(); }
  bool load_over() const { return stopping() || !loading_.load(); }
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }
  void fail(std::string what) { tallies_.failures.add(std::move(what)); }
  // A worker whose body throws fails the run and stops it, rather than
  // ending the process with loop devices left behind.
  template <class Body>
  std::thread guarded(std::string name, Body body) {
    return std::thread([this, name = std::move(name), body = std::move(body)]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        fail(fmt::format("{}: {}", name, e.what()));
        aborted_ = true;
      }
    });
  }

  // soak.cpp
  void prepare();
  void prepare_cases();
  void start_daemon();
  void on_line(const std::string& line);
  void announce_mem();
  void cleanup_machine();

  // workloads.cpp
  void mem_worker(unsigned seed);
  void loop_worker(unsigned seed);
  void reload_worker();
  void client_worker(unsigned seed);
  void user_worker(unsigned seed);
  void user_connection_limit();
  void sampler();
  void client_session(std::mt19937& rng);
  void client_cut(std::mt19937& rng);
  void client_monitor(std::mt19937& rng, bool slow);
  void client_stall();
  void send_case(korvid::ipc::testing::Client& client, const Case& c);
  void expect_reply(const Case& c, const std::optional<std::string>& reply, Clock::time_point sent_at);

  // checks.cpp
  std::optional<Sample> measure_idle(const std::string& label);
  std::string call(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(120));
  std::vector<std::string> registered();
  std::optional<nlohmann::json> properties(const std::string& devpath);
  std::vector<std::string> check_devices(bool after_cleanup);
  void check_until_clean(const std::string& what, bool after_cleanup);
  void check_fake_sysfs();
  void check_commands();
  void check_figures(const std::optional<Sample>& baseline, const std::optional<Sample>& last);
  // Stops the daemon; returns what it wrote on stderr.
  std::string check_exit();

  // report.cpp
  void print_progress();
  void report(const std::optional<Sample>& baseline, const std::optional<Sample>& last);

  Options options_;
  const volatile sig_atomic_t& signal_;
  unsigned rng_seed_;
  Tallies tallies_;
  std::unique_ptr<korvid::testing::TempDir> work_;
  std::filesystem::path dev_root_, rule_dir_, marks_, fake_sys_, outside_;
  std::unique_ptr<korvid::testing::DaemonProcess> daemon_;
  std::vector<Case> cases_, user_cases_;
  std::discrete_distribution<std::size_t> pick_case_, pick_user_case_;
  std::vector<std::string> mem_names_;
  std::mutex loops_mutex_;
  std::vector<LoopSlot> loops_;
  Gate gate_;
  std::atomic<bool> loading_{true}, daemon_died_{false}, aborted_{false};
  bool cleaned_ = false;
  std::atomic<std::uint64_t> reload_generation_{0};
  Clock::time_point started_;
  std::mutex samples_mutex_;
  std::vector<Sample> samples_;
  std::optional<std::uint64_t> seqnum_start_, seqnum_end_;
  int loop_base_ = 0;
};

// A sanitizer report, say: shown whole (up to 64 KiB), it is the finding.
void print_stderr(const std::string& text);

}  // namespace korvid::soak
