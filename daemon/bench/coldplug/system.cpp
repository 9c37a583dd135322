/*
 * Process-level helpers for the coldplug benchmark. SIGINT, SIGTERM and SIGHUP only set a flag,
 * which interrupted and check_interrupt turn into an Interrupted exception at the caller's next
 * check. Also covered: errors raised as std::runtime_error, timing and sleeping, loop device
 * names, a thread pool fed by a shared counter, and /proc readings of a child's CPU and memory.
 * Finally, korvid and korvidctl are started by fork and execve with a filtered environment.
 * catch_signals must run before any check can see a signal.
 */
#include "system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace korvid::coldplug {
namespace {

// Set by on_signal and never cleared, so once any of the three signals has come every later check
// throws.
volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) { g_signal = sig; }

}  // namespace

void catch_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls must return so the run can stop
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return g_signal != 0; }

void check_interrupt() {
  // Each blocking loop of the benchmark calls this between waits; the exception unwinds to the
  // caller that does the cleanup.
  if (interrupted()) throw Interrupted();
}

std::string errno_text(int error) { return std::strerror(error); }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void sleep_for(double seconds) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  // The fractional part becomes nanoseconds: 0.002 gives tv_sec 0 and tv_nsec 2000000. The
  // remaining time nanosleep could report is dropped, so an interrupted sleep is not resumed.
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  ::nanosleep(&ts, nullptr);
}

// Index 0 is loop10000 and index 42 is loop10042.
std::string loop_name(int index) { return "loop" + std::to_string(kFirstLoop + index); }

int loop_index(std::string_view name, int count) {
  if (!name.starts_with("loop")) return -1;
  name.remove_prefix(4);
  // More than six digits is refused before the number could exceed an int.
  if (name.empty() || name.size() > 6) return -1;
  int number = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  const int index = number - kFirstLoop;
  // With count 50, loop10042 gives 42, while loop10050 (index 50) and loop9999 (index -1) give -1.
  return index >= 0 && index < count ? index : -1;
}

void parallel_for(int count, int threads, const std::function<void(int)>& body) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  // Threads are clamped to 1..count, so count 0 still starts one thread, which finds nothing to do
  // and ends.
  threads = std::max(1, std::min(threads, count));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // Each thread claims the next unclaimed index from the shared counter, so each index runs
      // exactly once and faster threads simply take more of them.
      for (int i = next++; i < count; i = next++) body(i);
    });
  }
  // All threads are joined before returning, so `next` and `body`, captured by reference, outlive
  // every use.
  for (auto& thread : pool) thread.join();
}

std::optional<ProcSample> sample_process(pid_t pid) {
  ProcSample sample;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: count from the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // close + 2 skips ") " so that the first token read is field 3.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) comes first here; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  // Ticks divided by the tick rate: 250 ticks at 100 per second give 2.5 s.
  sample.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    // atol skips the blanks after the label and stops at " kB", so the value is in KiB; a status
    // file that cannot be read leaves both figures at 0.
    if (line.starts_with("VmRSS:")) sample.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) sample.hwm_kib = std::atol(line.c_str() + 6);
  }
  return sample;
}

ProcSample must_sample(pid_t pid) {
  auto sample = sample_process(pid);
  if (!sample) fail("korvid (pid " + std::to_string(pid) + ") has gone away");
  return *sample;
}

void reset_peak_rss(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

bool socket_name_bound() {
  std::ifstream unix_sockets("/proc/net/unix");
  std::string line;
  while (std::getline(unix_sockets, line)) {
    // The bound name ends its /proc/net/unix line, so a suffix match finds it whichever columns
    // come before it.
    if (line.size() >= std::strlen(kSocketName) && line.ends_with(kSocketName)) return true;
  }
  return false;
}

std::vector<std::string> child_environment(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Only the benchmark decides the daemon's configuration.
    if (text.starts_with("KORVID_") || text.starts_with("NO_COLOR=")) continue;
    env.emplace_back(text);
  }
  // The settings follow the filtered inherited entries, so they are the only KORVID_ values the
  // child sees.
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output,
            bool die_with_parent) {
  // O_APPEND lets successive children share one log file. O_CLOEXEC keeps this descriptor out of
  // other children forked meanwhile; the dup2 copies in this child do not carry the flag, so they
  // survive execve.
  const int out = ::open(output.empty() ? "/dev/null" : output.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) fail("cannot open " + output + ": " + errno_text(errno));
  // The argument and environment arrays are built before fork, so the child needs no allocation
  // before execve.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Taken before fork: if the parent dies before prctl takes effect, getppid no longer matches and
  // the child exits 126 instead of running on.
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
    // Exit 126 marks a failed setup and 127 a failed execve; wait_child reports both as ordinary
    // exit statuses.
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::optional<int> wait_child(pid_t pid, double timeout, bool interruptible) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child killed by a signal maps to 128 plus the signal number, so SIGKILL gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // -1 means waitpid itself failed, for instance because the child had already been reaped.
    if (r < 0 && errno != EINTR) return -1;
    if (interruptible) check_interrupt();
    // With timeout 0 the child is checked once and nullopt follows at once if it still runs.
    if (Clock::now() >= deadline) return std::nullopt;
    // Polls every 2 ms until the child ends, the deadline passes or a signal interrupts.
    sleep_for(0.002);
  }
}

std::string read_text(const std::string& path, std::size_t limit) {
  std::ifstream in(path);
  // A file that cannot be opened yields an empty string.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace korvid::coldplug
