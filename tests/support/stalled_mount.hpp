#pragma once
// Test support: a directory served again through bindfs, a FUSE file system,
// whose server the test can stop (SIGSTOP) and resume (SIGCONT). While it is
// stopped, every access below the mount point that the kernel cannot answer
// from its caches waits in the kernel: a file there stands in for a disk
// (as the backing file of a loop device) or a sysfs attribute that does not
// answer.
//
// Mount in a mount namespace of the test's own: enter_private_mount_namespace()
// first, while the test process has one thread, so that nothing else on the
// machine ever sees a mount that hangs. bindfs runs as a child that the
// kernel kills when the test process's main thread ends (PR_SET_PDEATHSIG
// with SIGKILL, which ends a stopped process too), so a test that crashes
// leaves nothing hanging. stop() returns a guard that resumes the server
// when it goes: declare it after the loop devices and anything else that
// must not be torn down while reads hang. The destructor resumes, detaches
// the mount and ends bindfs.

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace korvid::testing {

// Moves the calling process into a mount namespace of its own whose mounts
// propagate nowhere. Empty on success, else why not. Needs root and a
// process with one thread.
inline std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  return {};
}

// The path of `program` on PATH; empty when it is not there.
inline std::string find_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

class StalledMount {
 public:
  // Resumes the server when it goes (or at resume()).
  class Stop {
   public:
    explicit Stop(StalledMount* mount) : mount_(mount) {}
    Stop(Stop&& other) noexcept : mount_(std::exchange(other.mount_, nullptr)) {}
    Stop& operator=(Stop&&) = delete;
    ~Stop() { resume(); }
    void resume() {
      if (mount_) mount_->resume();
      mount_ = nullptr;
    }

   private:
    StalledMount* mount_;
  };

  StalledMount(const std::filesystem::path& source, const std::filesystem::path& mountpoint)
      : mountpoint_(mountpoint) {
    const std::string bindfs = find_program("bindfs");
    if (bindfs.empty()) {
      error_ = "bindfs is not installed";
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      error_ = std::string("fork: ") + std::strerror(errno);
      return;
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::close_range(3, ~0U, 0);
      ::execl(bindfs.c_str(), "bindfs", "-f", source.c_str(), mountpoint.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "bindfs ended without mounting";
        return;
      }
      struct stat inside{}, outside{};
      if (::stat(mountpoint.c_str(), &inside) == 0 && ::stat((mountpoint / "..").c_str(), &outside) == 0 &&
          inside.st_dev != outside.st_dev) {
        mounted_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "bindfs did not mount within 10 s";
  }

  ~StalledMount() {
    if (pid_ < 0) return;
    resume();
    if (mounted_) ::umount2(mountpoint_.c_str(), MNT_DETACH);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  StalledMount(const StalledMount&) = delete;
  StalledMount& operator=(const StalledMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Stops the server and returns once it is stopped.
  [[nodiscard]] Stop stop() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
    stopped_ = true;
    return Stop(this);
  }
  void resume() {
    if (!stopped_) return;
    ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  std::filesystem::path mountpoint_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  bool stopped_ = false;
  std::string error_;
};

}  // namespace korvid::testing
