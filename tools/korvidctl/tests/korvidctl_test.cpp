// Runs the built korvidctl against fake servers on test-only socket names
// (KORVIDCTL_SOCKET) and over rule files, checking exit statuses and the
// exact output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/server.hpp"
#include "ipc/request.hpp"
#include "daemon_requests.hpp"
#include "korvid/abstract_socket.hpp"
#include "temp_dir.hpp"

// Declared here because the environment of this process is copied, filtered, into each spawned
// client below, and POSIX leaves this declaration to the program.
extern char** environ;

namespace korvidctl {
namespace {

namespace fs = std::filesystem;
using korvid::ipc::MethodResult;
using korvid::ipc::Request;
using korvid::ipc::RpcError;

// The name is unique per test process (its pid) and per call (the counter). Test binaries running
// at the same time, and successive fake daemons within one binary, therefore never bind or reach
// the same socket name. For example, the third call in process 4100 yields
// "korvidctl-test/4100/2".
std::string unique_name() {
  static std::atomic<int> counter{0};
  return "korvidctl-test/" + std::to_string(::getpid()) + "/" + std::to_string(counter++);
}

// ---------------------------------------------------------------------------
// Running the binary.

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out, err;
};

// Construction starts the client process with its standard output and standard error on two pipes.
// finish() must then be called once to collect both streams and reap the process.
class Ctl {
 public:
  // Spawns KORVIDCTL_PATH with the given arguments after the program name. The environment is this
  // process's own, minus the four variables the tests set themselves, plus extra_env. Throws if a
  // pipe or the spawn fails.
  Ctl(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_env) {
    int out[2], err[2];
    // Both pipes are close-on-exec, so the child inherits no pipe end by accident. The dup2
    // actions below clear that flag on the copies at descriptors 1 and 2, so the child still
    // writes into the pipes.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // argv_text owns the strings and argv only points into them, so argv_text must outlive the
    // posix_spawn call.
    std::vector<std::string> argv_text = {KORVIDCTL_PATH};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // Drops inherited test-controlled variables. A value set in the outer environment therefore
    // cannot point the client at another socket, sysfs tree, device root or rule directory; each
    // test passes its own through extra_env.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("KORVIDCTL_SOCKET=") && !entry.starts_with("KORVID_SYSFS_ROOT=") &&
          !entry.starts_with("KORVID_DEV_ROOT=") && !entry.starts_with("KORVID_EXTRA_RULE_DIRS="))
        env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, KORVIDCTL_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only the read ends. With its own write ends closed, a read returns
    // end-of-file once the child has exited and closed its copies.
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn");
  }

  // Reads both streams to their end and reaps the process; kills it after
  // a minute so that a hanging client fails the test instead of the suite.
  Outcome finish() {
    Outcome outcome;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Loops until both pipes reach end-of-file. drain sets a descriptor to -1 at that point, and
    // poll ignores negative descriptors, so a finished stream drops out of later polls.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      // poll only waits up to 100 ms for something to read. drain reads whatever is ready without
      // blocking, whatever poll reported.
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      // An interrupted poll just goes round again. Any other poll error stops reading, and waitpid
      // below still reaps the child.
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
      // Past the deadline the child is killed with SIGKILL, which closes its pipe ends so that the
      // next reads hit end-of-file. The failure is recorded against the test that spawned it.
      if (std::chrono::steady_clock::now() > limit) {
        ::kill(pid_, SIGKILL);
        ADD_FAILURE() << "korvidctl did not finish within a minute";
      }
      drain(out_fd_, outcome.out);
      drain(err_fd_, outcome.err);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A child killed by a signal, such as the SIGKILL above, has no exit status and is reported as
    // -1.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

 private:
  // Switches the descriptor to non-blocking mode and reads until the pipe is empty. A failed read
  // (nothing ready yet) leaves the descriptor open for the next round. End-of-file closes it and
  // sets the caller's copy to -1, which is why fd is taken by reference.
  static void drain(int& fd, std::string& into) {
    if (fd < 0) return;
    char buffer[4096];
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        ::close(fd);
        fd = -1;
      }
      return;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
};

// Runs the client to completion in one call. Where something must happen while the client runs,
// Ctl is used directly instead.
Outcome run_ctl(const std::vector<std::string>& arguments, const std::vector<std::string>& env = {}) {
  return Ctl(arguments, env).finish();
}

// ---------------------------------------------------------------------------
// A fake daemon: the real accept loop and request decoder, with answers the
// test chooses, recording every request it decoded.

class FakeDaemon {
 public:
  // Binds the name with the daemon's own bind_server and runs its accept loop, answering through
  // answer(), on an io_context served by two threads. Throws if the bind fails. Each
  // default-constructed daemon gets a fresh unique_name().
  explicit FakeDaemon(std::string name = unique_name()) : name_(std::move(name)) {
    auto listener = korvid::ipc::bind_server(context_.get_executor(), name_);
    if (!listener) throw std::system_error(listener.error());
    korvid::ipc::RequestHandler respond = [this](std::span<const std::uint8_t> body,
                                                 const korvid::ipc::PeerCredentials&) { return answer(body); };
    // The completion handler ignores how the accept loop ends, so a loop ended by context_.stop()
    // reports nothing.
    boost::asio::co_spawn(context_, korvid::ipc::run_accept_loop(std::move(*listener), respond, nullptr),
                          [](std::exception_ptr) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  // Stopping the context makes both run() calls return and abandons any request still waiting (see
  // idle_answer). The joins therefore never wait for that hour-long timer.
  ~FakeDaemon() {
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // The one variable to pass to run_ctl or Ctl so that the client connects to this daemon.
  std::string env() const { return "KORVIDCTL_SOCKET=" + name_; }

  // Returns a copy taken under the lock, because server threads append to the list concurrently.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> names;
    for (const auto& request : requests()) names.emplace_back(korvid::ipc::method_name(request));
    return names;
  }

  // A value the test sets and the server threads read. The client process
  // orders the two, but the thread checker cannot see that, so both sides
  // take a lock.
  template <class T>
  class Guarded {
   public:
    // Not explicit, so member initializers and tests can assign a T directly. Anything convertible
    // to T works too, such as an RpcError assigned to a Guarded<MethodResult>.
    Guarded(T value) : value_(std::move(value)) {}
    Guarded& operator=(T value) {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      return *this;
    }
    // Returns a copy, so the caller uses the value after the lock is released.
    T get() const {
      std::lock_guard lock(mutex_);
      return value_;
    }

   private:
    mutable std::mutex mutex_;
    T value_;
  };

  // Answers; set before the client runs. list_answer gets the number of
  // earlier ListDevices requests and the condition.
  Guarded<MethodResult> trigger_answer = MethodResult(nullptr);
  // list_answer gets 0 for the first ListDevices request, 1 for the second, and so on, together
  // with the decoded condition. A test can therefore answer successive list calls differently.
  Guarded<MethodResult> reload_answer = MethodResult(nullptr);
  Guarded<std::function<MethodResult(int, const rule::When&)>> list_answer =
      std::function<MethodResult(int, const rule::When&)>(
          [](int, const rule::When&) { return MethodResult(std::vector<std::string>{}); });
  // idle_answer answers every request that is not Trigger, ReloadRules or ListDevices, for
  // instance Settle.
  Guarded<std::optional<MethodResult>> idle_answer = std::optional<MethodResult>(MethodResult(nullptr));  // nullopt: never answers
  // When true, each request is still recorded, and then the handler throws instead of answering.
  // RepliesThatMakeNoSenseFail expects the client to report that the connection closed without an
  // answer.
  Guarded<bool> close_without_answer = false;

 private:
  // A body that does not decode gets BadRequest and is not recorded. Every decoded request is
  // recorded before any answer is chosen.
  boost::asio::awaitable<MethodResult> answer(std::span<const std::uint8_t> body) {
    auto request = korvid::ipc::decode_request(body);
    if (!request) co_return RpcError::BadRequest;
    // The count is taken under the same lock as the push, before this request is added. Two list
    // requests arriving together therefore still see distinct counts.
    int earlier_lists = 0;
    {
      std::lock_guard lock(mutex_);
      for (const auto& r : requests_) earlier_lists += std::holds_alternative<korvid::ipc::ListDevices>(r);
      requests_.push_back(*request);
    }
    // Checked only after recording, so requests() shows what arrived even on a dropped connection.
    if (close_without_answer.get()) throw std::runtime_error("fake daemon drops the connection");
    if (std::holds_alternative<korvid::ipc::Trigger>(*request)) co_return trigger_answer.get();
    if (std::holds_alternative<korvid::ipc::ReloadRules>(*request)) co_return reload_answer.get();
    if (const auto* list = std::get_if<korvid::ipc::ListDevices>(&*request))
      co_return list_answer.get()(earlier_lists, list->condition);
    // With idle_answer empty the handler waits on a one-hour timer. This keeps the connection open
    // without a reply, so the client's own --timeout decides the outcome. The final co_return is
    // reached only if the timer ever fires.
    if (const auto idle = idle_answer.get()) co_return *idle;
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return nullptr;
  }

  std::string name_;
  std::mutex mutex_;
  // Every decoded request in arrival order, guarded by mutex_.
  std::vector<Request> requests_;
  boost::asio::io_context context_;
  std::vector<std::thread> threads_;
};

// Decodes a case's expected condition from its JSON form. Malformed expected text throws, so the
// test fails instead of comparing against nothing.
rule::When json_condition(const std::string& text) {
  auto condition = korvid::ipc::decode_condition(text);
  if (!condition) throw std::invalid_argument(text);
  return *condition;
}

using korvid::testing::kSettle;
using korvid::testing::kTrigger;

// ---------------------------------------------------------------------------

TEST(KorvidctlList, PrintsOnePathPerLineOrOneJsonArray) {
  FakeDaemon daemon;
  daemon.list_answer = [](int, const rule::When&) {
    return MethodResult(std::vector<std::string>{"/devices/a", "/devices/b c"});
  };

  // Paths are printed verbatim, one per line, including the space in "/devices/b c".
  auto outcome = run_ctl({"list"}, {daemon.env()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "/devices/a\n/devices/b c\n");
  EXPECT_EQ(outcome.err, "");

  outcome = run_ctl({"list", "--json"}, {daemon.env()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "[\"/devices/a\",\"/devices/b c\"]\n");

  // An empty list prints nothing in the line form but "[]" in the JSON form.
  daemon.list_answer = [](int, const rule::When&) { return MethodResult(std::vector<std::string>{}); };
  outcome = run_ctl({"list"}, {daemon.env()});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  outcome = run_ctl({"list", "--json"}, {daemon.env()});
  EXPECT_EQ(outcome.out, "[]\n");
}

// Without a condition argument the client sends True, whose JSON form is the quoted string "True".
// A template such as "{KERNEL}" travels unexpanded, in its list form.
TEST(KorvidctlList, SendsTheConditionInItsJsonForm) {
  const struct {
    std::vector<std::string> arguments;
    std::string sent;  // the condition the daemon must receive, as JSON
  } cases[] = {
      {{"list"}, R"("True")"},
      {{"list", R"(All([Match("SUBSYSTEM", "block"), PartMatch("DEVNAME", "loop")]))"},
       R"({"All":[{"Match":["SUBSYSTEM","block"]},{"PartMatch":["DEVNAME","loop"]}]})"},
      {{"list", R"(Not(Match("DEVNAME", ["{KERNEL}"])))"}, R"({"Not":{"Match":["DEVNAME",["{KERNEL}"]]}})"},
      {{"list", "--json-condition", R"({"Any":[{"PartMatch":["DEVNAME","tty"]},"False"]})"},
       R"({"Any":[{"PartMatch":["DEVNAME","tty"]},"False"]})"},
  };
  for (const auto& c : cases) {
    // A fresh daemon per case, so requests() holds exactly the one ListDevices request of that
    // run.
    FakeDaemon daemon;
    const auto outcome = run_ctl(c.arguments, {daemon.env()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(daemon.requests(), std::vector<Request>{korvid::ipc::ListDevices{json_condition(c.sent)}}) << c.sent;
  }
}

TEST(KorvidctlList, BadConditionsAreUsageErrorsAndNothingIsSent) {
  FakeDaemon daemon;
  // "1:18" points at the closing parenthesis of Match("SUBSYSTEM"), where the tuple ends after one
  // element. Plain True is not JSON at all, so --json-condition rejects it even though it is a
  // valid condition in the other notation.
  const struct {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"list", R"(Match("SUBSYSTEM"))"},
       "korvidctl: invalid condition: 1:18: invalid length 1, expected tuple variant When::Match with 2 elements\n"},
      {{"list", "Maybe"},
       "korvidctl: invalid condition: 1:1: unknown variant `Maybe`, expected one of `All`, `Any`, `Not`, `True`, "
       "`False`, `Match`, `PartMatch`\n"},
      {{"list", "--json-condition", R"({"Match":["SUBSYSTEM"]})"},
       "korvidctl: invalid --json-condition: not a condition in the JSON form\n"},
      {{"list", "--json-condition", "True"}, "korvidctl: invalid --json-condition: not a condition in the JSON form\n"},
  };
  // Usage errors exit with 2. One daemon serves all cases, so its empty request list at the end
  // shows that no case sent anything.
  for (const auto& c : cases) {
    const auto outcome = run_ctl(c.arguments, {daemon.env()});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_TRUE(daemon.requests().empty());
}

// Every answer is set to the error, so a case need not know which method its command sends; settle
// goes through idle_answer. Permission errors for reload and for trigger --scope all get an
// explanation naming the command. Every case ends with status 1.
TEST(KorvidctlReplies, ErrorRepliesArePrintedByNameWithStatusOne) {
  const struct {
    std::vector<std::string> arguments;
    RpcError error;
    std::string err;
  } cases[] = {
      {{"trigger"}, RpcError::BadRequest, "korvidctl: the daemon answered /Tessaro/BadRequest@TESSARO_LITE_1\n"},
      {{"reload"}, RpcError::PermissionDenied,
       "korvidctl: permission denied: reload needs root (the daemon answered "
       "/Tessaro/PermissionDenied@TESSARO_LITE_1)\n"},
      {{"trigger", "--scope", "all"}, RpcError::PermissionDenied,
       "korvidctl: permission denied: trigger needs root (the daemon answered "
       "/Tessaro/PermissionDenied@TESSARO_LITE_1)\n"},
      {{"settle"}, RpcError::NotImplemented, "korvidctl: the daemon answered /Tessaro/NotImplemented@TESSARO_LITE_1\n"},
      {{"list"}, RpcError::DeliveryError, "korvidctl: the daemon answered /Tessaro/DeliveryError@TESSARO_LITE_1\n"},
      {{"reload"}, RpcError::BadReply, "korvidctl: the daemon answered /Tessaro/BadReply@TESSARO_LITE_1\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.trigger_answer = c.error;
    daemon.reload_answer = c.error;
    daemon.idle_answer = c.error;
    // The lambda captures c by reference. It runs only during this iteration's run_ctl, while c is
    // alive.
    daemon.list_answer = [&](int, const rule::When&) { return MethodResult(c.error); };
    const auto outcome = run_ctl(c.arguments, {daemon.env()});
    EXPECT_EQ(outcome.status, 1) << c.arguments[0];
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

// A server that another user bound under the name: korvidctl sends it
// nothing, since it could answer anything.
TEST(KorvidctlConnect, RefusesAServerThatIsNotRoot) {
  // The child process binds the name as a non-root user, and the expected message quotes that uid.
  // Changing uid needs privilege: if setgid or setuid fails, the child exits at once and the wait
  // for its ready byte fails the test.
  const std::string name = unique_name();
  int ready[2];
  // Through this pipe the child writes "r" once it is listening, so the client starts only after
  // the name exists. It also writes "x" for every byte any client sends it.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t impostor = ::fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) {
    // The group is changed first, because after giving up root the process could no longer change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const auto address = korvid::abstract_address(name);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Any setup failure ends the child, which the parent then sees as end-of-file instead of "r".
    if (!address || fd < 0 || ::bind(fd, address->get(), address->length) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    // Serves until the parent kills it. Each byte received would show up as one "x" in the pipe.
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      char byte;
      while (client >= 0 && ::read(client, &byte, 1) == 1) (void)::write(ready[1], "x", 1);  // anything it was told
      if (client >= 0) ::close(client);
    }
  }
  ::close(ready[1]);
  // The parent closed its own write end, so once the child is killed, reading this pipe returns
  // end-of-file only if no "x" was ever written.
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Both a single request and the trigger-then-settle path must be refused with status 1 and the
  // same message.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"list"}, {"trigger", "--settle", "--timeout", "5"}}) {
    const auto outcome = run_ctl(arguments, {"KORVIDCTL_SOCKET=" + name});
    EXPECT_EQ(outcome.status, 1) << arguments[0];
    EXPECT_EQ(outcome.err, "korvidctl: refusing to talk to the server on \"" + name +
                               "\": it runs as uid 65534, not as root, so it is not korvid\n");
  }
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
  // The impostor received no request byte.
  EXPECT_EQ(::read(ready[0], &byte, 1), 0);
  ::close(ready[0]);
}

// A thousand paths of 100 characters each, over 100,000 bytes in all, make a reply too large for
// one frame. The client must print the daemon's BadReply fallback with its explanation and nothing
// on standard output.
TEST(KorvidctlReplies, TooLargeListIsExplained) {
  // The real server sends its fixed fallback for a reply beyond one frame.
  FakeDaemon daemon;
  daemon.list_answer = [](int, const rule::When&) {
    return MethodResult(std::vector<std::string>(1000, std::string(100, 'd')));
  };
  const auto outcome = run_ctl({"list"}, {daemon.env()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "korvidctl: the daemon answered /Tessaro/BadReply@TESSARO_LITE_1: the reply was too large to send; "
            "narrow the condition\n");
  EXPECT_EQ(outcome.out, "");
}

// Each reply has the wrong shape for its command: an object or a mixed array for list, an array
// for reload, a string for trigger. The client echoes the reply as compact JSON in its message and
// exits with 1.
TEST(KorvidctlReplies, RepliesThatMakeNoSenseFail) {
  const struct {
    std::vector<std::string> arguments;
    MethodResult answer;
    std::string err;
  } cases[] = {
      {{"list"}, nlohmann::json{{"x", 1}}, "korvidctl: unexpected reply from korvid: {\"x\":1}\n"},
      {{"list"}, nlohmann::json::array({"/a", 2}), "korvidctl: unexpected reply from korvid: [\"/a\",2]\n"},
      {{"reload"}, nlohmann::json::array(), "korvidctl: unexpected reply from korvid: []\n"},
      {{"trigger"}, "done", "korvidctl: unexpected reply from korvid: \"done\"\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.trigger_answer = c.answer;
    daemon.reload_answer = c.answer;
    daemon.list_answer = [&](int, const rule::When&) { return c.answer; };
    const auto outcome = run_ctl(c.arguments, {daemon.env()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
  }

  // A daemon that records the request and then drops the connection.
  FakeDaemon closing;
  closing.close_without_answer = true;
  const auto outcome = run_ctl({"reload"}, {closing.env()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "korvidctl: korvid closed the connection without answering\n");
}

// Nothing is bound under a fresh unique name, so the connection is refused and every command exits
// with 3. trigger --settle, which keeps retrying the connection (see
// SettleRetriesTheConnectionWhileTheDaemonStarts), gets a 0.3-second timeout so that its case ends
// quickly.
TEST(KorvidctlConnect, NoDaemonListeningExitsWithThree) {
  const std::string env = "KORVIDCTL_SOCKET=" + unique_name();
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"list"}, {"reload"}, {"settle"}, {"trigger"}, {"trigger", "--settle", "--timeout", "0.3"}}) {
    const auto outcome = run_ctl(arguments, {env});
    EXPECT_EQ(outcome.status, 3) << arguments[0];
    EXPECT_EQ(outcome.err,
              "korvidctl: cannot connect to korvid (is the daemon running?): Connection refused (os error 111)\n");
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(KorvidctlSettle, SettlesOrGivesUp) {
  FakeDaemon daemon;
  // The default idle_answer answers Settle at once, so this run succeeds silently.
  auto outcome = run_ctl({"settle"}, {daemon.env()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_EQ(daemon.methods(), std::vector<std::string>{kSettle});

  // Settle now gets no answer. The client gives up after its 0.5-second timeout with status 1,
  // naming that time in its message.
  daemon.idle_answer = std::nullopt;
  outcome = run_ctl({"settle", "--timeout", "0.5"}, {daemon.env()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "korvidctl: gave up after 0.5 seconds: korvid is still busy\n");
}

class KorvidctlTrigger : public ::testing::Test {
 protected:
  // korvidctl itself never reads sysfs any more; the setting only travels.
  std::string sysfs_env() const { return "KORVID_SYSFS_ROOT=" + root_.path().native(); }
  // An empty temporary directory whose path travels to the daemon as KORVID_SYSFS_ROOT.
  korvid::testing::TempDir root_;
};

TEST_F(KorvidctlTrigger, SendsScopeAndActionAndReturnsAfterTheWalk) {
  FakeDaemon daemon;
  // Scope and action travel exactly as given. The next run shows the defaults: scope "devices",
  // action "add".
  const auto outcome = run_ctl({"trigger", "--scope", "all", "--action", "change"}, {daemon.env(), sysfs_env()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_EQ(daemon.requests(), (std::vector<Request>{korvid::ipc::Trigger{"all", "change"}}));

  FakeDaemon defaults;
  EXPECT_EQ(run_ctl({"trigger"}, {defaults.env(), sysfs_env()}).status, 0);
  EXPECT_EQ(defaults.requests(), (std::vector<Request>{korvid::ipc::Trigger{"devices", "add"}}));

  // Subsystems travel in the order given; without any the request has none
  // (not an empty list, which would name no device at all).
  FakeDaemon filtered;
  EXPECT_EQ(run_ctl({"trigger", "--subsystem", "block", "--subsystem", "net"}, {filtered.env(), sysfs_env()}).status,
            0);
  EXPECT_EQ(filtered.requests(), (std::vector<Request>{korvid::ipc::Trigger{
                                     "devices", "add", std::vector<std::string>{"block", "net"}}}));
}

// For each action the daemon must see Trigger first and then Settle, and nothing else.
TEST_F(KorvidctlTrigger, SettleAsksTheDaemonToSettleAfterTheWalk) {
  for (const std::string action : {"add", "change", "remove"}) {
    FakeDaemon daemon;
    const auto outcome = run_ctl({"trigger", "--action", action, "--settle"}, {daemon.env(), sysfs_env()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out + outcome.err, "");
    EXPECT_EQ(daemon.requests(), (std::vector<Request>{korvid::ipc::Trigger{"devices", action}, korvid::ipc::Settle{}}));
  }
}

// The walk is answered but Settle never is. After 0.8 seconds the client gives up, having sent
// exactly Trigger and then Settle.
TEST_F(KorvidctlTrigger, SettleGivesUpWhenTheDaemonStaysBusy) {
  FakeDaemon busy;
  busy.idle_answer = std::nullopt;
  const auto outcome = run_ctl({"trigger", "--settle", "--timeout", "0.8"}, {busy.env(), sysfs_env()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "korvidctl: gave up after 0.8 seconds: korvid is still busy\n");
  EXPECT_EQ(busy.methods(), (std::vector<std::string>{kTrigger, kSettle}));

  // A failed walk is reported and nothing waits for it.
  FakeDaemon refusing;
  refusing.trigger_answer = RpcError::BadRequest;
  const auto refused = run_ctl({"trigger", "--settle"}, {refusing.env(), sysfs_env()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refusing.methods(), (std::vector<std::string>{kTrigger}));
}

// The client starts while nothing is bound under the name, and the daemon appears 400 ms later.
// Success, with both requests received, shows the client retried the connection rather than
// exiting with 3. The 60-second timeout leaves ample time for that.
TEST_F(KorvidctlTrigger, SettleRetriesTheConnectionWhileTheDaemonStarts) {
  const std::string name = unique_name();
  // Ctl is used directly, not run_ctl, because finish() may only be called once the daemon below
  // has started.
  Ctl client({"trigger", "--settle", "--timeout", "60"}, {"KORVIDCTL_SOCKET=" + name, sysfs_env()});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  FakeDaemon daemon(name);
  const auto outcome = client.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(daemon.methods(), (std::vector<std::string>{kTrigger, kSettle}));
}

// ---------------------------------------------------------------------------

class KorvidctlVerify : public ::testing::Test {
 protected:
  // Binary mode writes the bytes exactly as given, including one case's non-UTF-8 byte. The
  // temporary stream closes and flushes at the end of the statement, before the path is returned.
  // The full path is returned because the client prints paths that way.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).native();
  }

  korvid::testing::TempDir dir_;
};

TEST_F(KorvidctlVerify, GoodFilesPassQuietly) {
  const auto a = write("10-a.rules", R"([Rule(when: Match("SUBSYSTEM", "block"), actions: [Set("GROUP", "disk")])])");
  const auto b = write("20-b.rules", "// nothing yet\n[]\n");
  // Without --verbose, passing files print nothing at all.
  auto outcome = run_ctl({"verify", a, b});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out + outcome.err, "");

  // The directory now also holds a hidden file and a subdirectory. Both are skipped, so only the
  // two rule files are reported, in name order.
  write(".hidden", "not rules at all");
  fs::create_directory(dir_ / "subdir");
  outcome = run_ctl({"verify", "--verbose", dir_.path().native()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, a + ": ok\n" + b + ": ok\n");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(KorvidctlVerify, EachErrorIsPrintedAsFileLineColumnMessage) {
  const auto good = write("10-good.rules", "[]");
  const auto syntax = write("20-syntax.rules", "[\n  Rule(when: Maybe, actions: [])\n]\n");
  const auto missing_field = write("30-field.rules", "[\n  Rule(when: True)\n]");
  const auto not_utf8 = write("40-bytes.rules", "[\xff]");
  const std::string absent = (dir_ / "absent.rules").native();

  auto outcome = run_ctl({"verify", "--verbose", good, syntax, missing_field, not_utf8, absent});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, good + ": ok\n");
  EXPECT_EQ(outcome.err,
            syntax + ":2:14: unknown variant `Maybe`, expected one of `All`, `Any`, `Not`, `True`, `False`, `Match`, "
                     "`PartMatch`\n" +
                missing_field + ":2:18: missing field `actions`\n" + not_utf8 + ": invalid data\n" + absent +
                ": No such file or directory (os error 2)\n");

  // A directory: its regular, non-hidden entries in name order.
  outcome = run_ctl({"verify", dir_.path().native()});
  // absent.rules is not in the directory, so the directory run reports only the three broken
  // files. Without --verbose the good file prints nothing.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            syntax + ":2:14: unknown variant `Maybe`, expected one of `All`, `Any`, `Not`, `True`, `False`, `Match`, "
                     "`PartMatch`\n" +
                missing_field + ":2:18: missing field `actions`\n" + not_utf8 + ": invalid data\n");
  EXPECT_EQ(outcome.out, "");

  // Only the failing file is reported, and one failure is enough for status 1.
  outcome = run_ctl({"verify", good, absent});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, absent + ": No such file or directory (os error 2)\n");
}

// A top-level "|" binds korvid's anchors to the first and last branch only:
// verify warns on standard error and still succeeds. Grouped, bracketed,
// escaped and quoted bars are no alternation at the top.
TEST_F(KorvidctlVerify, TopLevelAlternationInAPatternIsAWarning) {
  // Builds the expected Match warning from a pattern and the meaning of its branches, in the
  // client's wording.
  const auto match_warning = [](const std::string& pattern, const std::string& meaning) {
    return "warning: Match pattern \"" + pattern +
           "\" has \"|\" outside any parentheses; korvid anchors it as \"^\" + pattern + \"$\", so it means " +
           meaning + "; write \"(" + pattern + ")\" to match the whole value";
  };
  // In "1:24", column 24 is the pattern's opening quote, since "[Rule(when: Match("X", " is 23
  // characters long; PartMatch is four letters longer, hence 28. In r"a\\|b" the backslash escapes
  // a backslash and leaves a top-level bar, while in r"a\|b" it escapes the bar itself.
  const struct {
    std::string condition;  // as written in the rule file
    std::vector<std::string> warnings;  // each "LINE:COLUMN: warning: ..."
  } cases[] = {
      {R"~(Match("X", "a|b"))~", {"1:24: " + match_warning("a|b", R"~("^a" or "b$")~")}},
      {R"~(Match("X", "sd[a-z]|nvme.*|vd[a-z]"))~",
       {"1:24: " + match_warning("sd[a-z]|nvme.*|vd[a-z]", R"~("^sd[a-z]" or "nvme.*" or "vd[a-z]$")~")}},
      {R"~(Match("X", r"a\\|b"))~", {"1:24: " + match_warning(R"~(a\\|b)~", R"~("^a\\" or "b$")~")}},
      {R"~(Match("X", "(?i)a|b"))~", {"1:24: " + match_warning("(?i)a|b", R"~("^(?i)a" or "b$")~")}},
      {R"~(Match("X", "a|"))~", {"1:24: " + match_warning("a|", R"~("^a" or "$")~")}},
      {R"~(Match("X", "(a|b)"))~", {}},
      {R"~(Match("X", "x((a)|b)y"))~", {}},
      {R"~(Match("X", "[|]"))~", {}},
      {R"~(Match("X", "[]|]"))~", {}},
      {R"~(Match("X", "[^]|]"))~", {}},
      {R"~(Match("X", "[[:alpha:]|]"))~", {}},
      {R"~(Match("X", r"\|"))~", {}},
      {R"~(Match("X", r"a\|b"))~", {}},
      {R"~(Match("X", r"\Qa|b\E"))~", {}},
      {R"~(Match("X", "sda"))~", {}},
      {R"~(Match("X|Y", "a"))~", {}},      // a key is no pattern
      {R"~(Match("X", ["{A}|b"]))~", {}},  // a template is checked when it runs
      {R"~(PartMatch("X", "a|b"))~", {}},  // not anchored by korvid: any part matches
      {R"~(PartMatch("X", "^a|b$"))~",
       {"1:28: warning: PartMatch pattern \"^a|b$\" has \"|\" outside any parentheses, so its anchors hold for one "
        "branch each: it means \"^a\" or \"b$\"; write \"^(a|b)$\" to anchor every branch"}},
      {R"~(PartMatch("X", "^a|b"))~",
       {"1:28: warning: PartMatch pattern \"^a|b\" has \"|\" outside any parentheses, so its anchors hold for one "
        "branch each: it means \"^a\" or \"b\"; write \"^(a|b)\" to anchor every branch"}},
      {R"~(PartMatch("X", r"a|b\$"))~", {}},
      {R"~(All([True, Any([False, Not(Match("X", "x|y"))]), Not(Not(Match("Y", "(p|q)")))]))~",
       {"1:51: " + match_warning("x|y", R"~("^x" or "y$")~")}},
      {R"~(Any([Match("A", "a|b"), All([PartMatch("B", "^c|d$"), Match("C", "e|f")])]))~",
       {"1:29: " + match_warning("a|b", R"~("^a" or "b$")~"),
        "1:57: warning: PartMatch pattern \"^c|d$\" has \"|\" outside any parentheses, so its anchors hold for one "
        "branch each: it means \"^c\" or \"d$\"; write \"^(c|d)$\" to anchor every branch",
        "1:78: " + match_warning("e|f", R"~("^e" or "f$")~")}},
  };
  // Every case overwrites the same file. Warnings never fail verify without --strict, so each case
  // must still end with status 0 and an "ok".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    const auto file = write("50-case.rules", "[Rule(when: " + c.condition + ", actions: [])]");
    std::string expected_err;
    for (const auto& warning : c.warnings) expected_err += file + ":" + warning + "\n";
    const auto outcome = run_ctl({"verify", "--verbose", file});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, file + ": ok\n");
    EXPECT_EQ(outcome.err, expected_err);
  }
}

// Warnings of a directory's files come per file; errors still fail.
TEST_F(KorvidctlVerify, WarningsDoNotChangeTheExitStatus) {
  // Column 30 is the opening quote of "null|zero". Without --verbose nothing goes to standard
  // output, and the broken file alone makes the status 1.
  const auto warned = write("10-warned.rules", R"([Rule(when: Match("DEVNAME", "null|zero"), actions: [])])");
  const auto broken = write("20-broken.rules", "[\n  Rule(when: Maybe, actions: [])\n]\n");
  const auto outcome = run_ctl({"verify", dir_.path().native()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, warned + ":1:30: warning: Match pattern \"null|zero\" has \"|\" outside any parentheses; korvid "
                                  "anchors it as \"^\" + pattern + \"$\", so it means \"^null\" or \"zero$\"; write "
                                  "\"(null|zero)\" to match the whole value\n" +
                             broken + ":2:14: unknown variant `Maybe`, expected one of `All`, `Any`, `Not`, `True`, "
                                      "`False`, `Match`, `PartMatch`\n");
}

// What korvid would misread, at the operand's line and column: a pattern
// RE2 rejects is an error; the rest are warnings, which fail only with
// --strict. Templates are checked for their braces alone.
TEST_F(KorvidctlVerify, OperandsAreCheckedForWhatKorvidMakesOfThem) {
  const struct {
    // MODE suggestions keep the significant digits: "0660" becomes "0o660" and "600" becomes
    // "0o600", while "0" keeps its last zero as "0o0". "0o1777777" exceeds 0o177777 and gets the
    // general message.
    std::string rule;                 // one rule, on the second line of its file
    std::vector<std::string> lines;   // each "LINE:COLUMN: ..." after "FILE:"
    // Only Set on the exact key "MODE" is checked, so Add("MODE") and Set("mode") pass. "+7"
    // passes as a decimal id and "root" as a known name. An unknown built-in name is an error with
    // status 1; ill-fitting built-in arguments are only warnings.
    int status;                       // without --strict; with it, any warning makes 1
  } cases[] = {
      // Patterns are compiled as the daemon compiles them.
      {R"~(Rule(when: Match("SUBSYSTEM", "(tty"), actions: []))~",
       {R"~(2:31: invalid pattern "(tty": missing ): ^(tty$)~"}, 1},
      {R"~(Rule(when: Not(PartMatch("DEVNAME", "x)")), actions: []))~",
       {R"~(2:37: invalid pattern "x)": unexpected ): x))~"}, 1},
      {R"~(Rule(when: Match("A", "[z-a]"), actions: [Set("MODE", "0660")]))~",
       {R"~(2:23: invalid pattern "[z-a]": invalid character class range: z-a)~"}, 1},
      {R"~(Rule(when: Match("A", ["(x{B}"]), actions: []))~", {}, 0},  // compiled when it runs
      {R"~(Rule(when: Match("A", r"(a|b)+\d"), actions: []))~", {}, 0},
      // MODE: "0o" and octal digits only.
      {R"~(Rule(when: True, actions: [Set("MODE", "0660")]))~",
       {R"~(2:40: warning: MODE "0660" is not a mode korvid reads; write "0o660")~"}, 0},
      {R"~(Rule(when: True, actions: [Set("MODE", "600")]))~",
       {R"~(2:40: warning: MODE "600" is not a mode korvid reads; write "0o600")~"}, 0},
      {R"~(Rule(when: True, actions: [Set("MODE", "0")]))~",
       {R"~(2:40: warning: MODE "0" is not a mode korvid reads; write "0o0")~"}, 0},
      {R"~(Rule(when: True, actions: [Set("MODE", "0o1777777")]))~",
       {R"~(2:40: warning: MODE "0o1777777" is not a mode korvid reads; write "0o" and octal digits up to )~"
        R"~("0o177777", such as "0o660")~"},
       0},
      {R"~(Rule(when: True, actions: [Set("MODE", "rw-rw----")]))~",
       {R"~(2:40: warning: MODE "rw-rw----" is not a mode korvid reads; write "0o" and octal digits up to )~"
        R"~("0o177777", such as "0o660")~"},
       0},
      {R"~(Rule(when: True, actions: [Set("MODE", "0o660"), Set("MODE", "0o+177777"), Set("MODE", ["{M}"])]))~",
       {}, 0},
      {R"~(Rule(when: True, actions: [Add("MODE", "0660"), Set("mode", "0660")]))~", {}, 0},  // not the mode
      // SYMLINKS: literal links must be absolute.
      {R"~(Rule(when: True, actions: [Add("SYMLINKS", "serial/x")]))~",
       {R"~(2:44: warning: link "serial/x" is not an absolute path, so korvid would make it in its working )~"
        R"~(directory; write ["{DEVROOT}/serial/x"])~"},
       0},
      {R"~(Rule(when: True, actions: [Set("SYMLINKS", "/dev/ok\u{0}a{b}")]))~",
       {R"~(2:44: warning: link "a{b}" is not an absolute path, so korvid would make it in its working )~"
        R"~(directory; write ["{DEVROOT}/a{{b}}"])~"},
       0},
      {R"~(Rule(when: True, actions: [Add("SYMLINKS", "/dev/serial/x"), Add("SYMLINKS", ["serial/{N}"])]))~",
       {}, 0},
      // TAGS: names libudev clients can read back.
      {R"~(Rule(when: True, actions: [Add("TAGS", "a/b"), Add("TAGS", "x:y"), Add("TAGS", "seat")]))~",
       {R"~(2:40: warning: tag "a/b" is not a tag korvid can record: a tag is a non-empty name without "/", ":" )~"
        R"~(or a newline, so korvid would leave it out of the libudev database)~",
        R"~(2:60: warning: tag "x:y" is not a tag korvid can record: a tag is a non-empty name without "/", ":" )~"
        R"~(or a newline, so korvid would leave it out of the libudev database)~"},
       0},
      {R"~(Rule(when: True, actions: [Set("TAGS", "seat\u{0}\u{0}")]))~",
       {R"~(2:40: warning: tag "" is not a tag korvid can record: a tag is a non-empty name without "/", ":" )~"
        R"~(or a newline, so korvid would leave it out of the libudev database)~"},
       0},
      {R"~(Rule(when: True, actions: [Add("TAGS", "uaccess"), Set("TAGS", ""), Add("TAGS", ["{T}/x"])]))~", {}, 0},
      // OWNER and GROUP: a decimal id or a name this machine knows.
      {R"~(Rule(when: True, actions: [Set("OWNER", "no-such-user-here"), Set("GROUP", "no-such-group-here")]))~",
       {R"~(2:41: warning: OWNER "no-such-user-here" is neither a decimal id nor a user on this machine; )~"
        R"~(korvid would use root)~",
        R"~(2:76: warning: GROUP "no-such-group-here" is neither a decimal id nor a group on this machine; )~"
        R"~(korvid would use root)~"},
       0},
      {R"~(Rule(when: True, actions: [Set("OWNER", "root"), Set("GROUP", "root"), Set("OWNER", "4242"),)~"
       R"~( Set("GROUP", "+7"), Set("OWNER", ["{U}"])]))~",
       {}, 0},
      // Templates: braces only.
      {R"~(Rule(when: True, actions: [Command(["echo {A"]), Set("X", ["a}b"]), Set("Y", ["{{x}} {A}{B}"])]))~",
       {R"~(2:36: warning: template "echo {A" has a "{" that is never closed, so the rule fails when it runs; )~"
        R"~(write "{{" for a "{" of its own)~",
        R"~(2:59: warning: template "a}b" has a "}" that closes nothing, so the rule fails when it runs; write )~"
        R"~("}}" for a "}" of its own)~"},
       0},
      {R"~(Rule(when: Match(["{K"], "x"), actions: []))~",
       {R"~(2:18: warning: template "{K" has a "{" that is never closed, so the rule fails when it runs; write )~"
        R"~("{{" for a "{" of its own)~"},
       0},
      // Warnings come in text order; an error later in the file replaces them.
      {R"~(Rule(when: Match("A", "a|b"), actions: [Set("MODE", "644")]))~",
       {R"~(2:23: warning: Match pattern "a|b" has "|" outside any parentheses; korvid anchors it as "^" + )~"
        R"~(pattern + "$", so it means "^a" or "b$"; write "(a|b)" to match the whole value)~",
        R"~(2:53: warning: MODE "644" is not a mode korvid reads; write "0o644")~"},
       0},
      {R"~(Rule(when: True, actions: [Set("MODE", "644")]), Rule(when: Match("A", "("), actions: []))~",
       {R"~(2:72: invalid pattern "(": missing ): ^($)~"}, 1},
      // Built-ins: a literal name must be known; the arguments must fit.
      {R"~(Rule(when: True, actions: [UseBuiltin("blkid"), UseBuiltin("attr VID idVendor"), UseBuiltin(["{X}"])]))~",
       {}, 0},
      {R"~(Rule(when: True, actions: [UseBuiltin("attr VID"), UseBuiltin("kmod {MODALIAS}"), UseBuiltin("links now")]))~",
       {R"~(2:39: warning: UseBuiltin "attr VID": expects "attr KEY NAME" with NAME a file name or a path below the device)~",
        R"~(2:63: warning: UseBuiltin "kmod {MODALIAS}": expects "kmod load ALIAS...")~",
        R"~(2:94: warning: UseBuiltin "links now": takes no arguments)~"},
       0},
      {R"~(Rule(when: True, actions: [UseBuiltin("blkid"), UseBuiltin("udev-id")]))~",
       {R"~(2:60: unknown built-in "udev-id", expected one of blkid, kmod, path-id, usb-id, disk-id, links, attr, input-id, parent-change, net-id, watch, dm)~"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // The rule is followed by a comma and then the closing bracket on its own line, so the list
    // carries a trailing comma.
    const auto file = write("50-case.rules", "[\n" + c.rule + ",\n]\n");
    std::string expected_err;
    bool warned = false;
    for (const auto& line : c.lines) {
      expected_err += file + ":" + line + "\n";
      // Any line containing ": warning: " makes the --strict run fail, even where the plain run
      // passes.
      warned |= line.find(": warning: ") != std::string::npos;
    }
    auto outcome = run_ctl({"verify", "--verbose", file});
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, expected_err);
    EXPECT_EQ(outcome.out, c.status == 0 ? file + ": ok\n" : "");

    // Under --strict, an error or any warning gives 1.
    const int strict_status = c.status != 0 || warned ? 1 : 0;
    outcome = run_ctl({"verify", "--strict", "--verbose", file});
    EXPECT_EQ(outcome.status, strict_status);
    EXPECT_EQ(outcome.err, expected_err);
    // Standard output gets "ok" only when the run passes. The warnings on standard error are the
    // same with or without --strict.
    EXPECT_EQ(outcome.out, strict_status == 0 ? file + ": ok\n" : "");
  }
}

// --strict fails a directory with a warned file even when every file reads.
TEST_F(KorvidctlVerify, StrictTurnsWarningsIntoFailure) {
  // Column 41 is the opening quote of "0660" in "[Rule(when: True, actions: [Set("MODE", ".
  const auto good = write("10-good.rules", R"([Rule(when: True, actions: [Set("MODE", "0o660")])])");
  const auto warned = write("20-warned.rules", R"([Rule(when: True, actions: [Set("MODE", "0660")])])");
  const std::string warning =
      warned + ":1:41: warning: MODE \"0660\" is not a mode korvid reads; write \"0o660\"\n";
  auto outcome = run_ctl({"verify", "--verbose", dir_.path().native()});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, good + ": ok\n" + warned + ": ok\n");
  EXPECT_EQ(outcome.err, warning);

  // Under --strict the warned file prints its warning as before, but gets no "ok", and the run
  // fails.
  outcome = run_ctl({"verify", "--strict", "--verbose", dir_.path().native()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, good + ": ok\n");
  EXPECT_EQ(outcome.err, warning);

  // A file without warnings passes --strict silently.
  outcome = run_ctl({"verify", "--strict", good});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out + outcome.err, "");
}

// ---------------------------------------------------------------------------

// A fake sysfs tree with one loop device, and rule directories.
class KorvidctlTest : public ::testing::Test {
 protected:
  // The devpath of the fake loop device, relative to the fake sysfs root.
  static constexpr const char* kDevpath = "/devices/virtual/block/loop7";

  // The subsystem link climbs from the device directory four levels, up to the fake sys directory,
  // and then goes into class/block. The device's subsystem therefore reads as block.
  void SetUp() override {
    const fs::path device = root_ / "sys" / "devices/virtual/block/loop7";
    fs::create_directories(device);
    fs::create_directories(root_ / "sys/class/block");
    // With KORVID_DEV_ROOT set to /dev/test, DEVNAME loop7 gives the DEVNODE /dev/test/loop7 seen
    // in the results below.
    std::ofstream(device / "uevent") << "MAJOR=7\nMINOR=7\nDEVNAME=loop7\nDEVTYPE=disk\n";
    fs::create_directory_symlink("../../../../class/block", device / "subsystem");
  }

  // Writes one rule file into a directory below the temporary root. It returns the directory,
  // which is what --rules and KORVID_EXTRA_RULE_DIRS take.
  std::string rules(const std::string& dir, const std::string& name, const std::string& text) {
    fs::create_directories(root_ / dir);
    std::ofstream(root_ / dir / name) << text;
    return (root_ / dir).native();
  }

  std::vector<std::string> env() const {
    return {"KORVID_SYSFS_ROOT=" + (root_ / "sys").native(), "KORVID_DEV_ROOT=/dev/test"};
  }

  korvid::testing::TempDir root_;
};

TEST_F(KorvidctlTest, TracesEachRuleAndActionAndTheResult) {
  struct Case {
    std::string name;
    std::string rules;
    std::vector<std::string> extra_arguments;
    int status;
    std::vector<std::string> lines;  // expected in this order among the output's lines
  };
  // The trace names each rule by the line it starts on: 2, 5 and 6 in the first case. It expands
  // DEVROOT to /dev/test and shows each value substituted into a command single-quoted, as in
  // "touch 'loop7'-'add'". In the third case, a condition that fails to evaluate is a rule failure
  // under the default on_error Log. Any rule failure makes the status 1.
  const std::vector<Case> cases = {
      {"a rule that matched, one that did not, each action's effect, would run",
       R"([
  Rule(when: Match("SUBSYSTEM", "block"),
       actions: [Set("MODE", "0o660"), Add("SYMLINKS", ["{DEVROOT}/disk/{DEVNAME}"]), Add("SYMLINKS", "/dev/x"),
                 Unset("DEVTYPE"), Command(["touch {DEVNAME}-{ACTION}"]), UseProvider("SERIAL", ["id {MAJOR}:{MINOR}"])]),
  Rule(when: Match("SUBSYSTEM", "tty"), actions: [Set("GROUP", "tty")]),
  Rule(when: Match("DEVPATH", "/devices/virtual/block/loop7"), actions: [Set("OWNER", "root"), Set("GROUP", "disk")]),
])",
       {},
       0,
       {"Rule file {DIR}/50-x.rules", "  {DIR}/50-x.rules:2: condition held", "    set MODE=0o660",
        "    add SYMLINKS += /dev/test/disk/loop7", "    add SYMLINKS += /dev/x", "    unset DEVTYPE",
        "    would run touch 'loop7'-'add'", "    would run id '7':'7'", "  {DIR}/50-x.rules:5: condition did not hold",
        "  {DIR}/50-x.rules:6: condition held", "    set OWNER=root", "    set GROUP=disk", "Result:", "  OWNER=root",
        "  GROUP=disk", "  MODE=0o660", "  DEVNODE=/dev/test/loop7", "  SYMLINKS=/dev/test/disk/loop7 /dev/x"}},
      {"the action given is the event's",
       R"([(when: Match("ACTION", "change"), actions: [Set("SEEN", ["{ACTION}"])])])",
       {"--action", "change"},
       0,
       {"  {DIR}/50-x.rules:1: condition held", "    set SEEN=change", "  OWNER is not set", "  SYMLINKS is not set"}},
      {"a failing condition and a failing action are rule failures",
       R"([
  (when: Match(["{NOPE}"], "x"), actions: []),
  (when: True, actions: [Set("A", "1"), Set("B", ["{ALSO_NOPE}"]), Set("C", "1")], on_error: StopFile),
  (when: True, actions: [Set("NEVER", "1")]),
])",
       {},
       1,
       {"  {DIR}/50-x.rules:2: condition failed: Property \"NOPE\" not found",
        "  {DIR}/50-x.rules:2: rule failed (on_error: Log): Property \"NOPE\" not found",
        "  {DIR}/50-x.rules:3: condition held", "    set A=1", "    failed: Property \"ALSO_NOPE\" not found",
        "  {DIR}/50-x.rules:3: rule failed (on_error: StopFile): Property \"ALSO_NOPE\" not found", "Result:"}},
      {"--run runs the commands",
       R"([(when: True, actions: [UseProvider("OUT", ["echo out-{DEVNAME}"]), Command("true")])])",
       {"--run"},
       0,
       {"  {DIR}/50-x.rules:1: condition held", "    ran echo out-'loop7', set OUT=out-loop7", "    ran true"}},
  };
  // Each case gets its own rules directory (rules0, rules1 and so on), so earlier files cannot
  // leak into later runs.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = rules("rules" + std::to_string(round++), "50-x.rules", c.rules);
    std::vector<std::string> arguments = {"test", kDevpath, "--rules", dir};
    arguments.insert(arguments.end(), c.extra_arguments.begin(), c.extra_arguments.end());
    const Outcome outcome = run_ctl(arguments, env());
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err, "");
    std::vector<std::string> lines;
    // Splits standard output into lines. A last line without a newline is kept as well.
    for (std::size_t start = 0, end; start < outcome.out.size(); start = end + 1) {
      end = outcome.out.find('\n', start);
      if (end == std::string::npos) end = outcome.out.size();
      lines.push_back(outcome.out.substr(start, end - start));
    }
    auto next = lines.begin();
    for (std::string expected : c.lines) {
      // Puts the case's rules directory in place of each {DIR}.
      for (std::size_t at; (at = expected.find("{DIR}")) != std::string::npos;) expected.replace(at, 5, dir);
      const auto found = std::find(next, lines.end(), expected);
      EXPECT_NE(found, lines.end()) << "missing or out of order: " << expected << "\nin:\n" << outcome.out;
      // next moves past each match. Expected lines must therefore appear in order, though other
      // lines may lie between them.
      if (found != lines.end()) next = found + 1;
    }
  }
}

// The daemon renames a network interface being added to its NAME: the
// result shows that name then, and only then.
TEST_F(KorvidctlTest, ResultShowsTheNameAnInterfaceBeingAddedWouldGet) {
  // A fake network interface without DEVNAME. Its subsystem link resolves to class/net, the same
  // way the block link does.
  const fs::path interface = root_ / "sys" / "devices/virtual/net/kvt0";
  fs::create_directories(interface);
  fs::create_directories(root_ / "sys/class/net");
  std::ofstream(interface / "uevent") << "INTERFACE=kvt0\nIFINDEX=7\n";
  fs::create_directory_symlink("../../../../class/net", interface / "subsystem");
  const std::string dir = rules("rules", "50-x.rules", R"([(when: True, actions: [Set("NAME", "lan0")])])");
  struct Case {
    std::string devpath, action;
    bool shows_name;
  };
  const Case cases[] = {
      {"/devices/virtual/net/kvt0", "add", true},
      {"/devices/virtual/net/kvt0", "change", false},
      {kDevpath, "add", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devpath + " " + c.action);
    const Outcome text = run_ctl({"test", c.devpath, "--action", c.action, "--rules", dir}, env());
    EXPECT_EQ(text.status, 0) << text.err;
    // NAME is searched for only after "Result:", so the trace's own "set NAME=lan0" line cannot
    // satisfy the check.
    const std::size_t result = text.out.find("Result:\n");
    ASSERT_NE(result, std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("  NAME=lan0\n", result) != std::string::npos, c.shows_name) << text.out;
    const Outcome json = run_ctl({"test", c.devpath, "--action", c.action, "--rules", dir, "--json"}, env());
    // With exceptions disabled, output that is not JSON becomes a discarded value, which is_object
    // rejects, instead of throwing.
    const nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << json.out;
    EXPECT_EQ(document["result"].contains("NAME"), c.shows_name) << json.out;
    if (c.shows_name) {
      EXPECT_EQ(document["result"]["NAME"], "lan0");
    }
  }
}

TEST_F(KorvidctlTest, JsonHasTheSameContent) {
  const std::string dir = rules("rules", "50-x.rules", R"([
  (when: Match("SUBSYSTEM", "block"), actions: [Set("MODE", "0660"), Add("SYMLINKS", "/dev/a"), Command(["echo {DEVNAME}"])]),
  (when: False, actions: []),
  (when: True, actions: [Unset(["{NOPE}"])]),
])");
  const Outcome outcome = run_ctl({"test", kDevpath, "--rules", dir, "--json"}, env());
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const nlohmann::json document = nlohmann::json::parse(outcome.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << outcome.out;
  EXPECT_EQ(document["devpath"], kDevpath);
  EXPECT_EQ(document["action"], "add");
  EXPECT_EQ(document["failed"], true);
  const auto& rules_seen = document["files"][0]["rules"];
  EXPECT_EQ(document["files"][0]["path"], dir + "/50-x.rules");
  ASSERT_EQ(rules_seen.size(), 3u) << outcome.out;
  EXPECT_EQ(rules_seen[0]["line"], 2);
  EXPECT_EQ(rules_seen[0]["condition"], "held");
  EXPECT_EQ(rules_seen[0]["actions"][0]["text"], "set MODE=0660");
  EXPECT_EQ(rules_seen[0]["actions"][1]["value"], "/dev/a");
  EXPECT_EQ(rules_seen[0]["actions"][2]["effect"], "would run");
  EXPECT_EQ(rules_seen[0]["actions"][2]["command"], "echo 'loop7'");
  EXPECT_EQ(rules_seen[1]["condition"], "did not hold");
  EXPECT_EQ(rules_seen[2]["actions"][0]["error"], "Property \"NOPE\" not found");
  EXPECT_EQ(rules_seen[2]["error"], "Property \"NOPE\" not found");
  // OWNER and GROUP, never set, appear as null rather than being left out; SYMLINKS is a list.
  EXPECT_EQ(document["result"], nlohmann::json::parse(R"({"OWNER": null, "GROUP": null, "MODE": "0660",
      "DEVNODE": "/dev/test/loop7", "SYMLINKS": ["/dev/a"]})"));
}

// Directories in KORVID_EXTRA_RULE_DIRS are read in the order listed, so 90-late.rules from the
// first is traced before 10-early.rules from the second despite its name. A file that fails to
// parse is skipped with a warning on standard error, and the run still succeeds.
TEST_F(KorvidctlTest, ReadsTheDaemonsDirectoriesInOrderWithTheirWarnings) {
  const std::string first = rules("first", "90-late.rules", R"([(when: True, actions: [Set("WHO", "first")])])");
  const std::string second = rules("second", "10-early.rules", R"([(when: True, actions: [Set("WHO", "second")])])");
  rules("second", "20-broken.rules", "[ oops ]");
  std::vector<std::string> environment = env();
  environment.push_back("KORVID_EXTRA_RULE_DIRS=" + first + ":" + second);
  const Outcome outcome = run_ctl({"test", kDevpath}, environment);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto late = outcome.out.find("Rule file " + first + "/90-late.rules\n");
  const auto early = outcome.out.find("Rule file " + second + "/10-early.rules\n");
  EXPECT_NE(late, std::string::npos) << outcome.out;
  EXPECT_NE(early, std::string::npos) << outcome.out;
  EXPECT_LT(late, early) << outcome.out;
  EXPECT_NE(outcome.out.find("    set WHO=second\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "korvidctl: warning: Failed to parse rule file \"" + second +
                             "/20-broken.rules\": 1:3: unexpected record name `oops`, expected `Rule`\n");
}

// A USB serial adapter in a fake tree: the reading built-ins run for real
// over KORVID_SYSFS_ROOT, kmod and links only say what they would do.
TEST_F(KorvidctlTest, BuiltinsReadTheSysfsTreeAndKmodAndLinksOnlyPretend) {
  // Builds a chain of fake devices: a PCI function, a USB device with its descriptor attribute
  // files, an interface with bInterfaceNumber, and a tty node with a uevent.
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-1";
  const fs::path sys = root_ / "sys";
  // Creates the device directory and an absolute subsystem link into the fake bus directory. The
  // last component of the link's target names the subsystem.
  const auto device = [&](const std::string& path, const std::string& subsystem) {
    fs::create_directories(sys / path);
    fs::create_directories(sys / "bus" / subsystem);
    fs::create_directory_symlink(sys / "bus" / subsystem, sys / path / "subsystem");
  };
  device("devices/pci0000:00/0000:00:14.0", "pci");
  device(usb, "usb");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"idVendor", "0403"}, {"idProduct", "6001"}, {"bcdDevice", "0600"}, {"manufacturer", "FTDI"},
           {"product", "FT232R USB/UART"}, {"serial", "A50285BI"}})
    std::ofstream(sys / usb / name) << value << "\n";
  device(usb + "/1-1:1.0", "usb");
  std::ofstream(sys / usb / "1-1:1.0/bInterfaceNumber") << "00\n";
  device(usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0", "tty");
  std::ofstream(sys / usb / "1-1:1.0/ttyUSB0/tty/ttyUSB0/uevent") << "MAJOR=188\nMINOR=0\nDEVNAME=ttyUSB0\n";

  // The last rule expands {VID} to the vendor id read by attr and uses it as a built-in name. That
  // name is unknown, which is why the run fails with status 1.
  const std::string dir = rules("rules", "60-serial.rules", R"([
  (when: Match("SUBSYSTEM", "tty"), actions: [
    UseBuiltin("attr VID idVendor"),
    UseBuiltin("usb-id"),
    UseBuiltin("disk-id"),
    UseBuiltin("kmod load usb:v0403p6001"),
    UseBuiltin("links"),
  ]),
  (when: Match("VID", "0403"), actions: [Add("SYMLINKS", ["{DEVROOT}/serial/by-id/usb-{ID_SERIAL}-if{ID_USB_INTERFACE_NUM}"])]),
  (when: True, actions: [UseBuiltin(["{VID}"])]),
])");
  const Outcome outcome = run_ctl({"test", "/" + usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0", "--rules", dir}, env());
  EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
  // usb-id derives ID_MODEL by replacing the space and slash of the product with underscores, and
  // ID_MODEL_ENC by escaping them as \x20 and \x2f. ID_SERIAL joins vendor, model and serial with
  // underscores. disk-id sets nothing on this tty.
  const std::vector<std::string> expected = {
      "    built-in attr VID idVendor: set VID=0403",
      "    built-in usb-id: set ID_VENDOR=FTDI, set ID_VENDOR_ENC=FTDI, set ID_VENDOR_ID=0403, set "
      "ID_MODEL=FT232R_USB_UART, set ID_MODEL_ENC=FT232R\\x20USB\\x2fUART, set ID_MODEL_ID=6001, set "
      "ID_REVISION=0600, set ID_SERIAL=FTDI_FT232R_USB_UART_A50285BI, set ID_SERIAL_SHORT=A50285BI, set ID_BUS=usb, "
      "set ID_USB_INTERFACE_NUM=00",
      "    built-in disk-id: nothing",
      "    built-in links: would bring the links up to date after the rules",
      "    add SYMLINKS += /dev/test/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00",
      "    failed: Built-in \"0403\" failed: unknown built-in",
  };
  for (const std::string& line : expected) EXPECT_NE(outcome.out.find(line + "\n"), std::string::npos) << line << "\nin:\n" << outcome.out;
  // kmod says what it would do, whether or not this machine has modules.
  EXPECT_NE(outcome.out.find("    built-in kmod load usb:v0403p6001: would load"), std::string::npos) << outcome.out;
}

// input-id on a fixture USB keyboard's event node: the types come from the
// parent inputN's bitmasks; a bad bitmask fails the rule.
TEST_F(KorvidctlTest, InputIdReadsTheInputDevicesCapabilities) {
  // Each hexadecimal word in the capability files is one long. The fixture's words only mean the
  // same on a machine where long is 8 bytes, so other machines skip the test.
  if (sizeof(long) != 8) GTEST_SKIP() << "the bitmasks below are those of a kernel with a 64-bit long";
  const std::string input_devpath =
      "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:046D:C31C.0001/input/input5";
  const fs::path input = root_ / "sys" / input_devpath.substr(1);
  fs::create_directories(input / "capabilities");
  fs::create_directories(input / "event5");
  std::ofstream(input / "event5/uevent") << "MAJOR=13\nMINOR=69\nDEVNAME=input/event5\n";
  // Writes a file below input5 with a trailing newline.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(input / name) << text << "\n";
  };
  write("capabilities/ev", "120013");
  write("capabilities/key", "1000000000007 ff800000000007df fefeffff01efffff fffffffffffffffe");
  // The other capability files and the properties file hold a single zero word.
  for (const char* name : {"capabilities/rel", "capabilities/abs", "capabilities/sw", "properties"}) write(name, "0");
  const std::string dir = rules("rules", "60-input.rules", R"([(when: True, actions: [UseBuiltin("input-id")])])");
  // The rule runs on the event5 node, while input-id reads the capabilities of its parent, input5.
  const std::string devpath = input_devpath + "/event5";

  Outcome outcome = run_ctl({"test", devpath, "--rules", dir}, env());
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("    built-in input-id: set ID_INPUT=1, set ID_INPUT_KEY=1, set ID_INPUT_KEYBOARD=1\n"),
            std::string::npos)
      << outcome.out;

  // A word that is not hexadecimal makes the built-in fail. That fails the rule and gives status
  // 1, with a message naming the file and the word.
  write("capabilities/key", "ff zz");
  outcome = run_ctl({"test", devpath, "--rules", dir}, env());
  EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("    failed: Built-in \"input-id\" failed: " + input_devpath +
                             "/capabilities/key: \"zz\" is not a hexadecimal word\n"),
            std::string::npos)
      << outcome.out;
}

// path-id on this machine's own first virtio disk, through the real /sys.
TEST_F(KorvidctlTest, PathIdOfTheRealVirtioDisk) {
  std::error_code error;
  // canonical follows /sys/block/vda to the device directory. If the disk is missing, error is set
  // and the test is skipped.
  const fs::path real = fs::canonical("/sys/block/vda", error);
  if (error) GTEST_SKIP() << "no /sys/block/vda here";
  // For example, "/sys/devices/x/vda" gives "/devices/x/vda".
  const std::string devpath = real.native().substr(4);  // without "/sys"
  // The nearest PCI function above the disk.
  std::string pci;
  // Walks up from the disk's parent toward /sys/devices and takes the first directory whose
  // subsystem link ends in "pci".
  for (fs::path p = real.parent_path(); p != "/sys/devices" && p.has_relative_path(); p = p.parent_path()) {
    if (fs::exists(p / "subsystem") && fs::read_symlink(p / "subsystem").filename() == "pci") {
      pci = p.filename().native();
      break;
    }
  }
  if (pci.empty()) GTEST_SKIP() << "vda is not on PCI here";
  const std::string dir = rules("rules", "60-path.rules", R"([(when: True, actions: [UseBuiltin("path-id")])])");
  // No KORVID_SYSFS_ROOT is given, so the client reads the real /sys.
  const Outcome outcome = run_ctl({"test", devpath, "--rules", dir}, {"KORVID_DEV_ROOT=/dev/test"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The tag is the ID_PATH with every character other than letters, digits and "-" replaced by
  // "_". For a function "0000:00:04.0" it is "pci-0000_00_04_0".
  std::string tag = "pci-" + pci;
  for (char& c : tag)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  EXPECT_NE(outcome.out.find("    built-in path-id: set ID_PATH_TAG=" + tag + ", set ID_PATH=pci-" + pci + "\n"),
            std::string::npos)
      << outcome.out;
}

// net-id on this machine's own eth0, through the real /sys: its place on
// PCI and its permanent address. Only sysfs is read; the interface is left
// as it is.
TEST_F(KorvidctlTest, NetIdOfTheRealEth0) {
  // Unless eth0 resolves to exactly this devpath, the test is skipped, because the expected path
  // name assumes this PCI location.
  const std::string devpath = "/devices/pci0000:00/0000:00:03.0/virtio2/net/eth0";
  std::error_code error;
  if (fs::canonical("/sys/class/net/eth0", error) != "/sys" + devpath)
    GTEST_SKIP() << "no eth0 at " << devpath << " here";
  const auto read_line = [](const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
  };
  const std::string address = read_line("/sys/class/net/eth0/address");
  // 17 characters: six two-digit hexadecimal groups and five colons.
  ASSERT_EQ(address.size(), 17u) << address;
  // The expected MAC name is "enx" followed by the lower-case digits without colons. For example,
  // "AA:BB:CC:DD:EE:FF" gives "enxaabbccddeeff".
  std::string mac_name = "enx";
  for (const char c : address)
    if (c != ':') mac_name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const std::string dir =
      rules("rules", "80-net.rules", R"([(when: Match("SUBSYSTEM", "net"), actions: [UseBuiltin("net-id")])])");
  const Outcome outcome = run_ctl({"test", devpath, "--rules", dir}, {"KORVID_DEV_ROOT=/dev/test"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // "    built-in net-id: set K=V, set K=V"
  const std::string start = "    built-in net-id: ";
  const std::size_t at = outcome.out.find(start);
  ASSERT_NE(at, std::string::npos) << outcome.out;
  const std::size_t end = outcome.out.find('\n', at);
  // The rest of the line after the "built-in net-id: " prefix, up to its newline.
  std::string_view line = std::string_view(outcome.out).substr(at + start.size(), end - at - start.size());
  std::map<std::string, std::string> set;
  // Splits at ", ". Each part must start with "set ", and its key runs from there to the first
  // "=", with the value after it.
  while (!line.empty()) {
    const std::size_t comma = std::min(line.find(", "), line.size());
    const std::string_view part = line.substr(0, comma);
    ASSERT_TRUE(part.starts_with("set ")) << part;
    const std::size_t equals = part.find('=');
    set.emplace(part.substr(4, equals - 4), part.substr(equals + 1));
    line.remove_prefix(std::min(comma + 2, line.size()));
  }
  EXPECT_EQ(set["ID_NET_NAME_PATH"], "enp0s3") << outcome.out;
  // A MAC-based name is expected only when addr_assign_type reads "0" (the permanent address the
  // comment above mentions); otherwise it must be absent.
  if (read_line("/sys/class/net/eth0/addr_assign_type") == "0") {
    EXPECT_EQ(set["ID_NET_NAME_MAC"], mac_name) << outcome.out;
  } else {
    EXPECT_EQ(set.count("ID_NET_NAME_MAC"), 0u) << outcome.out;
  }
}

// A devpath without a uevent file fails with status 1, and the message gives the missing file's
// full path below the fake sysfs root.
TEST_F(KorvidctlTest, ADeviceWithoutAUeventFileFails) {
  const std::string dir = rules("rules", "50-x.rules", "[]");
  const Outcome outcome = run_ctl({"test", "/devices/none", "--rules", dir}, env());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "korvidctl: cannot read the device's uevent file \"" + (root_ / "sys").native() +
                             "/devices/none/uevent\": No such file or directory (os error 2)\n");
  // A missing devpath and an unknown option are usage errors, with status 2.
  EXPECT_EQ(run_ctl({"test", "--rules", dir}, env()).status, 2);
  EXPECT_EQ(run_ctl({"test", kDevpath, "--bogus"}, env()).status, 2);
}

}  // namespace
}  // namespace korvidctl
