#include "rule/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "engine_test_support.hpp"
#include "temp_dir.hpp"

namespace rule {
namespace {

using namespace std::chrono_literals;

std::string describe(const Result<void>& r) { return r ? "ok" : "error: " + r.error().text(); }
std::string describe(const Result<std::string>& r) { return r ? "value: " + *r : "error: " + r.error().text(); }

std::string failure(const std::string& command, const std::string& message) {
  return "error: Failed to execute command \"" + command + "\": " + message;
}

EngineSettings with_shell(std::vector<std::string> shell) {
  EngineSettings s;
  s.shell = std::move(shell);
  return s;
}

EngineSettings with_timeout(std::chrono::milliseconds limit = 300ms) {
  EngineSettings s;
  s.timeout = limit;
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The state letter of /proc/<pid>/stat, or nothing when the process is gone.
std::optional<char> process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  return stat[paren + 2];
}

// Waits (generously) until the process is gone: ended and reaped.
bool reaped_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_state(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whether the process has ended: gone, or a zombie nobody reaps (an
// orphan's new parent may never reap it).
bool ended(pid_t pid) {
  const std::optional<char> state = process_state(pid);
  return !state || *state == 'Z';
}

bool ended_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class Commands : public ::testing::Test {
 protected:
  // A path in the test's own directory; a case that reuses a name starts
  // without the previous case's file.
  std::string temp_path(const std::string& name) {
    std::string path = (dir_ / name).string();
    std::remove(path.c_str());
    return path;
  }
  // Reads the pid a command wrote with `echo $$ > file`.
  pid_t pid_from(const std::string& path) {
    const std::string text = read_file(path);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  // Declared first, so it goes after the workers have stopped.
  korvid::testing::TempDir dir_;
  testing::ThreadedIoContext io_;
};

TEST_F(Commands, RunForEffectJudgesTheExit) {
  struct Case {
    EngineSettings settings;
    std::string command;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "exit 0", "ok"},
      {{}, "true; false; true", "ok"},
      {{}, "exit 3", failure("exit 3", "process exited with code 3")},
      {{}, "kill -9 $$", failure("kill -9 $$", "process exited with code -2147483648")},
      {{}, "kill -TERM $$", failure("kill -TERM $$", "process exited with code -2147483648")},
      // The shell starts; only the program inside it is missing.
      {{}, "korvid-no-such-program", failure("korvid-no-such-program", "process exited with code 127")},
      {with_shell({"/nonexistent/sh", "-c"}), "true", failure("true", "No such file or directory (os error 2)")},
      {with_shell({"/etc/passwd", "-c"}), "true", failure("true", "Permission denied (os error 13)")},
      // The program is looked up in PATH; the command text is its last argument.
      {with_shell({"test", "-n"}), "text", "ok"},
      {with_shell({"test", "-z"}), "text", failure("text", "process exited with code 1")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(io_.run(run_command(c.settings, c.command))), c.expected) << c.command;
  }
}

TEST_F(Commands, RunForOutputTrimsAndJudges) {
  struct Case {
    std::string command;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"printf '  value \\n'", "value: value"},
      {"true", "value: "},
      {"printf ' a  b \\t\\n\\n'", "value: a  b"},
      // U+2003 EM SPACE, U+00A0 NO-BREAK SPACE, U+3000 around a non-ASCII value.
      {"printf '\\342\\200\\203\\302\\240\\303\\251t\\303\\251\\343\\200\\200'", "value: été"},
      {"printf '\\377\\376'", failure("printf '\\377\\376'", "wait() failure")},
      {"printf 'ok\\n\\377'", failure("printf 'ok\\n\\377'", "wait() failure")},
      {"echo partial; exit 2", failure("echo partial; exit 2", "process exited with code 2")},
      {"echo to-stderr >&2", "value: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(io_.run(run_command_for_output({}, c.command))), c.expected) << c.command;
  }
}

TEST_F(Commands, RunForOutputCollectsLargeOutput) {
  const Result<std::string> r = io_.run(run_command_for_output({}, "head -c 300000 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(*r, std::string(300000, 'a'));
}

// A provider's output is capped at 1 MiB: one byte more fails the command,
// and a child still writing is killed and reaped. Each command writes its
// pid first; the limit only guards against a runaway child should the cap
// not hold.
TEST_F(Commands, ProviderOutputBeyondOneMebibyteFailsAndEndsTheChild) {
  struct Case {
    std::string script;  // runs after the pid is written
    std::optional<std::size_t> accepted_size;
  };
  const std::vector<Case> cases = {
      {"head -c 1048576 /dev/zero | tr '\\0' a", 1048576},
      {"head -c 1048577 /dev/zero | tr '\\0' a", std::nullopt},
      {"yes | head -c 2000000", std::nullopt},
      {"exec cat /dev/zero", std::nullopt},
      {"exec yes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string pid_file = temp_path("big-output-pid");
    const std::string command = "echo $$ > " + pid_file + "; " + c.script;
    const Result<std::string> r = io_.run(run_command_for_output(with_timeout(20s), command));
    if (c.accepted_size) {
      ASSERT_TRUE(r) << describe(r);
      EXPECT_EQ(r->size(), *c.accepted_size);
    } else {
      EXPECT_EQ(describe(r), failure(command, "wait() failure"));
    }
    const pid_t pid = pid_from(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped_within(pid, 30s)) << "state " << process_state(pid).value_or('-');
  }
}

// Each command writes its pid, then outlives the 300 ms limit: SIGTERM ends
// it, or SIGKILL after the grace when it ignores SIGTERM; either way it is
// reaped, never left a zombie.
TEST_F(Commands, TimeOutEndsTheChildAndReapsIt) {
  for (const std::string script : {"exec sleep 30", "trap '' TERM; exec sleep 30"}) {
    SCOPED_TRACE(script);
    const std::string pid_file = temp_path("timeout-pid");
    const std::string command = "echo $$ > " + pid_file + "; " + script;
    EXPECT_EQ(describe(io_.run(run_command(with_timeout(), command))), failure(command, "Timed out"));
    const pid_t pid = pid_from(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped_within(pid, 30s)) << "state " << process_state(pid).value_or('-');
  }
}

// A command runs in a process group of its own, and the limit ends all of
// it: the shell gets SIGTERM with everything it started, and whatever
// ignores SIGTERM gets SIGKILL after a short grace. Each command writes the
// shell's pid and its background child's pid, then outlives the limit.
TEST_F(Commands, TimeOutEndsTheCommandsWholeProcessGroup) {
  struct Case {
    std::string name;
    std::string script;  // after the shell's pid is written; `$CHILD`: the background child's pid file
    bool for_output;
  };
  const std::vector<Case> cases = {
      {"command waiting for its child", "sleep 1000 & echo $! > $CHILD; wait", false},
      {"command whose child ignores SIGTERM", "(trap '' TERM; exec sleep 1000) & echo $! > $CHILD; wait", false},
      {"command ignoring SIGTERM itself", "trap '' TERM; sleep 1000 & echo $! > $CHILD; exec sleep 1000", false},
      {"provider still writing", "sleep 1000 & echo $! > $CHILD; while :; do echo x; sleep 0.05; done", true},
      {"provider with its output closed", "exec >&-; sleep 1000 & echo $! > $CHILD; wait", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shell_pid_file = temp_path("shell-pid");
    const std::string child_pid_file = temp_path("child-pid");
    const std::string command = "CHILD=" + child_pid_file + "; echo $$ > " + shell_pid_file + "; " + c.script;
    const std::string outcome = c.for_output ? describe(io_.run(run_command_for_output(with_timeout(), command)))
                                             : describe(io_.run(run_command(with_timeout(), command)));
    EXPECT_EQ(outcome, failure(command, "Timed out"));
    const pid_t shell = pid_from(shell_pid_file), child = pid_from(child_pid_file);
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(reaped_within(shell, 30s)) << "state " << process_state(shell).value_or('-');
    EXPECT_TRUE(ended_within(child, 30s)) << "state " << process_state(child).value_or('-');
  }
}

// A provider's shell that leaves a background child holding its output must
// not hold up the event for the whole limit nor lose the output: once the
// shell has ended, what it wrote is taken after a short grace, and the child
// is killed with the rest of the group. The limit is the default 30 s;
// "promptly" is checked only against it, with a wide margin.
TEST_F(Commands, ProviderReturnsOnceItsShellEndsThoughAChildHoldsTheOutput) {
  struct Case {
    std::string script;  // `$CHILD`: the background child's pid file
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sleep 1000 & echo $! > $CHILD; echo X=1", "value: X=1"},
      {"(trap '' TERM; exec sleep 1000) & echo $! > $CHILD; printf 'X=1'", "value: X=1"},
      {"sleep 1000 & echo $! > $CHILD; echo X=1; exit 4", "process exited with code 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string child_pid_file = temp_path("child-pid");
    const std::string command = "CHILD=" + child_pid_file + "; " + c.script;
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = describe(io_.run(run_command_for_output({}, command)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome, c.expected.starts_with("value: ") ? c.expected : failure(command, c.expected));
    EXPECT_LT(took, 20s) << "the event waited for the background child";
    const pid_t child = pid_from(child_pid_file);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ended_within(child, 30s)) << "state " << process_state(child).value_or('-');
  }
}

TEST_F(Commands, ProviderThatClosesItsOutputIsStillTimedOut) {
  const std::string pid_file = temp_path("closed-stdout-pid");
  const std::string command = "echo $$ > " + pid_file + "; exec >&-; exec sleep 30";
  EXPECT_EQ(describe(io_.run(run_command_for_output(with_timeout(), command))),
            failure(command, "Timed out"));
  const pid_t pid = pid_from(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(reaped_within(pid, 30s));
}

TEST_F(Commands, ProviderTimedOutWhileStillWriting) {
  const std::string command = "while :; do echo x; sleep 0.05; done";
  EXPECT_EQ(describe(io_.run(run_command_for_output(with_timeout(), command))),
            failure(command, "Timed out"));
}

// A descriptor korvid forgot to mark close-on-exec, and the pipes of
// concurrent commands, must not reach a child.
TEST_F(Commands, ChildrenInheritOnlyTheStandardStreams) {
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  const int leaked = ::fcntl(devnull, F_DUPFD, 60);  // no FD_CLOEXEC on the copy
  ::close(devnull);
  ASSERT_GE(leaked, 60);

  const std::string list = "ls /proc/self/fd";
  std::vector<std::future<Result<std::string>>> running;
  for (int i = 0; i < 6; ++i) running.push_back(io_.start(run_command_for_output({}, list)));
  for (auto& f : running) {
    const Result<std::string> r = testing::ThreadedIoContext::finish(std::move(f));
    ASSERT_TRUE(r) << describe(r);
    // 0, 1 (the pipe), 2, and the descriptor ls reads the listing with.
    EXPECT_EQ(*r, "0\n1\n2\n3");
  }
  const std::string file = temp_path("fd-list");
  EXPECT_EQ(describe(io_.run(run_command({}, list + " > " + file))), "ok");
  EXPECT_EQ(read_file(file), "0\n1\n2\n3\n");
  ::close(leaked);
}

// The mask of one "Sig...:" line of a /proc/<pid>/status text.
std::uint64_t signal_mask(const std::string& status, const std::string& field) {
  const auto at = status.find(field + ":\t");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

std::uint64_t bit(int sig) { return 1ULL << (sig - 1); }

TEST_F(Commands, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // The workers block SIGUSR1 and the process ignores SIGPIPE; the child
  // keeps only what the test process ignored before that.
  const std::uint64_t parent_ignored = signal_mask(read_file("/proc/self/status"), "SigIgn");
  ASSERT_NE(parent_ignored & bit(SIGPIPE), 0u);
  const Result<std::string> r = io_.run(run_command_for_output({}, "cat /proc/self/status"));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(signal_mask(*r, "SigBlk"), 0u);
  // glibc's two internal real-time signals (32, 33) are reset as well; a
  // parent started by posix_spawn may have them ignored.
  EXPECT_EQ(signal_mask(*r, "SigIgn"), parent_ignored & ~(bit(SIGPIPE) | bit(32) | bit(33)));
}

// A provider must not wait for unrelated children started at the same time
// (they would hold its pipe open if they inherited it).
TEST_F(Commands, ProviderReturnsWhileConcurrentCommandsRun) {
  const std::string release = temp_path("release");
  const std::string waiter = "while [ ! -e " + release + " ]; do sleep 0.02; done";
  std::vector<std::future<Result<void>>> waiters;
  std::vector<std::future<Result<std::string>>> providers;
  for (int i = 0; i < 4; ++i) {
    providers.push_back(io_.start(run_command_for_output({}, "sleep 0.1; echo value" + std::to_string(i))));
    waiters.push_back(io_.start(run_command({}, waiter)));
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(describe(testing::ThreadedIoContext::finish(std::move(providers[i]))),
              "value: value" + std::to_string(i));
  }
  for (auto& w : waiters) EXPECT_NE(w.wait_for(0s), std::future_status::ready);
  std::ofstream(release).put('\n');
  for (auto& w : waiters) EXPECT_EQ(describe(testing::ThreadedIoContext::finish(std::move(w))), "ok");
}

}  // namespace
}  // namespace rule
