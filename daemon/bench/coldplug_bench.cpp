// Coldplug benchmark: how fast korvid registers N block devices, compared
// with the kernel's own event delivery to a trivial listener.
//
// Needs root. It creates loop devices with high numbers through
// /dev/loop-control, runs the daemon in a private tmpfs device root and
// removes everything again. Plain POSIX/Linux on purpose: the figures must
// not depend on korvid's own libraries.

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Read by child_environment to copy this process's environment into the children.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Loop numbers start here, so device index i is loop(10000 + i).
constexpr int kFirstLoop = 10000;
// Names must stay loop1NNNN so that the rule's pattern covers them.
constexpr int kMaxDevices = 10000;
constexpr const char* kSocketName = "@verified:quennetos/korvid";
// The sysfs directory whose entries' uevent files the writer phases write to; a trigger over it
// also reaches the machine's other devices there.
constexpr const char* kBlockDir = "/sys/devices/virtual/block";

// The link this rule adds under {DEVROOT}/korvidbench is what LinkWatch waits for, so a device
// counts as handled only once its link exists. prepare_image_rules cuts this text between its
// first '[' and last ']' to splice the rule into another file.
constexpr const char* kRuleText = R"([
    Rule(
        when: All([Match("SUBSYSTEM", "block"), Match("DEVNAME", "loop1[0-9]+")]),
        actions: [
            Set("GROUP", "disk"),
            Set("MODE", "0o660"),
            Add("SYMLINKS", ["{DEVROOT}/korvidbench/{DEVNAME}"]),
        ],
    ),
]
)";

// Nonzero once SIGINT, SIGTERM or SIGHUP has come; never reset, so every later check_interrupt
// throws.
volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) { g_signal = sig; }

// A type of its own so main can tell an interrupt, exit status 130, from other failures, status 1.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted by a signal") {}
};

void check_interrupt() {
  if (g_signal != 0) throw Interrupted();
}

std::string errno_text(int error) { return std::strerror(error); }

// Every failure is an exception, so control returns to main and its cleanup runs.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void sleep_for(double seconds) {
  // nanosleep returns early on a signal, so an interrupt is seen promptly.
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  // 0.002 s gives tv_sec 0 and tv_nsec 2000000.
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  ::nanosleep(&ts, nullptr);
}

// loop_name(0) is "loop10000" and loop_name(42) is "loop10042".
std::string loop_name(int index) { return "loop" + std::to_string(kFirstLoop + index); }

// Index of a name "loopNNNNN" within the first `count` devices, or -1.
int loop_index(std::string_view name, int count) {
  if (!name.starts_with("loop")) return -1;
  name.remove_prefix(4);
  // Six digits at most keep the parsed number within an int.
  if (name.empty() || name.size() > 6) return -1;
  int number = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  const int index = number - kFirstLoop;
  // With count 50, "loop10042" gives 42, while "loop10050" and "loop9999" give -1.
  return index >= 0 && index < count ? index : -1;
}

void parallel_for(int count, int threads, const std::function<void(int)>& body) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  // Clamped to 1..count; count 0 still starts one thread, which finds no work.
  threads = std::max(1, std::min(threads, count));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // Each index is claimed once from the shared counter, so no index runs twice and idle
      // threads pick up the remaining work.
      for (int i = next++; i < count; i = next++) body(i);
    });
  }
  for (auto& thread : pool) thread.join();
}

// ---------------------------------------------------------------- /proc

struct ProcSample {
  // utime plus stime of the process, in seconds.
  double cpu_seconds = 0;
  // VmRSS in KiB at the time of the sample.
  long rss_kib = 0;
  // VmHWM in KiB: the peak since the process started or since reset_peak_rss.
  long hwm_kib = 0;
};

std::optional<ProcSample> sample_process(pid_t pid) {
  ProcSample sample;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: count from the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips ") " after the last ')' so counting starts at field 3, the state.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) comes first here; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  // Clock ticks over the tick rate: 250 ticks at 100 per second give 2.5 s.
  sample.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) sample.rss_kib = std::atol(line.c_str() + 6);
    // atol stops at " kB", so the value is in KiB; missing lines leave 0.
    if (line.starts_with("VmHWM:")) sample.hwm_kib = std::atol(line.c_str() + 6);
  }
  return sample;
}

ProcSample must_sample(pid_t pid) {
  auto sample = sample_process(pid);
  // The phases sample through this, so a daemon that crashed mid-phase ends the run with an error
  // instead of figures of zero.
  if (!sample) fail("korvid (pid " + std::to_string(pid) + ") has gone away");
  return *sample;
}

// Makes VmHWM the peak of the phase rather than of the start-up.
void reset_peak_rss(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

bool socket_name_bound() {
  std::ifstream unix_sockets("/proc/net/unix");
  std::string line;
  while (std::getline(unix_sockets, line)) {
    // The bound name ends its line in /proc/net/unix, so a suffix match finds it.
    if (line.size() >= std::strlen(kSocketName) && line.ends_with(kSocketName)) return true;
  }
  return false;
}

// ------------------------------------------------------------- children

std::vector<std::string> child_environment(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Only the benchmark decides the daemon's configuration.
    if (text.starts_with("KORVID_") || text.starts_with("NO_COLOR=")) continue;
    // Every other inherited variable passes through unchanged.
    env.emplace_back(text);
  }
  // The benchmark's own settings come last.
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output,
            bool die_with_parent) {
  const int out = ::open(output.empty() ? "/dev/null" : output.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) fail("cannot open " + output + ": " + errno_text(errno));
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  // The argv and envp arrays are built before fork, so the child needs no allocation before
  // execve.
  envp.push_back(nullptr);
  // Taken before fork: if the parent has already died when prctl runs, getppid differs and the
  // child exits 126 instead of running on unattached.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    fail("fork: " + errno_text(errno));
  }
  if (pid == 0) {
    // A benchmark killed outright must not leave a daemon holding the socket.
    if (die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGINT) != 0 || ::getppid() != parent)) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    // Standard input reads from /dev/null; exit 126 marks a failed setup and 127 below a failed
    // execve.
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

// Returns the descriptor, or -1 with errno set; phase_trigger polls it to learn when korvidctl
// ends.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Exit status (or 128+signal), or nullopt when still running after `timeout`.
std::optional<int> wait_child(pid_t pid, double timeout, bool interruptible) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A signal death gives 128 + signal, so SIGKILL gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (interruptible) check_interrupt();
    // With timeout 0 this is a single check of whether the child has ended.
    if (Clock::now() >= deadline) return std::nullopt;
    sleep_for(0.002);
  }
}

// Reads at most the first `limit` bytes' worth for messages; a missing file gives an empty string.
std::string read_text(const std::string& path, std::size_t limit = 2000) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > limit) text.resize(limit);
  return text;
}

// ----------------------------------------------------------------- state

struct Options {
  // Path of the daemon executable; parse exits with status 2 when it is missing.
  std::string korvid;
  std::string korvidctl;
  // --sizes replaces this whole list; run sorts and deduplicates it.
  std::vector<int> sizes{1000, 5000};
  int rounds = 1;
  // Seconds a phase may wait for its events or links; phase_trigger also passes it to korvidctl as
  // --timeout in whole seconds.
  double timeout = 120;
  // Seconds without a new link and without any daemon CPU after which wait_links stops early.
  double stall = 10;
  // Threads for creating, attaching and removing loop devices; most of that time is spent waiting
  // on the kernel.
  int loop_threads = 64;
  // Removes unattached devices in loop10000..loop19999 before the run's own check for existing
  // ones.
  bool remove_leftovers = false;
  // The shipped persistent-storage rules: with it, every device also gets
  // an ext4 image and two more phases run them (built-in and exec blkid).
  std::string storage_rules;
};

// Everything that must be undone, also after an error or a signal.
struct State {
  // -1 while closed; cleanup closes it last, after remove_loops has used it.
  int loop_control = -1;
  std::vector<int> created;  // loop numbers this run created
  // Guards `created`, which parallel_for threads append to and remove_loops swaps out.
  std::mutex created_mutex;
  // Empty until prepare_workdir; cleanup removes only a non-empty path.
  std::string workdir;
  std::string devroot_mount;
  // True while the tmpfs is mounted; the work directory is removed only once this is false.
  bool mounted = false;
  // 0 when no korvid runs; stop_daemon resets it, so a daemon is stopped once.
  pid_t daemon = 0;
  std::vector<int> attached;  // open loop nodes with an image attached
};

// Global so that main's cleanup can undo whatever run had set up, however run ended.
State g_state;

// SIGINT first and SIGKILL after 15 s. The waits are not interruptible, so a further signal cannot
// skip reaping the daemon.
void stop_daemon(bool quiet = false) {
  if (g_state.daemon <= 0) return;
  const pid_t pid = g_state.daemon;
  ::kill(pid, SIGINT);
  auto status = wait_child(pid, 15, false);
  if (!status) {
    std::fprintf(stderr, "korvid (pid %d) ignored SIGINT for 15 s; killing it\n", pid);
    ::kill(pid, SIGKILL);
    status = wait_child(pid, 5, false);
  }
  // Cleared even if the daemon was not reaped within the 5 s after SIGKILL.
  g_state.daemon = 0;
  if (!quiet && status && *status != 0) std::fprintf(stderr, "korvid exited with status %d\n", *status);
}

double remove_loops(int threads) {
  std::vector<int> numbers;
  {
    std::lock_guard lock(g_state.created_mutex);
    // Swapping empties the shared list, so a later call, such as cleanup after remove_leftovers,
    // finds nothing left to remove twice.
    numbers.swap(g_state.created);
  }
  if (numbers.empty()) return 0;
  const auto start = Clock::now();
  std::atomic<int> failures{0};
  std::mutex report;
  // One removal waits ~50 ms, mostly for RCU grace periods rather than CPU:
  // many threads overlap those waits (64 threads: ~1 ms per device).
  parallel_for(static_cast<int>(numbers.size()), threads, [&](int i) {
    for (int attempt = 0;; ++attempt) {
      if (::ioctl(g_state.loop_control, LOOP_CTL_REMOVE, numbers[i]) >= 0) return;
      const int error = errno;
      // EBUSY and EINTR are retried every 20 ms up to 100 times, about 2 s per device; any other
      // error, or the last retry, is reported once.
      if ((error == EBUSY || error == EINTR) && attempt < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      ++failures;
      // The mutex keeps messages from different threads on separate lines.
      std::lock_guard lock(report);
      std::fprintf(stderr, "cannot remove loop%d: %s\n", numbers[i], errno_text(error).c_str());
      return;
    }
  });
  if (failures > 0) std::fprintf(stderr, "%d loop devices could not be removed\n", failures.load());
  return seconds_between(start, Clock::now());
}

// Detaching takes effect when the last descriptor of the node closes.
void detach_images() {
  // Each node's descriptor is closed right after its clear, so the detach can complete.
  for (const int fd : g_state.attached) {
    ::ioctl(fd, LOOP_CLR_FD, 0);
    ::close(fd);
  }
  // Cleared so a second call issues nothing for these descriptors.
  g_state.attached.clear();
}

// Runs in dependency order: the daemon stops first so it no longer uses the nodes or the device
// root, then the images are detached, the tmpfs unmounted and the work directory removed. After
// that the loop devices go, and finally the control descriptor their removal needs.
void cleanup(int remove_threads) {
  stop_daemon();
  detach_images();
  if (g_state.mounted) {
    // A lazy unmount is tried when the plain one fails; `mounted` stays true only when both fail.
    if (::umount2(g_state.devroot_mount.c_str(), 0) != 0 &&
        ::umount2(g_state.devroot_mount.c_str(), MNT_DETACH) != 0) {
      std::fprintf(stderr, "cannot unmount %s: %s\n", g_state.devroot_mount.c_str(), errno_text(errno).c_str());
    } else {
      g_state.mounted = false;
    }
  }
  // The mount point lies inside the work directory, so the directory is removed only when nothing
  // is mounted there.
  if (!g_state.workdir.empty() && !g_state.mounted) {
    std::error_code ec;
    fs::remove_all(g_state.workdir, ec);
  }
  std::size_t count = 0;
  {
    std::lock_guard lock(g_state.created_mutex);
    count = g_state.created.size();
  }
  // The count is read under the lock because remove_loops takes the list away.
  if (count > 0) {
    const double took = remove_loops(remove_threads);
    std::printf("removed %zu loop devices in %.1f s (%d threads)\n", count, took, remove_threads);
  }
  if (g_state.loop_control >= 0) ::close(g_state.loop_control);
  g_state.loop_control = -1;
}

// --------------------------------------------------------------- netlink

int open_uevent_listener() {
  // SOCK_DGRAM: each recv returns one whole uevent message.
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) fail("netlink socket: " + errno_text(errno));
  // Large enough that the listener never drops: the limit must be the kernel.
  int size = 128 << 20;
  // SO_RCVBUFFORCE may exceed the system's maximum and needs privilege; plain SO_RCVBUF is the
  // fallback, capped by that maximum.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    fail("netlink bind: " + errno_text(error));
  }
  // The caller owns and closes the descriptor.
  return fd;
}

// Counts distinct "add" events of our block devices.
struct EventCounter {
  // Size of `seen`; events of names whose index falls outside it are ignored.
  int devices;
  // One flag per device index, so a repeated event for a device is counted once.
  std::vector<char> seen;
  int count = 0;
  // Set when recv reports ENOBUFS: the socket dropped messages, so `count` may stay short.
  bool overflow = false;
  // Time of the newest counted event; the phases end their wall time here.
  Clock::time_point last{};

  explicit EventCounter(int n) : devices(n), seen(static_cast<std::size_t>(n), 0) {}

  // Returns false on time-out without traffic; `timeout` in milliseconds.
  bool receive(int fd, int timeout) {
    pollfd p{fd, POLLIN, 0};
    // Only poll waits; once data is there, the loop drains without blocking.
    const int r = ::poll(&p, 1, timeout);
    if (r <= 0) return false;
    char buffer[16384];
    for (;;) {
      // One byte is kept free for the terminating zero, so the header can be read as a C string.
      const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
      if (n < 0) {
        // ENOBUFS is noted and reading goes on; any other error, including EAGAIN once the socket
        // is empty, ends this call with true.
        if (errno == ENOBUFS) {
          overflow = true;
          continue;
        }
        return true;
      }
      buffer[n] = '\0';
      // The kernel's header is "ACTION@DEVPATH"; the properties follow.
      const std::string_view header(buffer);
      if (!header.starts_with("add@/devices/virtual/block/")) continue;
      // "add@/devices/virtual/block/loop10042" yields "loop10042", index 42.
      const auto slash = header.rfind('/');
      const int index = loop_index(header.substr(slash + 1), devices);
      // Unknown names and repeats are skipped without touching `last`.
      if (index < 0 || seen[static_cast<std::size_t>(index)]) continue;
      seen[static_cast<std::size_t>(index)] = 1;
      ++count;
      last = Clock::now();
    }
  }
};

// ------------------------------------------------------------ loop setup

void refuse_existing(int count) {
  // Both the sysfs entry and the /dev node are checked for indices 0..count-1, and the first one
  // found stops the run, so no device this run did not create is used or removed.
  for (int i = 0; i < count; ++i) {
    const std::string name = loop_name(i);
    if (::access((std::string(kBlockDir) + "/" + name).c_str(), F_OK) == 0 ||
        ::access(("/dev/" + name).c_str(), F_OK) == 0) {
      fail(name + " exists already; this benchmark only uses loop devices it creates itself" +
           " (left over from a killed run? then --remove-leftovers removes unattached ones)");
    }
  }
}

void remove_leftovers(int count, int threads) {
  std::vector<int> found;
  for (int i = 0; i < count; ++i) {
    // Called with kMaxDevices, so every name from loop10000 to loop19999 is looked for.
    if (::access((std::string(kBlockDir) + "/" + loop_name(i)).c_str(), F_OK) == 0) found.push_back(kFirstLoop + i);
  }
  {
    std::lock_guard lock(g_state.created_mutex);
    // Handed over through `created` so remove_loops can take them; a device still attached stays
    // busy and is reported after its retries.
    g_state.created = found;
  }
  const double took = remove_loops(threads);
  std::printf("removed %zu left-over loop devices in %.1f s\n", found.size(), took);
}

// Creates loop devices [from, to): sizes are served in ascending order, so a
// trigger over the block directory announces exactly the devices of the size.
void create_loops(int from, int to, int threads) {
  // The listener is open before the first device exists, so no add event is missed.
  const int listener = open_uevent_listener();
  // Sized by `to` because the new devices have indices from..to-1.
  EventCounter events(to);
  std::atomic<int> failed_number{-1};
  std::atomic<int> failed_errno{0};
  const auto start = Clock::now();
  parallel_for(to - from, threads, [&](int i) {
    // After a signal or a failure, the remaining items return without creating more devices.
    if (g_signal != 0 || failed_number >= 0) return;
    // Example: from 1000 and i 5 give loop11005.
    const int number = kFirstLoop + from + i;
    const int r = ::ioctl(g_state.loop_control, LOOP_CTL_ADD, number);
    if (r < 0) {
      failed_errno = errno;
      failed_number = number;
      return;
    }
    // Only devices actually created are recorded, so cleanup removes no one else's.
    std::lock_guard lock(g_state.created_mutex);
    g_state.created.push_back(number);
  });
  const auto created = Clock::now();
  if (failed_number >= 0) {
    ::close(listener);
    // EEXIST: someone else's device appeared meanwhile; it is not in `created`.
    fail("cannot create loop" + std::to_string(failed_number.load()) + ": " + errno_text(failed_errno));
  }
  // A creation cut short by a signal ends here, before the wait for events.
  check_interrupt();
  // The kernel's own "add" events must be over before anything is measured.
  const auto deadline = created + std::chrono::seconds(60);
  // Stops when every new device has been seen, when the listener has overflowed so the count is no
  // longer complete, or 60 s after creation.
  while (events.count < to - from && !events.overflow && Clock::now() < deadline) {
    check_interrupt();
    events.receive(listener, 100);
  }
  while (events.receive(listener, 500)) check_interrupt();
  ::close(listener);
  // The settle time runs from the end of creation until 500 ms pass without a message, so it
  // includes that trailing quiet.
  std::printf("created loop%d..loop%d (%d devices) in %.2f s with %d threads; their events settled %.2f s later%s\n",
              kFirstLoop + from, kFirstLoop + to - 1, to - from, seconds_between(start, created), threads,
              seconds_between(created, Clock::now()),
              events.overflow ? " (listener overflowed)"
              : events.count < to - from ? " (not all add events seen)" : "");
}

// Attaches the same ext4 image, read-only, to loop devices [from, to) and
// waits for their "change" events to pass.
void attach_images(int from, int to, const std::string& image, int threads) {
  const int listener = open_uevent_listener();
  // Sized by `to`, as in create_loops, to cover indices from..to-1.
  EventCounter events(to);
  const int file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) fail("open " + image + ": " + errno_text(errno));
  const auto start = Clock::now();
  std::mutex attached_mutex;
  std::atomic<int> failed_errno{0};
  // Each attach waits on the kernel, mostly not for CPU: threads overlap them.
  parallel_for(to - from, threads, [&](int k) {
    // After a signal or a failure, the remaining items are skipped.
    if (g_signal != 0 || failed_errno != 0) return;
    // k counts from `from`, so the nodes follow create_loops' numbering.
    const std::string node = "/dev/" + loop_name(from + k);
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failed_errno = errno;
      return;
    }
    // LOOP_CONFIGURE attaches the image and sets read-only in one call. The node's descriptor
    // stays open and goes to g_state.attached, where detach_images later clears and closes it.
    loop_config config{};
    config.fd = static_cast<unsigned>(file);
    config.info.lo_flags = LO_FLAGS_READ_ONLY;
    if (::ioctl(fd, LOOP_CONFIGURE, &config) != 0) {
      failed_errno = errno;
      ::close(fd);
      return;
    }
    // A local mutex is enough here because only this call's threads append to `attached` now.
    std::lock_guard lock(attached_mutex);
    g_state.attached.push_back(fd);
  });
  check_interrupt();
  // An interrupt is reported before any attach error.
  if (failed_errno != 0) fail("attach " + image + ": " + errno_text(failed_errno));
  ::close(file);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (events.count < to - from && !events.overflow && Clock::now() < deadline) {
    check_interrupt();
    events.receive(listener, 100);
  }
  while (events.receive(listener, 500)) check_interrupt();
  ::close(listener);
  // The time printed covers the attaches and the wait for their events.
  std::printf("attached an ext4 image to %d devices in %.2f s\n", to - from, seconds_between(start, Clock::now()));
}

// ------------------------------------------------------------ the daemon

struct Paths {
  std::vector<std::string> uevent;  // per device
  // Passed to korvid as an extra rule directory; phase_writer_with swaps it for the length of one
  // run.
  std::string rule_dir;
};

// Filled by run and prepare_workdir before any phase reads it.
Paths g_paths;
// Global because run_ctl and start_daemon read the executable paths and the phases read the
// time-outs.
Options g_options;

// child_environment drops every inherited KORVID_ and NO_COLOR entry, so these settings alone
// configure korvid and korvidctl.
std::vector<std::string> daemon_settings(const std::string& devroot, bool own_sysfs_root) {
  std::vector<std::string> settings{"KORVID_DEV_ROOT=" + devroot, "KORVID_EXTRA_RULE_DIRS=" + g_paths.rule_dir,
                                    "KORVID_LOG=error", "NO_COLOR=1"};
  // Only phase_trigger passes true, giving korvid the block directory as its sysfs root.
  if (own_sysfs_root) settings.push_back(std::string("KORVID_SYSFS_ROOT=") + kBlockDir);
  return settings;
}

// Returns korvidctl's exit status, or -1 after a time-out; when `errors` is given it receives up
// to `limit` bytes of the output.
int run_ctl(const std::vector<std::string>& args, const std::vector<std::string>& env, double timeout,
            std::string* errors = nullptr, std::size_t limit = 2000) {
  std::vector<std::string> argv{g_options.korvidctl};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string output = g_state.workdir + "/korvidctl.out";
  ::unlink(output.c_str());
  const pid_t pid = spawn(argv, env, output, false);
  std::optional<int> status;
  try {
    // Interruptible: a signal raises Interrupted here, and the handler below kills and reaps
    // korvidctl before passing it on.
    status = wait_child(pid, timeout, true);
  } catch (...) {
    ::kill(pid, SIGKILL);
    wait_child(pid, 5, false);
    throw;
  }
  // A time-out also kills and reaps the child, then reports -1.
  if (!status) {
    ::kill(pid, SIGKILL);
    wait_child(pid, 5, false);
    status = -1;
  }
  if (errors != nullptr) *errors = read_text(output, limit);
  return *status;
}

// Stops any earlier daemon and waits up to 100 × 50 ms, about 5 s, for the socket name to be free.
// It then starts korvid and polls `korvidctl list` every 10 ms for up to 20 s until it answers.
// Last it runs reload, so rules are installed before the phase begins.
void start_daemon(const std::string& devroot, const std::string& tag, bool own_sysfs_root) {
  stop_daemon();
  // Only one korvid can bind the socket: a stranger's would answer instead.
  for (int i = 0; socket_name_bound(); ++i) {
    if (i >= 100) fail(std::string("another korvid is running (socket ") + kSocketName + " is bound); stop it first");
    check_interrupt();
    sleep_for(0.05);
  }
  const auto env = child_environment(daemon_settings(devroot, own_sysfs_root));
  const std::string log = g_state.workdir + "/korvid-" + tag + ".log";
  // die_with_parent: korvid gets SIGINT if the benchmark process ends.
  g_state.daemon = spawn({g_options.korvid}, env, log, true);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    // Timeout 0 makes this one check of whether korvid has already exited, so a crash at start is
    // reported with its log.
    if (auto status = wait_child(g_state.daemon, 0, true)) {
      g_state.daemon = 0;
      fail("korvid exited at start with status " + std::to_string(*status) + ": " + read_text(log));
    }
    // Each attempt gets 5 s; exit status 0 means korvid answered.
    if (run_ctl({"list"}, env, 5) == 0) break;
    if (Clock::now() >= deadline) fail("korvid did not answer within 20 s: " + read_text(log));
    sleep_for(0.01);
  }
  // The reply to a reload comes once the rules are installed.
  std::string errors;
  if (run_ctl({"reload"}, env, 30, &errors) != 0) fail("korvidctl reload failed: " + errors);
}

// ------------------------------------------------------------ the phases

struct Result {
  // Number of devices of this run.
  int n = 0;
  int round = 0;
  // Display name; its first three characters, "(a)" to "(e)", name the phase in the notes.
  std::string phase;
  // Seconds from the start of the phase to the last awaited event or link, or to the end of the
  // wait when none came.
  double wall = 0;
  double limit = 0;  // wall of phase (a) for the same N and round
  // Set only by phases that run a daemon; for (a) and the "(c) all links exist" row they stay
  // empty and print as "-".
  std::optional<double> cpu;
  std::optional<double> peak_mib;
  std::optional<double> rss_per_device_kib;
  // Devices whose event or link never appeared.
  int lost = 0;
  std::string remark;
};

// Writes "add" into each of the first `count` devices' uevent files in order, which asks the
// kernel to announce each device again; the first error ends the run.
void write_uevents(int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = ::open(g_paths.uevent[static_cast<std::size_t>(i)].c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + g_paths.uevent[static_cast<std::size_t>(i)] + ": " + errno_text(errno));
    if (::write(fd, "add", 3) != 3) {
      const int error = errno;
      ::close(fd);
      fail("write " + g_paths.uevent[static_cast<std::size_t>(i)] + ": " + errno_text(error));
    }
    ::close(fd);
  }
}

// Baseline: how fast the kernel delivers n add events to a listener in this process, with no
// daemon involved.
Result phase_limit(int n) {
  const int listener = open_uevent_listener();
  EventCounter events(n);
  std::atomic<bool> done{false};
  // The receiver has its own thread so reading does not slow the writes. It stops when all n have
  // come, at the time-out, on a signal, or when `done` is set.
  std::thread receiver([&] {
    const auto deadline = Clock::now() + std::chrono::duration<double>(g_options.timeout);
    while (events.count < n && !done && Clock::now() < deadline && g_signal == 0) events.receive(listener, 50);
  });
  const auto start = Clock::now();
  try {
    write_uevents(n);
  } catch (...) {
    done = true;
    receiver.join();
    ::close(listener);
    throw;
  }
  receiver.join();
  ::close(listener);
  check_interrupt();
  Result r;
  r.n = n;
  r.phase = "(a) limit: netlink listener";
  // Ends at the last counted event, so time spent waiting after it is not counted.
  r.wall = seconds_between(start, events.count > 0 ? events.last : Clock::now());
  r.lost = n - events.count;
  if (events.overflow) r.remark = "listener buffer overflowed";
  return r;
}

// Watches devroot/korvidbench for the links the rule makes and counts each device once.
struct LinkWatch {
  int fd = -1;
  std::string dir;
  int devices = 0;
  std::vector<char> seen;
  int count = 0;
  bool overflow = false;
  Clock::time_point last{};

  LinkWatch(const std::string& devroot, int n) : dir(devroot + "/korvidbench"), devices(n), seen(std::size_t(n), 0) {
    // The directory is made here, before korvid starts, so the watch already exists when the first
    // link can appear.
    if (::mkdir(dir.c_str(), 0755) != 0) fail("mkdir " + dir + ": " + errno_text(errno));
    fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) fail("inotify: " + errno_text(errno));
    // IN_MOVED_TO catches links renamed into place, IN_CREATE those made directly.
    if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) fail("inotify watch: " + errno_text(errno));
  }
  ~LinkWatch() {
    if (fd >= 0) ::close(fd);
  }
  // Not copyable: a copy would close the same inotify descriptor twice.
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  void note(int index) {
    // Negative indices, which are names outside the device range, and repeats are ignored.
    if (index < 0 || seen[std::size_t(index)]) return;
    seen[std::size_t(index)] = 1;
    ++count;
    last = Clock::now();
  }

  void drain() {
    // Aligned for inotify_event so the records can be read in place.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // The descriptor is non-blocking, so read returns -1 once the queue is empty and the loop
      // ends.
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        if (ev->mask & IN_Q_OVERFLOW) overflow = true;
        if (ev->len > 0) note(loop_index(ev->name, devices));
        // Each record is its header plus `len` name bytes, padding included, so the offset steps
        // over both.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  // Finds links that inotify did not report (after a queue overflow).
  void scan() {
    for (int i = 0; i < devices; ++i) {
      if (seen[std::size_t(i)]) continue;
      struct stat st{};
      // lstat finds the link itself, whether or not its target exists.
      if (::lstat((dir + "/" + loop_name(i)).c_str(), &st) == 0) note(i);
    }
  }
};

// Waits for all links, or until the time-out, or until neither a link
// appears nor the daemon uses CPU for `stall` seconds. With `ctl` (a pidfd)
// it also records when that child ends.
void wait_links(LinkWatch& watch, Clock::time_point start, int ctl_pidfd, std::optional<Clock::time_point>* ctl_end) {
  const auto deadline = start + std::chrono::duration<double>(g_options.timeout);
  auto progress_at = Clock::now();
  int progress_count = watch.count;
  // The daemon's CPU at the last point of progress; a stall ends the wait only if CPU has not
  // moved either.
  double progress_cpu = must_sample(g_state.daemon).cpu_seconds;
  for (;;) {
    check_interrupt();
    watch.drain();
    // After an overflow inotify has lost events, so each round also looks for the links directly.
    if (watch.overflow) watch.scan();
    const bool ctl_running = ctl_pidfd >= 0 && !ctl_end->has_value();
    // With a child, the wait goes on after the last link until the child ends, so its end time is
    // recorded.
    if (watch.count == watch.devices && !ctl_running) return;
    const auto now = Clock::now();
    if (now >= deadline) return;
    if (watch.count != progress_count) {
      progress_count = watch.count;
      progress_at = now;
    } else if (seconds_between(progress_at, now) >= g_options.stall && !ctl_running) {
      const double cpu = must_sample(g_state.daemon).cpu_seconds;
      if (cpu == progress_cpu) return;
      progress_cpu = cpu;
      progress_at = now;
    }
    pollfd p[2] = {{watch.fd, POLLIN, 0}, {ctl_pidfd, POLLIN, 0}};
    // After an overflow the loop wakes every 20 ms, since scan rather than inotify must find the
    // links; otherwise every 100 ms.
    const int r = ::poll(p, ctl_running ? 2 : 1, watch.overflow ? 20 : 100);
    // A pidfd becomes readable when its process has ended.
    if (r > 0 && ctl_running && (p[1].revents & POLLIN)) *ctl_end = Clock::now();
  }
}

// CPU and RSS once the daemon has finished the trailing work of the phase.
ProcSample settle_daemon() {
  // Samples every 0.1 s until two in a row show the same CPU time, at most 30 times (about 3 s),
  // and returns the last sample.
  ProcSample sample = must_sample(g_state.daemon);
  for (int i = 0; i < 30; ++i) {
    check_interrupt();
    sleep_for(0.1);
    const ProcSample next = must_sample(g_state.daemon);
    const bool idle = next.cpu_seconds == sample.cpu_seconds;
    sample = next;
    if (idle) break;
  }
  return sample;
}

void fill_daemon_figures(Result& r, const ProcSample& before, const ProcSample& after, int n) {
  // CPU over the phase; the peak is VmHWM since reset_peak_rss; RSS growth is spread over n
  // devices, so 20000 KiB more for 1000 devices gives 20 KiB each.
  r.cpu = after.cpu_seconds - before.cpu_seconds;
  r.peak_mib = static_cast<double>(after.hwm_kib) / 1024.0;
  r.rss_per_device_kib = static_cast<double>(after.rss_kib - before.rss_kib) / n;
}

std::string fresh_root(int round, int n, const char* phase) {
  // Round 2, n 1000 and phase "b" give <mount>/r2-n1000-b; mkdir fails on an existing name, so
  // each run starts on an empty root.
  const std::string dir = g_state.devroot_mount + "/r" + std::to_string(round) + "-n" + std::to_string(n) + "-" + phase;
  if (::mkdir(dir.c_str(), 0755) != 0) fail("mkdir " + dir + ": " + errno_text(errno));
  return dir;
}

// One writer run on a fresh device root: the daemon, the "add" burst and its
// figures. `before_stop` looks at the result while the daemon still runs.
Result run_writer(int n, int round, const char* tag, const std::string& phase,
                  const std::function<void(Result&, const std::string& devroot)>& before_stop = {}) {
  const std::string devroot = fresh_root(round, n, tag);
  // The watch exists before the daemon starts, so no link is missed.
  LinkWatch watch(devroot, n);
  start_daemon(devroot, tag, false);
  // Sampled after start_daemon's reload, so this RSS is the idle baseline before any event.
  const ProcSample before = must_sample(g_state.daemon);
  reset_peak_rss(g_state.daemon);
  const auto start = Clock::now();
  write_uevents(n);
  wait_links(watch, start, -1, nullptr);
  // A final scan finds links that appeared after the last drain.
  watch.scan();
  Result r;
  r.n = n;
  r.phase = phase;
  r.wall = seconds_between(start, watch.count > 0 ? watch.last : Clock::now());
  r.lost = n - watch.count;
  // settle_daemon waits until the daemon is idle, so work after the last link still counts in CPU
  // and RSS.
  fill_daemon_figures(r, before, settle_daemon(), n);
  // Runs while korvid still answers, for checks that query it.
  if (before_stop) before_stop(r, devroot);
  stop_daemon();
  return r;
}

Result phase_writer(int n, int round) { return run_writer(n, round, "b", "(b) korvid, C writer"); }

// The writer phase over other rules (those of `rule_dir`), under another name.
Result phase_writer_with(int n, int round, const std::string& rule_dir, const char* tag, const std::string& phase) {
  // daemon_settings reads g_paths.rule_dir, so it is swapped for this run and restored on the
  // normal and the exception path alike.
  const std::string saved = g_paths.rule_dir;
  g_paths.rule_dir = rule_dir;
  Result r;
  try {
    r = run_writer(n, round, tag, phase, [n](Result& result, const std::string& devroot) {
      // The links alone do not show that the probes found the file system.
      const auto env = child_environment(daemon_settings(devroot, false));
      std::string listed;
      // Lists the devices whose name contains "loop1" and that have a file system UUID; each
      // output line counts as one device.
      run_ctl({"list", "All([PartMatch(\"DEVNAME\", \"loop1\"), Match(\"ID_FS_UUID_ENC\", \".+\")])"}, env, 30,
              &listed, std::size_t(1) << 20);
      const auto found = std::count(listed.begin(), listed.end(), '\n');
      // A shortfall is not an error, only a remark in the table.
      if (found != n) result.remark = std::to_string(found) + " devices with a file system UUID";
    });
  } catch (...) {
    g_paths.rule_dir = saved;
    throw;
  }
  g_paths.rule_dir = saved;
  return r;
}

std::vector<Result> phase_trigger(int n, int round) {
  const std::string devroot = fresh_root(round, n, "c");
  LinkWatch watch(devroot, n);
  // true: korvid's sysfs root is the block directory, and korvidctl gets the same environment
  // below.
  start_daemon(devroot, "c", true);
  const auto env = child_environment(daemon_settings(devroot, true));
  const ProcSample before = must_sample(g_state.daemon);
  reset_peak_rss(g_state.daemon);
  const std::string output = g_state.workdir + "/trigger.out";
  const auto start = Clock::now();
  // Started right after the idle sample; --timeout is the phase time-out in whole seconds, so
  // 120.0 gives 120.
  const pid_t ctl = spawn({g_options.korvidctl, "trigger", "--scope", "all", "--settle", "--timeout",
                           std::to_string(static_cast<int>(g_options.timeout))},
                          env, output, false);
  const int pidfd = pidfd_open(ctl);
  std::optional<Clock::time_point> ctl_end;
  try {
    // Checked inside the try, so a failed pidfd_open still kills and reaps korvidctl.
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
  const auto links_end = watch.count > 0 ? watch.last : Clock::now();
  std::string remark;
  // With ctl_end recorded korvidctl has ended, and the 5 s wait only reaps it; otherwise a single
  // check, and a child still running is killed.
  auto status = wait_child(ctl, ctl_end ? 5 : 0, false);
  if (!status) {
    ::kill(ctl, SIGKILL);
    wait_child(ctl, 5, false);
    remark = "korvidctl still running at the time-out";
  } else if (*status != 0) {
    remark = "korvidctl exit status " + std::to_string(*status) + ": " + read_text(output, 300);
    while (!remark.empty() && remark.back() == '\n') remark.pop_back();
  }
  // Two rows from one run: the first ends when korvidctl returned and carries the daemon figures,
  // the second ends at the last link. Both report the same `lost`.
  Result returned;
  returned.n = n;
  returned.phase = "(c) trigger --settle returned";
  // Without a recorded end, the time runs until now.
  returned.wall = seconds_between(start, ctl_end.value_or(Clock::now()));
  returned.lost = n - watch.count;
  returned.remark = remark;
  fill_daemon_figures(returned, before, settle_daemon(), n);
  Result links;
  links.n = n;
  links.phase = "(c) trigger, all links exist";
  links.wall = seconds_between(start, links_end);
  links.lost = n - watch.count;
  stop_daemon();
  return {returned, links};
}

// ---------------------------------------------------------------- output

int foreign_block_devices(int ours) {
  // Counts entries whose name is not one of the first `ours` loop names; an unreadable directory
  // gives 0 through `ec`.
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kBlockDir, ec)) {
    if (loop_index(entry.path().filename().native(), ours) < 0) ++count;
  }
  return count;
}

void print_table(const std::vector<Result>& results, int rounds, int foreign) {
  std::printf("\n%s%6s  %-30s %8s %8s %7s %13s %12s %6s\n", rounds > 1 ? "round " : "", "N", "phase", "wall s",
              "x limit", "CPU s", "peak RSS MiB", "RSS/dev KiB", "lost");
  // An absent figure prints as "-" at the same width.
  auto optional = [](const std::optional<double>& v, int width, int precision) {
    char text[32];
    if (v) std::snprintf(text, sizeof text, "%*.*f", width, precision, *v);
    else std::snprintf(text, sizeof text, "%*s", width, "-");
    return std::string(text);
  };
  for (const auto& r : results) {
    if (rounds > 1) std::printf("%5d ", r.round);
    // "x limit" is wall over the wall of (a) for the same N and round: 0.8 s over 0.2 s gives 4.0,
    // and 0.0 when the limit is 0.
    std::printf("%6d  %-30s %8.3f %8.1f %s %s %s %6d%s%s\n", r.n, r.phase.c_str(), r.wall,
                r.limit > 0 ? r.wall / r.limit : 0.0, optional(r.cpu, 7, 2).c_str(),
                optional(r.peak_mib, 13, 1).c_str(), optional(r.rss_per_device_kib, 12, 2).c_str(), r.lost,
                r.remark.empty() ? "" : "  ", r.remark.c_str());
  }
  std::printf("\n");
  for (const auto& r : results) {
    if (!r.phase.starts_with("(a)")) continue;
    // One note per (a) row covers every phase of that N and round.
    std::printf("note: N=%d%s: µs per event:", r.n, rounds > 1 ? (" round " + std::to_string(r.round)).c_str() : "");
    for (const auto& s : results) {
      if (s.n != r.n || s.round != r.round) continue;
      // µs per event is wall / N × 1e6, so 0.5 s for 1000 devices gives 500.0. Both (c) rows share
      // the tag "(c)" and are told apart by the suffix printed below.
      std::printf("  %s %.1f", s.phase.substr(0, 3).c_str(), s.wall / s.n * 1e6);
      if (s.phase.find("returned") != std::string::npos) std::printf(" (returned)");
      if (s.phase.find("links") != std::string::npos) std::printf(" (links)");
    }
    std::printf("\n");
  }
  // The count of other devices comes from foreign_block_devices.
  std::printf("(a) C writer -> kernel -> in-process netlink listener; (b) korvid, same writer, until all links exist;\n"
              "(c) korvidctl trigger --scope all --settle over %s, which also announces the machine's %d other\n"
              "    devices there. CPU s: korvid's utime+stime over the phase; peak RSS: VmHWM reset at phase start;\n"
              "    RSS/dev: (VmRSS after - VmRSS idle before) / N; lost: links missing at the end.\n"
              "(d), (e) with --storage-rules: every device carries an ext4 image; the writer of (b) and the shipped\n"
              "    persistent-storage rules plus the link rule of (b) in the same file, with UseBuiltin(\"blkid\") (d),\n"
              "    or with two UseProvider actions running blkid -p in a shell (e).\n",
              kBlockDir, foreign);
}

// ------------------------------------------------------------------ main

void usage(const char* argv0) {
  // Prints to stderr; callers choose the exit status.
  std::fprintf(stderr,
               "usage: %s --korvid PATH --korvidctl PATH [--sizes N,N,...] [--rounds R]\n"
               "          [--timeout SECONDS] [--stall SECONDS] [--loop-threads T] [--remove-leftovers]\n"
               "          [--storage-rules PATH]\n"
               "Needs root. Creates loop devices loop%d.. (refusing numbers that exist), runs korvid\n"
               "in a private tmpfs device root and compares its coldplug with the kernel's event rate.\n",
               argv0, kFirstLoop);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Consumes the next argument; a flag with nothing after it prints usage and exits 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(argv[0]);
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (arg == "--korvid") o.korvid = value();
      else if (arg == "--korvidctl") o.korvidctl = value();
      else if (arg == "--rounds") o.rounds = std::stoi(value());
      else if (arg == "--timeout") o.timeout = std::stod(value());
      else if (arg == "--stall") o.stall = std::stod(value());
      else if (arg == "--loop-threads") o.loop_threads = std::stoi(value());
      else if (arg == "--remove-leftovers") o.remove_leftovers = true;
      else if (arg == "--storage-rules") o.storage_rules = value();
      else if (arg == "--sizes") {
        o.sizes.clear();
        std::stringstream list(value());
        // Each comma-separated item must be an int; order and duplicates are handled later in run.
        for (std::string item; std::getline(list, item, ',');) o.sizes.push_back(std::stoi(item));
      } else if (arg == "--help" || arg == "-h") {
        usage(argv[0]);
        std::exit(0);
      } else {
        usage(argv[0]);
        std::exit(2);
      }
    } catch (const std::logic_error&) {
      std::fprintf(stderr, "bad value for %s\n", argv[i - 1]);
      std::exit(2);
    }
  }
  // Every size must lie in 1..kMaxDevices, keeping the names within the rule's pattern.
  const bool sizes_ok = !o.sizes.empty() && std::all_of(o.sizes.begin(), o.sizes.end(), [](int n) {
    return n > 0 && n <= kMaxDevices;
  });
  if (o.korvid.empty() || o.korvidctl.empty() || !sizes_ok || o.rounds < 1 || o.timeout <= 0 ||
      o.loop_threads < 1) {
    if (!sizes_ok) std::fprintf(stderr, "sizes must be between 1 and %d\n", kMaxDevices);
    usage(argv[0]);
    std::exit(2);
  }
  return o;
}

void prepare_workdir() {
  // mkdtemp replaces the X's in place with a unique suffix.
  char templ[] = "/tmp/korvid-coldplug-XXXXXX";
  if (::mkdtemp(templ) == nullptr) fail("mkdtemp: " + errno_text(errno));
  g_state.workdir = templ;
  g_paths.rule_dir = g_state.workdir + "/rules";
  ::mkdir(g_paths.rule_dir.c_str(), 0755);
  const std::string rule_file = g_paths.rule_dir + "/coldplug.rules";
  std::ofstream(rule_file) << kRuleText;
  std::string errors;
  // run_ctl writes its output into the work directory, so it can run only now that the directory
  // exists.
  if (run_ctl({"verify", rule_file}, child_environment({}), 30, &errors) != 0)
    fail("korvidctl verify rejects the benchmark's rule file: " + errors);
  // A private mount namespace lets the tmpfs vanish with this process even
  // when it is killed; the explicit unmount covers the normal path.
  if (::unshare(CLONE_NEWNS) == 0) {
    // Recursive MS_PRIVATE on / keeps mounts made here from spreading to the shared namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      fail("cannot make the mount namespace private: " + errno_text(errno));
  } else {
    // A failed unshare is only noted; the run goes on in the shared namespace.
    std::fprintf(stderr, "note: no private mount namespace (%s); the tmpfs is mounted in the shared one\n",
                 errno_text(errno).c_str());
  }
  g_state.devroot_mount = g_state.workdir + "/devroot";
  ::mkdir(g_state.devroot_mount.c_str(), 0755);
  // The probes of the storage rules open the nodes korvid makes there.
  const unsigned long nodev = g_options.storage_rules.empty() ? MS_NODEV : 0;
  if (::mount("tmpfs", g_state.devroot_mount.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC | nodev, "mode=0755") != 0)
    fail("mount tmpfs on " + g_state.devroot_mount + ": " + errno_text(errno));
  // From here on cleanup must unmount before removing the work directory.
  g_state.mounted = true;
}

// Rule directories of phases (d) and (e) and the ext4 image every device shares.
struct ImageRules {
  std::string builtin_dir, exec_dir, image;
};
ImageRules g_image_rules;

// The shipped storage rules with the benchmark's link rule appended to the
// same file, so that the link appears only after blkid has run: once as
// shipped, once with blkid as programs (one shell and one blkid per
// property the links need).
void prepare_image_rules(const std::string& storage_rules) {
  // At most 1 MiB of the shipped file is read.
  std::string text = read_text(storage_rules, 1 << 20);
  // The last ']' closes the file's rule list; the benchmark's rule goes just before it.
  const std::size_t end = text.rfind(']');
  if (text.empty() || end == std::string::npos) fail("cannot read " + storage_rules);
  // substr(1, rfind(']') - 1) takes kRuleText between its opening '[' and its closing ']', which
  // is the rule alone.
  text.insert(end, std::string(kRuleText).substr(1, std::string(kRuleText).rfind(']') - 1));
  const std::string builtin = "UseBuiltin(\"blkid\")";
  // Only the first occurrence is replaced in the exec copy.
  const std::size_t at = text.find(builtin);
  if (at == std::string::npos) fail(storage_rules + " has no UseBuiltin(\"blkid\")");
  std::string exec = text;
  exec.replace(at, builtin.size(),
               "UseProvider(\"ID_FS_UUID_ENC\", [\"blkid -p -o udev {DEVNODE} | sed -n s/^ID_FS_UUID_ENC=//p\"]), "
               "UseProvider(\"ID_FS_LABEL_ENC\", [\"blkid -p -o udev {DEVNODE} | sed -n s/^ID_FS_LABEL_ENC=//p\"])");
  g_image_rules.builtin_dir = g_state.workdir + "/rules-builtin";
  g_image_rules.exec_dir = g_state.workdir + "/rules-exec";
  // Each variant is written and verified by korvidctl before any phase uses it.
  for (const auto& [dir, content] : {std::pair{g_image_rules.builtin_dir, text}, std::pair{g_image_rules.exec_dir, exec}}) {
    ::mkdir(dir.c_str(), 0755);
    const std::string file = dir + "/storage.rules";
    std::ofstream(file) << content;
    std::string errors;
    if (run_ctl({"verify", file}, child_environment({}), 30, &errors) != 0)
      fail("korvidctl verify rejects " + file + ": " + errors);
  }
  g_image_rules.image = g_state.workdir + "/ext4.img";
  // One 2 MiB image labelled korvidbench, attached read-only to every device.
  const std::string mkfs = "truncate -s 2M " + g_image_rules.image + " && mkfs.ext4 -q -F -L korvidbench " +
                           g_image_rules.image + " >/dev/null 2>&1";
  if (std::system(mkfs.c_str()) != 0) fail("cannot make an ext4 image with mkfs.ext4");
}

void run(const Options& o) {
  // Checked first, before anything is created that cleanup would have to undo.
  if (::geteuid() != 0) fail("needs root (loop-control, tmpfs mount, netlink)");
  for (const auto* path : {&o.korvid, &o.korvidctl}) {
    if (::access(path->c_str(), X_OK) != 0) fail(*path + " is not executable");
  }
  // Only the largest size's devices are created in all; smaller sizes use the first ones.
  const int largest = *std::max_element(o.sizes.begin(), o.sizes.end());
  g_state.loop_control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (g_state.loop_control < 0) fail("/dev/loop-control: " + errno_text(errno));
  // Leftovers are removed before refuse_existing, so removed names pass that check.
  if (o.remove_leftovers) remove_leftovers(kMaxDevices, o.loop_threads);
  refuse_existing(largest);
  if (socket_name_bound())
    fail(std::string("another korvid is running (socket ") + kSocketName + " is bound); stop it first");

  utsname uts{};
  ::uname(&uts);
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("coldplug benchmark: kernel %s, %ld CPUs, load %.2f; sizes", uts.release, ::sysconf(_SC_NPROCESSORS_ONLN),
              load[0]);
  for (int n : o.sizes) std::printf(" %d", n);
  std::printf(", %d round(s)\n", o.rounds);
  // Other work on the machine inflates even korvid's own CPU seconds.
  if (load[0] > 1.0) std::printf("note: the machine is busy (load %.2f): expect noisy figures\n", load[0]);

  // The work directory and tmpfs come only after every check has passed.
  prepare_workdir();
  if (!o.storage_rules.empty()) prepare_image_rules(o.storage_rules);
  // uevent paths for all devices of the largest size; each phase writes the first n.
  for (int i = 0; i < largest; ++i)
    g_paths.uevent.push_back(std::string(kBlockDir) + "/" + loop_name(i) + "/uevent");
  std::vector<int> sizes = o.sizes;
  std::sort(sizes.begin(), sizes.end());
  // Sorted and deduplicated so create_loops adds only the devices beyond the previous size: sizes
  // 5000,1000,1000 run 1000 and then 5000, creating 1000 and then 4000 more.
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

  std::vector<Result> results;
  int existing = 0;
  for (int n : sizes) {
    create_loops(existing, n, o.loop_threads);
    if (!o.storage_rules.empty()) attach_images(existing, n, g_image_rules.image, o.loop_threads);
    // The next size creates only the devices from here on.
    existing = n;
    for (int round = 1; round <= o.rounds; ++round) {
      std::printf("N=%d round %d: limit...", n, round);
      std::fflush(stdout);
      Result limit = phase_limit(n);
      std::printf(" korvid with writer...");
      std::fflush(stdout);
      Result writer = phase_writer(n, round);
      std::printf(" korvid trigger...");
      std::fflush(stdout);
      std::vector<Result> trigger = phase_trigger(n, round);
      std::printf(" done\n");
      // Row order per round: (a), (b), both (c) rows, then (d) and (e) when storage rules are
      // given.
      std::vector<Result> rows{limit, writer};
      rows.insert(rows.end(), trigger.begin(), trigger.end());
      if (!o.storage_rules.empty()) {
        std::printf(" storage rules, built-in blkid...");
        std::fflush(stdout);
        rows.push_back(phase_writer_with(n, round, g_image_rules.builtin_dir, "d", "(d) storage rules, UseBuiltin"));
        std::printf(" storage rules, blkid program...");
        std::fflush(stdout);
        rows.push_back(phase_writer_with(n, round, g_image_rules.exec_dir, "e", "(e) storage rules, UseProvider"));
      }
      for (auto& r : rows) {
        r.round = round;
        // Set on every row, (a) included, whose "x limit" is then 1.0.
        r.limit = limit.wall;
        results.push_back(r);
      }
    }
  }
  // Counts the block directory's other devices only after every phase has run.
  print_table(results, o.rounds, foreign_block_devices(largest));
  ::getloadavg(load, 3);
  std::printf("load at the end: %.2f\n", load[0]);
}

}  // namespace

int main(int argc, char** argv) {
  // Parsed before the handlers are set, since parse exits directly on bad input.
  g_options = parse(argc, argv);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls must return so the run can stop
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Line-buffered so each progress line shows at once even when stdout is a pipe; run flushes the
  // pieces without a newline itself.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  int status = 0;
  try {
    run(g_options);
  } catch (const Interrupted&) {
    std::fprintf(stderr, "\ninterrupted; cleaning up\n");
    // 130 is the shell's 128 + SIGINT status, used whichever of the three signals came.
    status = 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\ncoldplug_bench: %s\n", e.what());
    status = 1;
  }
  // Runs after success, failure and interrupt alike, and undoes whatever run had set up.
  cleanup(g_options.loop_threads);
  return status;
}
