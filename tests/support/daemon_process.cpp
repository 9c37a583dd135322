/*
 * Runs the daemon binary through posix_spawn with a merged environment and collects its output on
 * reader threads. spawn() builds the environment in layers: this process's variables, then fixed
 * entries, then the caller's map. It connects stdout and stderr to pipes and starts one reader per
 * pipe, or leaves stdout unread in stalled mode. drain() splits stdout into lines under mutex_ and
 * signals changed_, which wait_until() and wait_for_line() block on. wait_exit() and the
 * destructor reap the child and join the readers, and status_ marks that reaping is done.
 */
#include "daemon_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <cstring>
#include <random>
#include <stdexcept>

// The POSIX list of this process's variables, read to seed the child's environment.
extern char** environ;

namespace korvid::testing {

DaemonProcess::DaemonProcess(std::map<std::string, std::optional<std::string>> env, std::string binary) {
  spawn(std::move(env), std::move(binary), true);
}

DaemonProcess::DaemonProcess(std::map<std::string, std::optional<std::string>> env, LineHandler on_line,
                             std::string binary)
    : on_line_(std::move(on_line)) {
  spawn(std::move(env), std::move(binary), true);
}

DaemonProcess::DaemonProcess(std::map<std::string, std::optional<std::string>> env, StalledStdout) {
  // Stalled mode always runs the built daemon path and passes false, so no stdout reader is
  // started.
  spawn(std::move(env), KORVID_DAEMON_PATH, false);
}

void DaemonProcess::spawn(std::map<std::string, std::optional<std::string>> env, std::string binary,
                          bool drain_stdout) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    // Entries without '=' are skipped. Assigning to map keys makes later layers win, so the two
    // fixed entries below replace inherited values and the caller's map replaces those.
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  merged["NO_COLOR"] = "1";
  // The machine's /run/udev belongs to its own device manager: a test
  // daemon exports to libudev clients only where the test says.
  merged["KORVID_UDEV_ROOT"] = "";
  for (const auto& [key, value] : env) {
    // A nullopt value erases the key. For example, {"KORVID_SYSFS_ROOT", nullopt} drops an
    // inherited KORVID_SYSFS_ROOT.
    if (value) merged[key] = *value;
    else merged.erase(key);
  }
  std::vector<std::string> entries;
  for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  // envp points into `entries`, which must outlive the posix_spawn call; both live until spawn()
  // returns.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the daemon except the copies that dup2 places on
  // descriptors 1 and 2, because dup2 clears close-on-exec on the new descriptor.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The daemon starts with default SIGINT and SIGPIPE handling and an empty signal mask, whatever
  // this test process ignores or blocks. So SIGINT kills it until it installs its own handler,
  // which interrupt() relies on.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {binary.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed before this check so the readers see end-of-file once the
  // daemon exits. On failure the read ends are closed as well before throwing.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  if (drain_stdout) {
    // Each reader thread owns its read end and closes it when drain() returns.
    out_reader_ = std::thread([this, fd = out[0]] { drain(fd, true); });
  } else {
    // The read end is held open but never read, so the daemon's writes fill the pipe and then
    // block. The destructor closes it.
    stalled_stdout_ = out[0];
  }
  err_reader_ = std::thread([this, fd = err[0]] { drain(fd, false); });
}

// A daemon that was never reaped is killed and reaped here. Its exit closes the pipe write ends,
// which lets both readers reach end-of-file and be joined.
DaemonProcess::~DaemonProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (stalled_stdout_ >= 0) ::close(stalled_stdout_);
}

void DaemonProcess::drain(int fd, bool is_stdout) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried. End-of-file (zero) or any other error stops the
    // reader.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_stdout) {
      stderr_.append(buf, static_cast<std::size_t>(n));
    } else {
      // New bytes are appended to partial_ so a line split across reads is joined. For example,
      // reading "ab" and then "c\nd" yields the line "abc" and keeps "d".
      partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0, nl;
      while ((nl = partial_.find('\n', start)) != std::string::npos) {
        if (on_line_) on_line_(partial_.substr(start, nl - start));
        else lines_.push_back(partial_.substr(start, nl - start));
        start = nl + 1;
      }
      // Only complete lines are removed; the trailing fragment waits for the next read. A last
      // fragment without a newline is never handed on.
      partial_.erase(0, start);
    }
    // Waiters are woken after every chunk, including stderr chunks, and each rechecks its
    // predicate.
    changed_.notify_all();
  }
  ::close(fd);
}

// The predicate runs under mutex_ against lines_ each time drain() signals. The result is false if
// the predicate still fails at the timeout. With on_line_ set, lines_ stays empty.
bool DaemonProcess::wait_until(const std::function<bool(const std::vector<std::string>&)>& predicate,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return predicate(lines_); });
}

std::optional<std::string> DaemonProcess::wait_for_line(const std::string& text,
                                                        std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  // `found` is set inside the predicate, under the lock, to the oldest matching line. It stays
  // nullopt on timeout.
  wait_until(
      [&](const std::vector<std::string>& lines) {
        for (const auto& line : lines)
          if (line.find(text) != std::string::npos) {
            found = line;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

std::vector<std::string> DaemonProcess::lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while the reader keeps appending.
  return lines_;
}

std::string DaemonProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

// Polls with WNOHANG every 10 ms until the deadline. Once the child is reaped, the status is
// cached and later calls return it at once. The readers are joined first, so all output is in
// place when the status comes back.
std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads the SigCgt line of /proc/<pid>/status, a hex mask of caught signals in which signal n is
// bit n-1, so SIGINT (2) is bit 1. Returns false when the file or the line is missing.
bool DaemonProcess::catches_sigint() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    // substr(7) skips "SigCgt:", and stoull in base 16 skips the leading whitespace.
    return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
  }
  return false;
}

std::optional<int> DaemonProcess::interrupt(std::chrono::milliseconds timeout) {
  // Before its listener is installed SIGINT kills the daemon outright; wait
  // until the daemon catches it, which is when it has finished starting.
  if (!status_) {
    // The result of eventually is ignored: after a timeout SIGINT is sent anyway, and wait_exit
    // reports the outcome. A process that is already reaped gets no signal, and its cached status
    // is returned.
    eventually([this] { return catches_sigint(); }, timeout);
    ::kill(pid_, SIGINT);
  }
  return wait_exit(timeout);
}

// A failed open throws. A short or failed write throws only after the descriptor is closed.
void announce(const std::filesystem::path& device_dir, const std::string& action) {
  const auto path = device_dir / "uevent";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  const ssize_t n = ::write(fd, action.data(), action.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(action.size())) throw std::runtime_error("cannot write " + path.string());
}

// Polls every 20 ms until the deadline, then checks once more. A condition that turns true at the
// very end still counts, and a zero timeout still evaluates it once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace korvid::testing
