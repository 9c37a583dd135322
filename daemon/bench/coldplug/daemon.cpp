/*
 * Manages one korvid process at a time and runs korvidctl calls against it. start() stops any
 * earlier daemon, waits for the socket to be free, and spawns korvid (under a wrapper if one is
 * given). It then polls with "korvidctl list" until the daemon answers, and sends "reload" so the
 * rules are installed before it returns. stop() sends SIGINT and escalates to SIGKILL after the
 * launch's stop time-out. ctl() runs korvidctl with a time-out, writing its output to one file in
 * the work directory. It kills and reaps the process on a time-out or an exception, so no
 * korvidctl is left running.
 */
#include "daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "system.hpp"

namespace korvid::coldplug {

Daemon::Daemon(std::string korvid, std::string korvidctl, std::string workdir)
    : korvid_(std::move(korvid)), korvidctl_(std::move(korvidctl)), workdir_(std::move(workdir)) {}

// The destructor stops a running daemon, so destroying the object never leaves korvid behind.
Daemon::~Daemon() { stop(); }

std::vector<std::string> Daemon::environment(const DaemonSetup& setup) {
  // Every daemon uses the real /sys (child_environment drops an inherited
  // KORVID_SYSFS_ROOT): the trigger of phase (c) finds the block devices
  // through /sys/class/block, which a narrower root would not have.
  const std::vector<std::string> settings{"KORVID_DEV_ROOT=" + setup.devroot,
                                          "KORVID_EXTRA_RULE_DIRS=" + setup.rule_dir,
                                          "KORVID_UDEV_ROOT=" + setup.udev_root, "KORVID_LOG=error", "NO_COLOR=1"};
  // These settings go to child_environment, which builds the full environment for both korvid and
  // korvidctl.
  return child_environment(settings);
}

void Daemon::start(const DaemonSetup& setup, const std::string& tag, const Launch& launch) {
  // Stops the earlier daemon first, since pid_ can track only one.
  stop();
  // Only one korvid can bind the socket: a stranger's would answer instead.
  for (int i = 0; socket_name_bound(); ++i) {
    if (i >= 100) fail(std::string("another korvid is running (socket ") + kSocketName + " is bound); stop it first");
    check_interrupt();
    sleep_for(0.05);
  }
  const auto env = environment(setup);
  const std::string log = workdir_ + "/korvid-" + tag + ".log";
  std::vector<std::string> argv = launch.wrapper;
  argv.push_back(korvid_);
  pid_ = spawn(argv, env, log, true);
  // Kept from this launch so that stop() waits as long as a slowed-down wrapper run needs.
  stop_timeout_ = launch.stop_timeout;
  const auto deadline = Clock::now() + std::chrono::duration<double>(launch.start_timeout);
  for (;;) {
    // A time-out of 0 only checks whether korvid already exited; if it did, its log goes into the
    // error.
    if (auto status = wait_child(pid_, 0, true)) {
      pid_ = 0;
      fail("korvid exited at start with status " + std::to_string(*status) + ": " + read_text(log));
    }
    // "list" with a 5 s time-out is the readiness probe, retried every 10 ms until the start
    // deadline.
    if (ctl({"list"}, env, 5) == 0) break;
    if (Clock::now() >= deadline)
      fail(fmt::format("korvid did not answer within {:g} s: {}", launch.start_timeout, read_text(log)));
    sleep_for(0.01);
  }
  // The reply to a reload comes once the rules are installed.
  std::string errors;
  // The reload gets at least 30 s, or the launch's longer start time-out.
  if (ctl({"reload"}, env, std::max(30.0, launch.start_timeout), &errors) != 0)
    fail("korvidctl reload failed: " + errors);
}

void Daemon::stop(bool quiet) {
  // Returns at once when no daemon is running, so stop() can be called any number of times.
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  ::kill(pid, SIGINT);
  auto status = wait_child(pid, stop_timeout_, false);
  if (!status) {
    fmt::print(stderr, "korvid (pid {}) ignored SIGINT for {:g} s; killing it\n", pid, stop_timeout_);
    ::kill(pid, SIGKILL);
    // After SIGKILL the wait is 5 s; if status is still empty, nothing is reported.
    status = wait_child(pid, 5, false);
  }
  pid_ = 0;
  if (!quiet && status && *status != 0) fmt::print(stderr, "korvid exited with status {}\n", *status);
}

int Daemon::ctl(const std::vector<std::string>& args, const std::vector<std::string>& env, double timeout,
                std::string* output, std::size_t limit) {
  const std::string output_file = workdir_ + "/korvidctl.out";
  ::unlink(output_file.c_str());
  const pid_t pid = spawn_ctl(args, env, output_file);
  std::optional<int> status;
  try {
    status = wait_child(pid, timeout, true);
  } catch (...) {
    ::kill(pid, SIGKILL);
    wait_child(pid, 5, false);
    throw;
  }
  if (!status) {
    ::kill(pid, SIGKILL);
    wait_child(pid, 5, false);
    // -1 marks a korvidctl killed at its time-out.
    status = -1;
  }
  if (output != nullptr) *output = read_text(output_file, limit);
  return *status;
}

pid_t Daemon::spawn_ctl(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& output_file) {
  std::vector<std::string> argv{korvidctl_};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, env, output_file, false);
}

}  // namespace korvid::coldplug
