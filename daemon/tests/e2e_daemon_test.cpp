// End-to-end: the built daemon with rule files, its IPC socket and real
// kernel uevents of the harmless mem devices.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "mem_devices.hpp"
#include "test_client.hpp"

namespace korvid::testing {
namespace {

using namespace std::chrono_literals;
using korvid::ipc::testing::Client;
using korvid::ipc::testing::kBadRequestReply;

// The devpath of each name mem_devices() gives, under /devices/virtual/mem; listings are compared
// against this set.
std::set<std::string> mem_devpaths() {
  std::set<std::string> paths;
  for (const auto& name : mem_devices()) paths.insert("/devices/virtual/mem/" + name);
  return paths;
}

// Counts the entries of /proc/<pid>/fd, one per open descriptor of that process; the tests compare
// the daemon's count before and after load.
int open_fd_count(pid_t pid) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Everything the daemon logged before it answered a SetLogFilter sent on
// `client`: that request logs a line of its own after all earlier ones. The
// filter it sets ("debug" and a target nobody logs on) changes nothing.
std::vector<std::string> lines_before_mark(DaemonProcess& daemon, Client& client, const std::string& mark) {
  // The mark is part of a target name, so each call's mark line differs and the search below finds
  // this call's line, not an earlier one.
  const std::string filter = "debug,korvid_test_" + mark + "=debug";
  EXPECT_EQ(client.call(request(kSetLogFilter, quoted(filter))), "null");
  const std::string mark_line = "Log filter set to \"" + filter + "\"";
  EXPECT_TRUE(daemon.wait_for_line(mark_line));
  auto lines = daemon.lines();
  // Drops the mark line and everything after it; if the line is missing, find_if yields end and
  // nothing is dropped.
  lines.erase(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(mark_line) != std::string::npos; }),
              lines.end());
  return lines;
}

std::vector<std::string> trigger_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [](const std::string& line) { return line.find(" korvid::trigger: ") != std::string::npos; });
  return found;
}

class DaemonE2E : public DaemonFixture {};

TEST_F(DaemonE2E, BrokenRuleFileIsReportedAndItsNeighbourActivated) {
  // The fault sits on the third line, so the warning below is expected to carry position "3:".
  rule_file("10-broken.rules", "[\n  Rule(when: True,\n    actions: [Set(\"A\")]),\n]\n");
  // Written in the tuple form with when and do; it must still be activated after its neighbour
  // failed.
  rule_file("20-good.rules", "[ (when: True, do: []) ]");
  auto daemon = start();
  const auto warn = daemon->wait_for_line("Failed to parse rule file");
  ASSERT_TRUE(warn);
  const std::string expected = " WARN rule::engine: Failed to parse rule file \"" + (rules_ / "10-broken.rules").string() + "\": 3:";
  EXPECT_NE(warn->find(expected), std::string::npos) << *warn;
  EXPECT_TRUE(daemon->wait_for_line("DEBUG rule::engine: Activating rule file \"" + (rules_ / "20-good.rules").string() + "\""));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(DaemonE2E, RulesSetOwnershipModeAndLinksOfRealDevices) {
  rule_file("50-mem.rules", R"([
    Rule(when: Match("SUBSYSTEM", "mem"),
         actions: [Set("OWNER", "4321"), Set("GROUP", "8765"), Set("MODE", "0o604"),
                   Add("SYMLINKS", ["{DEVROOT}/mem-links/{DEVNAME}"])]),
  ])");
  auto daemon = start();
  announce(kMem / "zero", "add");
  announce(kMem / "full", "add");
  ASSERT_TRUE(eventually([&] { return lstat_of("mem-links/zero") && lstat_of("mem-links/full"); }))
      << daemon->stderr_text() << fmt::format("{}", fmt::join(daemon->lines(), "\n"));
  const auto zero = lstat_of("zero");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(S_ISCHR(zero->st_mode));
  EXPECT_EQ(zero->st_uid, 4321u);
  EXPECT_EQ(zero->st_gid, 8765u);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits; the rule's "0o604" is
  // octal 604.
  EXPECT_EQ(zero->st_mode & 07777, 0604u);
  EXPECT_EQ(std::filesystem::read_symlink(root_ / "mem-links/zero"), root_ / "zero");

  announce(kMem / "full", "remove");
  const bool gone = eventually([&] { return !lstat_of("mem-links/full"); });
  // full is announced again before gone is checked, so the test leaves it added whatever the
  // outcome.
  announce(kMem / "full", "add");
  EXPECT_TRUE(gone);
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(DaemonE2E, SecondDaemonCannotBindTheSocket) {
  auto first = start();
  DaemonProcess second({{"KORVID_DEV_ROOT", root_.path().string()}, {"KORVID_LOG", std::nullopt}});
  const auto status = second.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const auto lines = second.lines();
  // One log line only: nothing else is logged before the exit status 1.
  ASSERT_EQ(lines.size(), 1u);
  // os error 98 is EADDRINUSE on Linux.
  EXPECT_TRUE(lines[0].ends_with(" ERROR korvid: Failed to start IPC server: Address already in use (os error 98)")) << lines[0];
  EXPECT_TRUE(Client(kSocket).connected());  // the first one keeps serving
  EXPECT_EQ(first->interrupt(), std::optional<int>(0));
}

TEST_F(DaemonE2E, ColdplugThroughTriggerRegistersEveryMemDevice) {
  // With KORVID_SYSFS_ROOT at kMem the trigger writes below kMem, as the uevent path in the log
  // line further down shows.
  auto daemon = start({{"KORVID_SYSFS_ROOT", kMem.string()}});
  Client client(kSocket);
  // The action is case-sensitive: "Add" is refused as a bad request, "add" is accepted.
  EXPECT_EQ(client.call(request(kTrigger, R"(["all","Add"])")), kBadRequestReply);
  EXPECT_EQ(client.call(request(kTrigger, R"(["all","add"])")), "null");
  const auto expected = mem_devpaths();
  ASSERT_TRUE(eventually([&] {
    const auto listed = list();
    const std::set<std::string> registered(listed.begin(), listed.end());
    // Other tests may register more devices, so this is a subset test; std::includes needs sorted
    // ranges, which std::set provides.
    return std::includes(registered.begin(), registered.end(), expected.begin(), expected.end());
  }));
  for (const auto& path : expected) EXPECT_TRUE(lstat_of(std::filesystem::path(path).filename()));
  EXPECT_EQ(list(R"({"Match":["DEVNAME","nu.*"]})"), std::vector<std::string>{"/devices/virtual/mem/null"});
  // A list-form value "{DEVNAME}" is expected to match each device, so the filtered listing is as
  // long as the unfiltered one.
  EXPECT_EQ(list(R"({"Match":["DEVNAME",["{DEVNAME}"]]})").size(), list().size());
  EXPECT_EQ(list(R"("False")"), std::vector<std::string>{});
  EXPECT_TRUE(daemon->wait_for_line("DEBUG korvid::trigger: Triggering uevent \"add\" for \"" + (kMem / "null/uevent").string() + "\"."));

  // The "subsystem" scope reaches no device: its reply is followed by no
  // line of the trigger, neither a write nor a warning.
  const auto before = trigger_lines(lines_before_mark(*daemon, client, "before"));
  EXPECT_EQ(client.call(request(kTrigger, R"(["subsystem","add"])")), "null");
  const auto after = trigger_lines(lines_before_mark(*daemon, client, "after"));
  EXPECT_FALSE(before.empty());
  // The trigger lines logged after the subsystem request equal those logged before it, so that
  // request added none.
  EXPECT_EQ(after, before);
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(DaemonE2E, WaitForIdleWaitsForASlowChangeWhileOthersAreServed) {
  const auto marker = rules_ / "marker";
  // The command touches the marker and then holds the change event for 1.5 s.
  rule_file("50-slow.rules", R"([ (when: All([Match("ACTION", "change"), Match("DEVNAME", "null")]),
                                    do: [Command("touch )" + marker.string() + R"( && sleep 1.5")]) ])");
  auto daemon = start();
  announce(kMem / "null", "add");
  ASSERT_TRUE(eventually([&] {
    const auto listed = list();
    return std::find(listed.begin(), listed.end(), "/devices/virtual/mem/null") != listed.end();
  }));
  announce(kMem / "null", "change");
  // Once the marker exists the slow command has started, so the idle request below must wait for
  // it.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));

  Client waiting(kSocket);
  // Only sent; the reply is read later, so this request stays pending while another connection is
  // used.
  ASSERT_TRUE(waiting.send(request(kIdle)));
  const auto started = std::chrono::steady_clock::now();
  // Another connection is answered while the first one waits.
  EXPECT_FALSE(list().empty());
  // The listing came back within 1 s although the slow command runs for 1.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(waiting.receive(), std::optional<std::string>("null"));
  EXPECT_GT(std::chrono::steady_clock::now() - started, 500ms);  // it really waited for the change
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(DaemonE2E, ReloadAnswersNullEvenWithABrokenFile) {
  auto daemon = start();
  rule_file("10-broken.rules", "[ oops ]");
  Client client(kSocket);
  EXPECT_EQ(client.call(request(kReload)), "null");
  EXPECT_TRUE(daemon->wait_for_line("Failed to parse rule file \"" + (rules_ / "10-broken.rules").string() + "\": 1:"));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(DaemonE2E, ManyConcurrentClientsAreAllServedAndLeaveNoDescriptors) {
  auto daemon = start({{"KORVID_LOG", "rule::engine=debug"}});
  Client probe(kSocket);
  // An idle request answered with "null" shows the server is up before the load.
  EXPECT_EQ(probe.call(request(kIdle)), "null");
  probe.close();
  // A registered device every listing below must show.
  const std::string null_path = "/devices/virtual/mem/null";
  announce(kMem / "null", "add");
  ASSERT_TRUE(eventually([&] {
    const auto listed = list();
    return std::find(listed.begin(), listed.end(), null_path) != listed.end();
  }));
  // A listing of mem devices: distinct mem devpaths, null among them (other
  // listeners' tests may announce the rest meanwhile).
  const auto mem = mem_devpaths();
  const auto lists_mem_devices = [&](const std::string& reply) {
    // Parsing without exceptions yields a discarded value on bad input, which is not an array, so
    // a garbled reply counts as wrong.
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (!parsed.is_array()) return false;
    std::set<std::string> listed;
    for (const auto& item : parsed) {
      if (!item.is_string() || !mem.contains(item.get<std::string>())) return false;
      listed.insert(item.get<std::string>());
    }
    // Equal sizes mean no devpath came twice.
    return listed.size() == parsed.size() && listed.contains(null_path);
  };
  // A short pause before the baseline, so descriptors from the earlier listings can be closed
  // first.
  std::this_thread::sleep_for(200ms);
  const int fds_before = open_fd_count(daemon->pid());

  // 200 clients of 100 requests each: 20,000 requests, run at once from separate threads.
  constexpr int kClients = 200, kRequests = 100;
  std::atomic<int> wrong{0};
  std::mutex wrong_mutex;
  std::string first_wrong_list;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(kSocket);
      if (!client.connected()) {
        // A client that cannot connect counts all 100 of its requests as wrong.
        wrong += kRequests;
        return;
      }
      for (int r = 0; r < kRequests; ++r) {
        std::string reply;
        // (c + r) % 4 walks each client through all four kinds in turn, and neighbouring clients
        // start on different kinds.
        switch ((c + r) % 4) {
          case 0: reply = client.call(request(kList, R"({"Match":["SUBSYSTEM","mem"]})"));
            if (!lists_mem_devices(reply)) {
              ++wrong;
              // Only the first bad listing is kept, under the mutex since every thread may write
              // it.
              std::lock_guard lock(wrong_mutex);
              if (first_wrong_list.empty()) first_wrong_list = reply;
            }
            break;
          case 1: reply = client.call(request(kIdle));
            if (reply != "null") ++wrong;
            break;
          // An unknown method and an empty request must both get the bad-request reply.
          case 2: reply = client.call(R"({"method":"nope"})");
            if (reply != kBadRequestReply) ++wrong;
            break;
          default: reply = client.call("");
            if (reply != kBadRequestReply) ++wrong;
            break;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0) << "first wrong listing: " << first_wrong_list;
  // Waits, since the daemon may close a connection's descriptor a little after the client has
  // gone.
  EXPECT_TRUE(eventually([&] { return open_fd_count(daemon->pid()) == fds_before; }))
      << open_fd_count(daemon->pid()) << " vs " << fds_before;
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(DaemonE2E, AStuckLogReaderNeverStallsTheDaemon) {
  // StalledStdout gives the daemon a standard output nobody reads.
  DaemonProcess daemon(environment(), DaemonProcess::StalledStdout{});
  // Flooding starts only once SIGINT is caught, so the final interrupt can stop the daemon.
  ASSERT_TRUE(eventually([&] { return daemon.catches_sigint(); }));
  // Far more log output than a pipe holds.
  const int fd = ::open((kMem / "null" / "uevent").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // 2000 "change" writes to null's uevent file, each at offset 0; each must be written whole, 6
  // bytes.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(::pwrite(fd, "change", 6, 0), 6);
  ::close(fd);
  announce(kMem / "zero", "add");
  // A zero node and registration within 20 s show events are still handled while logging is
  // blocked.
  EXPECT_TRUE(eventually([&] { return lstat_of("zero").has_value(); }, 20s));
  EXPECT_TRUE(eventually([&] {
    const auto listed = list();
    return std::find(listed.begin(), listed.end(), "/devices/virtual/mem/zero") != listed.end();
  }, 20s));
  // The daemon reports on stderr that it drops log lines instead of waiting for stdout.
  EXPECT_NE(daemon.stderr_text().find("korvid: dropping log lines: standard output is full"), std::string::npos)
      << daemon.stderr_text();
  EXPECT_EQ(daemon.interrupt(), std::optional<int>(0));
}

// A service manager's socket that records the states korvid reports.
class NotifyListener {
 public:
  // Binds a datagram socket at path; the receive timeout keeps next() from blocking a failing test
  // for ever.
  explicit NotifyListener(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most size-1 bytes into the zeroed address, so sun_path stays NUL-terminated and a
    // longer path is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifyListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram; empty after 10 s without one.
  std::string next() {
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A timeout or error makes recv return -1, and an empty datagram 0; both give the empty
    // string.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(DaemonE2E, TellsTheServiceManagerWhenItIsReadyAndWhenItStops) {
  rule_file("10-any.rules", "[]");
  NotifyListener listener(rules_ / "notify");
  ASSERT_TRUE(listener.bound());
  // Not start(): it would wait for readiness itself.
  DaemonProcess daemon(environment({{"NOTIFY_SOCKET", (rules_ / "notify").string()}}));
  EXPECT_EQ(listener.next(), "READY=1");
  // Ready means serving: the socket answers at once.
  EXPECT_EQ(list(), std::vector<std::string>{});
  EXPECT_TRUE(daemon.catches_sigint());
  EXPECT_EQ(daemon.interrupt(), std::optional<int>(0));
  // STOPPING=1 is the next datagram after READY=1, read once the daemon has exited.
  EXPECT_EQ(listener.next(), "STOPPING=1");
}

}  // namespace
}  // namespace korvid::testing
