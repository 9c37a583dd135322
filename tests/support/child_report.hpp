#pragma once
// Test support: running a piece of a test in a forked child process, for
// cases that damage process-wide state on purpose (a full descriptor table,
// a changed global). The child reports a text through a pipe; the parent
// returns it once the child has ended. Fork only while the test has no
// other threads that might hold a lock the child needs.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace korvid::testing {

// The text `body` returned in a child process, followed by the child's wait
// status when it did not exit with 0.
inline std::string report_from_child(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    const std::string text = body();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (child status " + std::to_string(status) + ")";
  return text;
}

// Lowers the descriptor limit to 64 and opens descriptors until one is
// refused; returns them, so closing n of them leaves exactly n free. errno
// is that of the refusal (EMFILE). For a child process only.
inline std::vector<int> fill_descriptor_table() {
  const rlimit low{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  return held;
}

}  // namespace korvid::testing
