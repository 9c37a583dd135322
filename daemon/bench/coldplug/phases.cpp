/*
 * Runs the timed phases: it writes "add" into each device's sysfs uevent file and measures how
 * long it takes until a netlink listener (phase a) or the daemon's links (b, c, d, e) account for
 * all N devices. LinkWatch watches <devroot>/korvidbench with inotify and falls back to lstat
 * scans after a queue overflow. wait_links() polls it, detects stalls from link progress and the
 * daemon's CPU time, and can also watch a korvidctl pidfd. Each daemon phase follows the same
 * order: fresh root, daemon start, /proc sample, peak reset, writes, wait, settle_daemon(), stop.
 * fresh_root() fails on an existing directory, so each round, N and tag combination can run once
 * per mount.
 */
#include "phases.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "loops.hpp"

namespace korvid::coldplug {

// The links korvid makes in <devroot>/korvidbench, one per device, as
// inotify reports them; scan() finds those it did not report (after a
// queue overflow).
class Phases::LinkWatch {
 public:
  LinkWatch(const std::string& devroot, int n) : dir_(devroot + "/korvidbench"), devices_(n), seen_(std::size_t(n), 0) {
    // mkdir fails if the directory exists, so the watch needs a fresh device root.
    if (::mkdir(dir_.c_str(), 0755) != 0) fail("mkdir " + dir_ + ": " + errno_text(errno));
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) fail("inotify: " + errno_text(errno));
    // Links created in place (IN_CREATE) and links renamed into the directory (IN_MOVED_TO) both
    // count.
    if (::inotify_add_watch(fd_, dir_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) fail("inotify watch: " + errno_text(errno));
  }
  ~LinkWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  int fd() const { return fd_; }
  int devices() const { return devices_; }
  int count() const { return count_; }
  bool overflow() const { return overflow_; }
  // When the last new link was seen.
  Clock::time_point last() const { return last_; }

  void drain() {
    // The alignment lets the records be read through inotify_event pointers.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      // The descriptor is non-blocking, so an empty queue ends the loop instead of waiting.
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        if (ev->mask & IN_Q_OVERFLOW) overflow_ = true;
        // The overflow record carries no name (len 0), so it is not passed to note().
        if (ev->len > 0) note(loop_index(ev->name, devices_));
        // Each record is the fixed header plus `len` name bytes, so `off` lands on the next
        // record.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  void scan() {
    for (int i = 0; i < devices_; ++i) {
      if (seen_[std::size_t(i)]) continue;
      struct stat st{};
      // lstat examines the link itself, so a link whose target is missing still counts. Devices
      // found here get the scan time as their `last_`.
      if (::lstat((dir_ + "/" + loop_name(i)).c_str(), &st) == 0) note(i);
    }
  }

 private:
  void note(int index) {
    if (index < 0 || seen_[std::size_t(index)]) return;
    seen_[std::size_t(index)] = 1;
    ++count_;
    last_ = Clock::now();
  }

  int fd_ = -1;
  std::string dir_;
  int devices_ = 0;
  std::vector<char> seen_;
  int count_ = 0;
  bool overflow_ = false;
  Clock::time_point last_{};
};

namespace {

void fill_daemon_figures(Result& r, const ProcSample& before, const ProcSample& after, int n) {
  r.cpu = after.cpu_seconds - before.cpu_seconds;
  r.peak_mib = static_cast<double>(after.hwm_kib) / 1024.0;
  // For example, 20480 KiB before and 30720 KiB after with n = 1000 give 10.24 KiB per device.
  r.rss_per_device_kib = static_cast<double>(after.rss_kib - before.rss_kib) / n;
  r.idle_mib = static_cast<double>(before.rss_kib) / 1024.0;
}

}  // namespace

Phases::Phases(const Options& options, Daemon& daemon, std::string workdir, std::string devroot_mount,
               std::string rule_dir, int largest)
    : options_(options),
      daemon_(daemon),
      workdir_(std::move(workdir)),
      devroot_mount_(std::move(devroot_mount)),
      rule_dir_(std::move(rule_dir)) {
  // The paths are built once here, keeping string building out of the timed write loop.
  // write_uevents() therefore needs count <= `largest`.
  for (int i = 0; i < largest; ++i) uevent_paths_.push_back(std::string(kBlockDir) + "/" + loop_name(i) + "/uevent");
}

void Phases::write_uevents(int count) {
  for (int i = 0; i < count; ++i) {
    const std::string& path = uevent_paths_[static_cast<std::size_t>(i)];
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path + ": " + errno_text(errno));
    // A short write is treated like a failed one.
    if (::write(fd, "add", 3) != 3) {
      const int error = errno;
      ::close(fd);
      fail("write " + path + ": " + errno_text(error));
    }
    ::close(fd);
  }
}

std::string Phases::fresh_root(int round, int n, const char* phase) {
  // For example, round 1, n = 1000 and tag "b" give "<mount>/r1-n1000-b".
  const std::string dir = devroot_mount_ + "/r" + std::to_string(round) + "-n" + std::to_string(n) + "-" + phase;
  if (::mkdir(dir.c_str(), 0755) != 0) fail("mkdir " + dir + ": " + errno_text(errno));
  return dir;
}

Result Phases::limit(int n) {
  UeventListener events(n, "add");
  std::atomic<bool> done{false};
  // The receiver drains the socket while the writes run, so its buffer does not have to hold the
  // whole burst.
  std::thread receiver([&] {
    const auto deadline = Clock::now() + std::chrono::duration<double>(options_.timeout);
    while (events.count() < n && !done && Clock::now() < deadline && !interrupted()) events.receive(50);
  });
  const auto start = Clock::now();
  try {
    write_uevents(n);
  } catch (...) {
    // `done` stops the receiver, so join() does not wait out the full time-out before rethrowing.
    done = true;
    receiver.join();
    throw;
  }
  receiver.join();
  check_interrupt();
  Result r;
  r.n = n;
  r.phase = "(a) limit: netlink listener";
  // The wall time ends at the last new device seen, not when the receiver stopped. It uses now
  // only if none were seen.
  r.wall = seconds_between(start, events.count() > 0 ? events.last() : Clock::now());
  r.lost = n - events.count();
  if (events.overflow()) r.remark = "listener buffer overflowed";
  return r;
}

// Waits for all links, or until the time-out, or until neither a link
// appears nor the daemon uses CPU for `stall` seconds. With `ctl` (a pidfd)
// it also records when that child ends.
void Phases::wait_links(LinkWatch& watch, Clock::time_point start, int ctl_pidfd,
                        std::optional<Clock::time_point>* ctl_end) {
  const auto deadline = start + std::chrono::duration<double>(options_.timeout);
  auto progress_at = Clock::now();
  int progress_count = watch.count();
  // This CPU baseline lets a stall be told apart from a daemon that is busy but has not yet made
  // links.
  double progress_cpu = must_sample(daemon_.pid()).cpu_seconds;
  for (;;) {
    check_interrupt();
    watch.drain();
    // After an overflow, inotify may have lost creations, so every pass rescans the directory.
    if (watch.overflow()) watch.scan();
    const bool ctl_running = ctl_pidfd >= 0 && !ctl_end->has_value();
    // With a korvidctl child, the wait continues until it exits, even once every link exists.
    if (watch.count() == watch.devices() && !ctl_running) return;
    const auto now = Clock::now();
    if (now >= deadline) return;
    if (watch.count() != progress_count) {
      progress_count = watch.count();
      progress_at = now;
    } else if (seconds_between(progress_at, now) >= options_.stall && !ctl_running) {
      const double cpu = must_sample(daemon_.pid()).cpu_seconds;
      if (cpu == progress_cpu) return;
      progress_cpu = cpu;
      progress_at = now;
    }
    pollfd p[2] = {{watch.fd(), POLLIN, 0}, {ctl_pidfd, POLLIN, 0}};
    // After an overflow, progress comes from rescans, so the poll wakes more often.
    const int r = ::poll(p, ctl_running ? 2 : 1, watch.overflow() ? 20 : 100);
    // A pidfd becomes readable when its process exits. After that, ctl_running is false, so the
    // end time is set only once.
    if (r > 0 && ctl_running && (p[1].revents & POLLIN)) *ctl_end = Clock::now();
  }
}

// CPU and RSS once the daemon has finished the trailing work of the phase.
ProcSample Phases::settle_daemon() {
  // Waits at most 30 × 0.1 s = 3 s and stops at the first 100 ms in which the daemon's CPU time
  // did not change.
  ProcSample sample = must_sample(daemon_.pid());
  for (int i = 0; i < 30; ++i) {
    check_interrupt();
    sleep_for(0.1);
    const ProcSample next = must_sample(daemon_.pid());
    const bool idle = next.cpu_seconds == sample.cpu_seconds;
    sample = next;
    if (idle) break;
  }
  return sample;
}

// One writer run on a fresh device root: the daemon, the "add" burst and its
// figures. `before_stop` looks at the result while the daemon still runs.
Result Phases::run_writer(int n, int round, const char* tag, const std::string& phase, const std::string& rule_dir,
                          bool database, const std::function<void(Result&, const DaemonSetup& setup)>& before_stop) {
  const std::string devroot = fresh_root(round, n, tag);
  LinkWatch watch(devroot, n);
  // An empty database root runs the daemon with its database off.
  const DaemonSetup setup{devroot, rule_dir, database ? udev_root_of(devroot) : ""};
  daemon_.start(setup, tag);
  const ProcSample before = must_sample(daemon_.pid());
  // The reset comes after the idle sample, so the peak covers only this phase.
  reset_peak_rss(daemon_.pid());
  const auto start = Clock::now();
  write_uevents(n);
  wait_links(watch, start, -1, nullptr);
  // A last scan catches links that exist but were never reported by inotify.
  watch.scan();
  Result r;
  r.n = n;
  r.phase = phase;
  r.wall = seconds_between(start, watch.count() > 0 ? watch.last() : Clock::now());
  r.lost = n - watch.count();
  fill_daemon_figures(r, before, settle_daemon(), n);
  if (before_stop) before_stop(r, setup);
  daemon_.stop();
  return r;
}

Result Phases::writer(int n, int round) {
  return run_writer(n, round, "b", "(b) korvid, C writer", rule_dir_, true);
}

Result Phases::writer_without_database(int n, int round) {
  return run_writer(n, round, "b0", "(b0) the same, database off", rule_dir_, false);
}

Result Phases::writer_with(int n, int round, const std::string& rule_dir, const char* tag, const std::string& phase) {
  return run_writer(n, round, tag, phase, rule_dir, true, [&](Result& result, const DaemonSetup& setup) {
    // The links alone do not show that the probes found the file system.
    const auto env = Daemon::environment(setup);
    std::string listed;
    // Output is limited to 1 MiB. Each newline-terminated line is counted as one device.
    daemon_.ctl({"list", "All([PartMatch(\"DEVNAME\", \"loop1\"), Match(\"ID_FS_UUID_ENC\", \".+\")])"}, env, 30,
                &listed, std::size_t(1) << 20);
    const auto found = std::count(listed.begin(), listed.end(), '\n');
    if (found != n) result.remark = std::to_string(found) + " devices with a file system UUID";
  });
}

std::vector<Result> Phases::trigger(int n, int round) {
  const std::string devroot = fresh_root(round, n, "c");
  LinkWatch watch(devroot, n);
  const DaemonSetup setup{devroot, rule_dir_, udev_root_of(devroot)};
  daemon_.start(setup, "c");
  const auto env = Daemon::environment(setup);
  const ProcSample before = must_sample(daemon_.pid());
  reset_peak_rss(daemon_.pid());
  const std::string output = workdir_ + "/trigger.out";
  const auto start = Clock::now();
  // The time-out is truncated to whole seconds, so 120.5 becomes "120".
  const pid_t ctl = daemon_.spawn_ctl(
      {"trigger", "--subsystem", "block", "--settle", "--timeout", std::to_string(static_cast<int>(options_.timeout))},
      env,
      output);
  const int pidfd = pidfd_open(ctl);
  std::optional<Clock::time_point> ctl_end;
  try {
    if (pidfd < 0) fail("pidfd_open: " + errno_text(errno));
    wait_links(watch, start, pidfd, &ctl_end);
  } catch (...) {
    ::kill(ctl, SIGKILL);
    wait_child(ctl, 5, false);
    if (pidfd >= 0) ::close(pidfd);
    throw;
  }
  ::close(pidfd);
  watch.scan();
  const auto links_end = watch.count() > 0 ? watch.last() : Clock::now();
  std::string remark;
  // If korvidctl already ended, up to 5 s is allowed to reap it. Otherwise wait_links stopped at
  // the deadline, and the child is only checked.
  auto status = wait_child(ctl, ctl_end ? 5 : 0, false);
  if (!status) {
    ::kill(ctl, SIGKILL);
    wait_child(ctl, 5, false);
    remark = "korvidctl still running at the time-out";
  } else if (*status != 0) {
    remark = "korvidctl exit status " + std::to_string(*status) + ": " + read_text(output, 300);
    while (!remark.empty() && remark.back() == '\n') remark.pop_back();
  }
  Result returned;
  returned.n = n;
  returned.phase = "(c) trigger --settle returned";
  // Without a recorded exit, the time runs to now, after the wait and reaping.
  returned.wall = seconds_between(start, ctl_end.value_or(Clock::now()));
  returned.lost = n - watch.count();
  returned.remark = remark;
  // Daemon figures go only into the "returned" row; the links row shares the same run.
  fill_daemon_figures(returned, before, settle_daemon(), n);
  Result links;
  links.n = n;
  links.phase = "(c) trigger, all links exist";
  links.wall = seconds_between(start, links_end);
  links.lost = n - watch.count();
  daemon_.stop();
  return {returned, links};
}

}  // namespace korvid::coldplug
