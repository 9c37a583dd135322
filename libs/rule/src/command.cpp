#include "rule/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "korvid/error_text.hpp"
#include "korvid/task_failure.hpp"
#include "korvid/unique_fd.hpp"
#include "korvid/utf8.hpp"

extern char** environ;

namespace rule {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

// The exit code reported for a child that a signal ended.
constexpr int kSignalledExitCode = std::numeric_limits<std::int32_t>::min();
// glibc 2.36 does not declare P_PIDFD in <sys/wait.h>; the kernel value is 3.
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);

// A direct system call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

const char* const kWaitFailure = "wait() failure";
// A provider's value is a property, not a data stream: a child that writes
// more is stopped rather than let it fill the daemon's memory.
constexpr std::size_t kMaxProviderOutput = 1024 * 1024;
const char* const kTimedOut = "Timed out";

using korvid::UniqueFd;

struct SpawnFileActions {
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t actions;
};

struct SpawnAttributes {
  SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t attributes;
};

struct Child {
  pid_t pid = -1;  // also the id of the child's process group
  UniqueFd pidfd;
  UniqueFd output;  // read end of the stdout pipe, when output is collected
};

struct Started {
  std::optional<Child> child;
  std::string error;  // the start failure's text when there is no child
};

// Last resort when the child cannot be watched through a pidfd: a plain
// thread that blocks in waitpid, so the child still never stays a zombie.
void reap_in_thread(pid_t pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// glibc's posix_spawn leaves its own internal signals (the real-time ones
// below SIGRTMIN) ignored in the child unless they are in the default set,
// and sigaddset refuses them; set their bits directly.
void add_internal_signal(sigset_t& set, int sig) {
  auto* words = reinterpret_cast<unsigned long*>(&set);
  constexpr int kBits = 8 * sizeof(unsigned long);
  words[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
}

Started start_child(const EngineSettings& settings, const std::string& command, bool collect_output) {
  if (settings.shell.empty()) return {std::nullopt, korvid::os_error_text(EINVAL)};

  std::vector<char*> argv;
  argv.reserve(settings.shell.size() + 2);
  for (const std::string& arg : settings.shell) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(const_cast<char*>(command.c_str()));
  argv.push_back(nullptr);

  SpawnFileActions file_actions;
  UniqueFd read_end, write_end;
  if (collect_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {std::nullopt, korvid::os_error_text(errno)};
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
    // dup2 clears close-on-exec on the copy, so only fd 1 reaches the child.
    if (int err = ::posix_spawn_file_actions_adddup2(&file_actions.actions, write_end.get(), STDOUT_FILENO))
      return {std::nullopt, korvid::os_error_text(err)};
  }
  // Every korvid descriptor is close-on-exec; this catches any that is not
  // (one opened by a library, or a race with a descriptor being created).
  if (int err = ::posix_spawn_file_actions_addclosefrom_np(&file_actions.actions, 3))
    return {std::nullopt, korvid::os_error_text(err)};

  SpawnAttributes attributes;
  sigset_t default_signals, empty_mask;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);  // korvid ignores SIGPIPE; SIG_IGN would survive exec
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) add_internal_signal(default_signals, sig);
  sigemptyset(&empty_mask);
  ::posix_spawnattr_setsigdefault(&attributes.attributes, &default_signals);
  ::posix_spawnattr_setsigmask(&attributes.attributes, &empty_mask);
  // A process group of its own (its id is the child's pid): whatever the
  // command starts can be signalled with it, and a signal meant for korvid's
  // group (a Ctrl-C on its terminal) does not reach it.
  ::posix_spawnattr_setpgroup(&attributes.attributes, 0);
  ::posix_spawnattr_setflags(&attributes.attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  if (int err = ::posix_spawnp(&pid, argv[0], &file_actions.actions, &attributes.attributes, argv.data(), environ))
    return {std::nullopt, korvid::os_error_text(err)};
  write_end.reset();

  Child child;
  child.pid = pid;
  child.pidfd = UniqueFd(open_pidfd(pid));  // close-on-exec by definition
  child.output = std::move(read_end);
  return {std::move(child), {}};
}

// How the wait for the child ended: its exit code, or nothing when waiting
// failed (or was cancelled, in which case nobody looks at the result).
using ExitCode = std::optional<int>;

// Waits for the child's exit but leaves it unreaped (WNOWAIT): while the
// ended child is not reaped its pid, which is also its process group's id,
// cannot be given to another process, so signalling the group stays safe
// until reap().
awaitable<ExitCode> wait_for_exit(stream_descriptor& pidfd) {
  for (;;) {
    boost::system::error_code ec;
    co_await pidfd.async_wait(stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::nullopt;
    siginfo_t info{};
    const int flags = WEXITED | WNOHANG | WNOWAIT;
    if (::waitid(kPidfdIdType, static_cast<id_t>(pidfd.native_handle()), &info, flags) != 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      co_return std::nullopt;
    }
    if (info.si_pid == 0) continue;  // woken before the exit was complete
    co_return info.si_code == CLD_EXITED ? info.si_status : kSignalledExitCode;
  }
}

// Reaps a child wait_for_exit has seen end; the last use of its group's id.
void reap(stream_descriptor& pidfd) {
  siginfo_t info{};
  while (::waitid(kPidfdIdType, static_cast<id_t>(pidfd.native_handle()), &info, WEXITED | WNOHANG) != 0 &&
         errno == EINTR) {
  }
}

// The command's whole process group: the shell and everything it started
// that did not leave the group. The result is ignored: the group may have
// ended in the meantime.
void signal_group(pid_t group, int sig) { (void)::kill(-group, sig); }

// Owns the pidfd until the child has ended and been reaped. With
// `kill_after`, the group gets SIGKILL once that time has passed; the child
// is reaped only after that, so the signal cannot reach a stranger.
awaitable<void> finish_group(stream_descriptor pidfd, pid_t group,
                             std::optional<std::chrono::milliseconds> kill_after) {
  if (kill_after) {
    asio::steady_timer timer(pidfd.get_executor(), *kill_after);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    signal_group(group, SIGKILL);
  }
  if (co_await wait_for_exit(pidfd)) reap(pidfd);
}

void report_escaped_exception(std::exception_ptr e) { korvid::report_task_failure("child reaper", e); }

void finish_in_background(stream_descriptor pidfd, pid_t group,
                          std::optional<std::chrono::milliseconds> kill_after = std::nullopt) {
  auto executor = pidfd.get_executor();
  asio::co_spawn(executor, finish_group(std::move(pidfd), group, kill_after), report_escaped_exception);
}

struct Finished {
  enum class Kind { Exited, WaitFailed, ReadFailed, OutputTooLarge };
  Kind kind = Kind::WaitFailed;
  int code = 0;
  std::string output;
  // The child ended, but something it started still held the output open
  // when the grace ran out.
  bool output_held = false;
};

awaitable<Finished> wait_only(stream_descriptor& pidfd) {
  ExitCode code = co_await wait_for_exit(pidfd);
  if (!code) co_return Finished{Finished::Kind::WaitFailed};
  co_return Finished{Finished::Kind::Exited, *code};
}

enum class ReadEnd { EndOfFile, Failed, TooLarge };

// Reads the output into `text` until its end, a read error, or more than
// the provider limit. Cancelled, it stops with what it has read so far.
awaitable<ReadEnd> read_output(stream_descriptor& output, std::string& text) {
  constexpr std::size_t kChunk = 16 * 1024;
  for (;;) {
    // One byte beyond the limit is enough to know it was passed.
    const std::size_t old_size = text.size();
    const std::size_t chunk = std::min(kChunk, kMaxProviderOutput + 1 - old_size);
    text.resize(old_size + chunk);
    boost::system::error_code ec;
    std::size_t n = co_await output.async_read_some(asio::buffer(text.data() + old_size, chunk),
                                                    asio::redirect_error(use_awaitable, ec));
    text.resize(old_size + n);
    if (ec == asio::error::eof) co_return ReadEnd::EndOfFile;
    if (ec) co_return ReadEnd::Failed;
    if (text.size() > kMaxProviderOutput) co_return ReadEnd::TooLarge;
  }
}

// The child's exit, then the grace: a background child it left holding the
// output open must not hold up the event until the limit.
awaitable<ExitCode> exit_then_grace(stream_descriptor& pidfd, std::chrono::milliseconds grace) {
  const ExitCode code = co_await wait_for_exit(pidfd);
  if (!code) co_return code;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  co_return code;
}

// Reads the output while waiting for the child. Done when the output has
// ended and the child has exited, or when the child has exited and the
// grace has passed with the output still open: then what was read is the
// output.
awaitable<Finished> collect_then_wait(stream_descriptor& output, stream_descriptor& pidfd,
                                      std::chrono::milliseconds grace) {
  Finished finished;
  // Named first (GCC bug 100611, see the README).
  auto reading = read_output(output, finished.output);
  auto ending = exit_then_grace(pidfd, grace);
  const std::variant<ReadEnd, ExitCode> first = co_await (std::move(reading) || std::move(ending));
  boost::system::error_code ignored;
  output.close(ignored);

  ExitCode code;
  if (first.index() == 0) {
    switch (std::get<0>(first)) {
      case ReadEnd::Failed:
        co_return Finished{Finished::Kind::ReadFailed};
      case ReadEnd::TooLarge:
        co_return Finished{Finished::Kind::OutputTooLarge};
      case ReadEnd::EndOfFile:
        break;
    }
    if (!korvid::is_valid_utf8(finished.output)) co_return Finished{Finished::Kind::ReadFailed};
    code = co_await wait_for_exit(pidfd);
  } else {
    code = std::get<1>(first);
    finished.output_held = code.has_value();
  }
  if (!code) co_return Finished{Finished::Kind::WaitFailed};
  finished.kind = korvid::is_valid_utf8(finished.output) ? Finished::Kind::Exited : Finished::Kind::ReadFailed;
  finished.code = *code;
  co_return finished;
}

// True when the limit was reached; false when the timer was cancelled.
awaitable<bool> expire_after(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

RuleError failed(const std::string& command, std::string message) {
  return RuleError::command_failed(command, std::move(message));
}

// Runs one child to its end or its time limit. Runs on a strand of its own,
// so the wait, the output reading and the timer never touch the descriptors
// from two threads at once.
awaitable<Result<std::string>> run_child(EngineSettings settings, std::string command, bool collect_output) {
  auto executor = co_await asio::this_coro::executor;
  Started started = start_child(settings, command, collect_output);
  if (!started.child) co_return failed(command, std::move(started.error));
  Child& child = *started.child;

  if (child.pidfd.get() < 0) {
    reap_in_thread(child.pid);
    co_return failed(command, kWaitFailure);
  }
  stream_descriptor pidfd(executor);
  boost::system::error_code ec;
  pidfd.assign(child.pidfd.get(), ec);
  if (ec) {
    reap_in_thread(child.pid);  // child.pidfd still owns the descriptor and closes it
    co_return failed(command, kWaitFailure);
  }
  child.pidfd.release();

  const pid_t group = child.pid;
  std::optional<stream_descriptor> output;
  if (collect_output) {
    output.emplace(executor);
    output->assign(child.output.get(), ec);
    if (ec) {
      finish_in_background(std::move(pidfd), group);
      co_return failed(command, kWaitFailure);
    }
    child.output.release();
  }

  std::variant<Finished, bool> outcome;
  // Named first (GCC bug 100611, see the README).
  auto deadline = expire_after(settings.timeout);
  if (output) {
    auto collected = collect_then_wait(*output, pidfd, settings.grace);
    outcome = co_await (std::move(collected) || std::move(deadline));
  } else {
    auto ended = wait_only(pidfd);
    outcome = co_await (std::move(ended) || std::move(deadline));
  }

  if (outcome.index() == 1) {
    // The whole group gets its chance to end, then no choice.
    signal_group(group, SIGTERM);
    finish_in_background(std::move(pidfd), group, settings.grace);
    co_return failed(command, kTimedOut);
  }
  Finished& finished = std::get<0>(outcome);
  // What is left holding the output is of no further use, and would
  // otherwise live on unwatched.
  if (finished.output_held) signal_group(group, SIGKILL);
  switch (finished.kind) {
    case Finished::Kind::OutputTooLarge:
      // Left alone, a child like `yes` would never end.
      signal_group(group, SIGKILL);
      finish_in_background(std::move(pidfd), group);
      co_return failed(command, kWaitFailure);
    case Finished::Kind::ReadFailed:
    case Finished::Kind::WaitFailed:
      finish_in_background(std::move(pidfd), group);
      co_return failed(command, kWaitFailure);
    case Finished::Kind::Exited:
      break;
  }
  reap(pidfd);
  if (finished.code != 0) co_return failed(command, fmt::format("process exited with code {}", finished.code));
  co_return std::move(finished.output);
}

awaitable<Result<std::string>> run_on_own_strand(EngineSettings settings, std::string command,
                                                 bool collect_output) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Named first (GCC bug 100611, see the README).
  auto child = run_child(std::move(settings), std::move(command), collect_output);
  co_return co_await asio::co_spawn(strand, std::move(child), use_awaitable);
}

awaitable<Result<void>> run_for_effect(EngineSettings settings, std::string command) {
  Result<std::string> result = co_await run_on_own_strand(std::move(settings), std::move(command), false);
  if (!result) co_return result.error();
  co_return Result<void>();
}

awaitable<Result<std::string>> run_for_output(EngineSettings settings, std::string command) {
  Result<std::string> result = co_await run_on_own_strand(std::move(settings), std::move(command), true);
  if (!result) co_return result.error();
  co_return std::string(korvid::trim_unicode_white_space(*result));
}

}  // namespace

// Plain functions, not coroutines: the settings are copied at the call, so
// the caller's object need not outlive the operation.
awaitable<Result<void>> run_command(const EngineSettings& settings, std::string command) {
  return run_for_effect(settings, std::move(command));
}

awaitable<Result<std::string>> run_command_for_output(const EngineSettings& settings, std::string command) {
  return run_for_output(settings, std::move(command));
}

}  // namespace rule
