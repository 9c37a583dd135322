// End-to-end: korvidctl against the real daemon and real kernel uevents.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>

#include <gtest/gtest.h>

#include "daemon_fixture.hpp"
#include "mem_devices.hpp"

namespace korvid::testing {
namespace {

using namespace std::chrono_literals;

// Result of one korvidctl run: status is the exit code, or -1 when the process ended some other
// way, such as by a signal; out holds stdout and stderr interleaved in one string.
struct CtlRun {
  int status;
  std::string out;
};

// Runs korvidctl through the shell; stderr is folded into the output.
CtlRun korvidctl(const std::string& arguments) {
  // The arguments reach the shell as written, so callers single-quote condition text that holds
  // spaces, quotes or parentheses.
  const std::string command = std::string(KORVIDCTL_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads 4096-byte chunks until fread yields 0 at the end of the output, so all of it is gathered
  // before pclose waits for the shell.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  // pclose gives a wait status, not an exit code; WEXITSTATUS extracts the code only when the
  // shell exited normally.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Triggers reach only the mem devices: the daemon walks KORVID_SYSFS_ROOT,
// and so does korvidctl (a child of this process) to know what to settle.
class KorvidctlE2E : public DaemonFixture {
 protected:
  // The daemon logs trigger and rule-engine debug lines, and its sysfs walk is pointed at the mem
  // devices only.
  KorvidctlE2E()
      : DaemonFixture({.log_filter = "korvid::trigger=debug,rule::engine=debug",
                       .environment = {{"KORVID_SYSFS_ROOT", kMem.string()}}}) {}
  // The same variable is set in the test process so each korvidctl child inherits it and settles
  // against the same set of devices; 1 overwrites any earlier value.
  void SetUp() override { ::setenv("KORVID_SYSFS_ROOT", kMem.c_str(), 1); }
  void TearDown() override {
    ::unsetenv("KORVID_SYSFS_ROOT");
    DaemonFixture::TearDown();
  }
};

// One daemon serves the whole sequence: a coldplug trigger, then list queries, settle and a
// reload, in that order.
TEST_F(KorvidctlE2E, ColdplugSettleListAndReload) {
  // Only null and zero get KIND=sink; full, random and urandom are left without it, which the
  // filtered list below relies on.
  rule_file("mem.rules", R"x([ (when: Match("DEVNAME", "(null|zero)"), do: [Set("KIND", "sink")]) ])x");
  auto daemon = start();

  const CtlRun trigger = korvidctl("trigger --scope all --settle --timeout 60");
  EXPECT_EQ(trigger.status, 0) << trigger.out;
  // --settle returned only after every mem device was registered.
  const CtlRun all = korvidctl("list");
  EXPECT_EQ(all.status, 0);
  for (const char* name : {"null", "zero", "full", "random", "urandom"})
    EXPECT_NE(all.out.find(std::string("/devices/virtual/mem/") + name + "\n"), std::string::npos) << all.out;
  // The node for null must exist under the daemon's device root once the trigger has settled.
  EXPECT_TRUE(std::filesystem::exists(root_ / "null"));

  const CtlRun listed = korvidctl(R"(list 'All([Match("SUBSYSTEM", "mem"), Match("KIND", "sink")])')");
  EXPECT_EQ(listed.status, 0) << listed.out;
  // Both orders are accepted because list does not promise any order between the two matching
  // devices.
  EXPECT_TRUE(listed.out == "/devices/virtual/mem/null\n/devices/virtual/mem/zero\n" ||
              listed.out == "/devices/virtual/mem/zero\n/devices/virtual/mem/null\n")
      << listed.out;
  // The same kind of condition in JSON form; with --json the output is a one-element JSON array.
  const CtlRun json = korvidctl(R"(list --json-condition '{"Match":["DEVNAME","full"]}' --json)");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "[\"/devices/virtual/mem/full\"]\n");

  const CtlRun settle = korvidctl("settle --timeout 30");
  EXPECT_EQ(settle.status, 0) << settle.out;
  // With nothing left to handle, settle succeeds and prints nothing.
  EXPECT_EQ(settle.out, "");

  rule_file("broken.rules", "[ nope ]");
  // A broken rule file does not fail reload itself: it exits 0, and the failure shows only in the
  // daemon's log.
  const CtlRun reload = korvidctl("reload");
  EXPECT_EQ(reload.status, 0) << reload.out;
  EXPECT_TRUE(daemon->wait_for_line("Failed to parse rule file \"" + (rules_ / "broken.rules").string() + "\""));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(KorvidctlE2E, SettleGivesUpWhileAChangeIsSlow) {
  // The marker sits in the rules directory; the command touches it before sleeping 4 s, so its
  // existence shows the change is being handled.
  const auto marker = rules_.path() / "marker";
  rule_file("slow.rules", R"([ (when: All([Match("ACTION", "change"), Match("DEVNAME", "full")]),
                                do: [Command("touch )" + marker.string() + R"( && sleep 4")]) ])");
  auto daemon = start();
  // Announces add repeatedly until list shows full, since events sent before the daemon listens
  // are lost.
  ASSERT_TRUE(eventually([&] {
    announce(kMem / "full", "add");
    return korvidctl("list").out.find("/devices/virtual/mem/full") != std::string::npos;
  }));
  announce(kMem / "full", "change");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  // A 1-second timeout is shorter than the 4-second sleep, so settle must give up with status 1
  // and the busy message.
  const CtlRun settle = korvidctl("settle --timeout 1");
  EXPECT_EQ(settle.status, 1) << settle.out;
  EXPECT_NE(settle.out.find("korvid is still busy"), std::string::npos) << settle.out;
  // 30 s outlasts the sleep, so the same settle now succeeds.
  EXPECT_EQ(korvidctl("settle --timeout 30").status, 0);
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(KorvidctlE2E, NoDaemonListeningIsExitStatusThree) {
  // No daemon is started in this test, so the connection attempt fails with status 3.
  const CtlRun list = korvidctl("list");
  EXPECT_EQ(list.status, 3) << list.out;
  EXPECT_NE(list.out.find("cannot connect to korvid (is the daemon running?)"), std::string::npos) << list.out;
}

TEST_F(KorvidctlE2E, InfoShowsTheStoredPropertiesAndLogLevelChangesTheFilter) {
  // The two SYMLINKS adds are expected to join into one space-separated value, with DEVROOT
  // expanded to the daemon's device root.
  rule_file("mem.rules", R"x([ (when: Match("DEVNAME", "null"),
                                do: [Set("KIND", "sink"), Add("SYMLINKS", ["{DEVROOT}/info-test/a"]),
                                     Add("SYMLINKS", ["{DEVROOT}/info-test/b"])]) ])x");
  auto daemon = start();
  announce(kMem / "null", "add");
  ASSERT_EQ(korvidctl("settle").status, 0);

  const CtlRun by_path = korvidctl("info /devices/virtual/mem/null");
  EXPECT_EQ(by_path.status, 0) << by_path.out;
  const std::vector<std::string> lines = {
      "DEVNAME=null\n", "KIND=sink\n", "SUBSYSTEM=mem\n",
      "SYMLINKS=" + (root_ / "info-test/a").string() + " " + (root_ / "info-test/b").string() + "\n"};
  for (const auto& line : lines)
    EXPECT_NE(by_path.out.find(line), std::string::npos) << line << " in " << by_path.out;
  // Key order: ACTION before DEVNAME before KIND.
  EXPECT_LT(by_path.out.find("ACTION="), by_path.out.find("DEVNAME="));
  EXPECT_LT(by_path.out.find("DEVNAME="), by_path.out.find("KIND="));
  // The device can also be named by its node under the device root; --json prints the stored
  // properties as JSON.
  const CtlRun by_node = korvidctl("info " + (root_ / "null").string() + " --json");
  EXPECT_EQ(by_node.status, 0) << by_node.out;
  EXPECT_NE(by_node.out.find(R"("KIND":"sink")"), std::string::npos) << by_node.out;
  const CtlRun unknown = korvidctl("info /devices/none");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "korvidctl: no registered device is named \"/devices/none\"\n");

  // The filter of this fixture hides received events; after the change they show.
  EXPECT_FALSE(daemon->wait_for_line("Received KOBJECT_UEVENT", 200ms));
  // "loud" is not a level, so the request is refused with status 2 and the old filter stays.
  const CtlRun bad = korvidctl("log-level 'debug,x=loud'");
  EXPECT_EQ(bad.status, 2) << bad.out;
  const CtlRun changed = korvidctl("log-level korvid::uevent=debug");
  EXPECT_EQ(changed.status, 0) << changed.out;
  // A change for zero is the first event after the new filter, so its received line must now
  // appear.
  announce(kMem / "zero", "change");
  EXPECT_TRUE(daemon->wait_for_line("DEBUG korvid::uevent: Received KOBJECT_UEVENT"));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(KorvidctlE2E, MonitorPrintsHandledEventsUntilCtrlC) {
  rule_file("mem.rules", R"x([ (when: Match("DEVNAME", "full"), do: [Set("MODE", "0o600")]) ])x");
  auto daemon = start();
  // The child's stdout and stderr both go to out[1]; the parent keeps only the read end.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Forked and exec'd directly, not through popen, so the test can read output while monitor runs
  // and send SIGINT to korvidctl itself.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execl(KORVIDCTL_PATH, "korvidctl", "monitor", R"(Match("DEVNAME", "full"))", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Once the feed is open an event shows; announce until one does.
  std::string text;
  // Each attempt announces add, then drains the pipe while data arrives within 100 ms; it stops on
  // a poll timeout, EOF or a read error.
  const bool shown = eventually([&] {
    announce(kMem / "full", "add");
    pollfd entry{out[0], POLLIN, 0};
    while (::poll(&entry, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // The action is padded with spaces before the device path, which this search includes.
    return text.find(" add    /devices/virtual/mem/full (") != std::string::npos;
  });
  EXPECT_TRUE(shown) << text;
  EXPECT_NE(text.find("mode=0o600"), std::string::npos) << text;
  EXPECT_EQ(text.find("/mem/null"), std::string::npos) << text;  // the condition holds others back
  ::kill(child, SIGINT);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Ctrl-C is a normal way to end monitor, so korvidctl must exit with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
