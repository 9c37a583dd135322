// End-to-end: the built daemon against the machine's real kernel uevents.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "daemon_fixture.hpp"
#include "mem_devices.hpp"

namespace korvid::testing {
namespace {

using namespace std::chrono_literals;

// The daemon runs without rule files here: only the built-in handling of
// events is under test.
class MonitorE2E : public DaemonFixture {
 protected:
  // The environment entry for KORVID_EXTRA_RULE_DIRS is given no value, matching the class comment
  // that the daemon runs without rule files.
  MonitorE2E() : DaemonFixture({.environment = {{"KORVID_EXTRA_RULE_DIRS", std::nullopt}}}) {}

  // The monitor is up once the daemon hears its own probe event.
  void await_ready(DaemonProcess& daemon) override { probe(daemon); }

  // Announces "change" for null until the daemon logs one (start-up race).
  void probe(DaemonProcess& daemon) {
    // Tries for up to 10 s in all, each attempt waiting 200 ms for the daemon's log line about
    // null.
    const bool heard = eventually(
        [&] {
          announce(kMem / "null", "change");
          return daemon.wait_for_line("\"DEVPATH\": \"/devices/virtual/mem/null\"", 200ms).has_value();
        },
        10s);
    ASSERT_TRUE(heard) << daemon.stderr_text();
  }
};

TEST_F(MonitorE2E, AddCreatesNodesAndRemoveRemovesThem) {
  // A narrow mask in the starting process does not reach the nodes.
  const mode_t inherited = ::umask(077);
  auto daemon = start({});
  ::umask(inherited);
  announce(kMem / "zero", "add");
  announce(kMem / "full", "add");
  ASSERT_TRUE(eventually([&] { return lstat_of("zero") && lstat_of("full"); })) << root_.path();

  const auto zero = lstat_of("zero");
  EXPECT_TRUE(S_ISCHR(zero->st_mode));
  // Major 1, minor 5 is the kernel's fixed device number for zero.
  EXPECT_EQ(zero->st_rdev, makedev(1, 5));
  // DEVMODE less the daemon's own umask, 022.
  EXPECT_EQ(zero->st_mode & 07777, 0644u);
  EXPECT_TRUE(daemon->wait_for_line("DEBUG korvid::uevent: Received KOBJECT_UEVENT: KobjectUevent({"));

  announce(kMem / "full", "remove");
  const bool removed = eventually([&] { return !lstat_of("full"); });
  // The re-add comes before the assertions so that a failing check still leaves full announced for
  // other listeners.
  announce(kMem / "full", "add");  // every listener heard the remove: re-announce
  EXPECT_TRUE(removed);
  EXPECT_TRUE(lstat_of("zero"));

  // interrupt returns the raw wait status, decoded here rather than compared with 0.
  const auto status = daemon->interrupt();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(MonitorE2E, DevtmpfsLeavesNodesToTheKernel) {
  // With KORVID_HAS_DEVTMPFS set, events are still logged, but no node is made for zero or for
  // null.
  auto daemon = start({{"KORVID_HAS_DEVTMPFS", "1"}});
  announce(kMem / "zero", "add");
  EXPECT_TRUE(daemon->wait_for_line("\"ACTION\": \"add\""));
  EXPECT_TRUE(daemon->wait_for_line("\"DEVNAME\": \"zero\""));
  EXPECT_FALSE(lstat_of("zero"));
  EXPECT_FALSE(lstat_of("null"));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(MonitorE2E, DatagramFromUserSpaceIsDropped) {
  auto daemon = start({});
  // A user-space socket sends to group 1, the group kernel uevents use, so the daemon's socket
  // receives a message not sent by the kernel.
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(fd, 0);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;
  // The explicit length is needed because the literal holds embedded NULs, at which a plain
  // C-string constructor would stop.
  const std::string forged("add@/x\0ACTION=add\0DEVPATH=/forged\0DEVNAME=forged\0MAJOR=1\0MINOR=3\0", 63);
  ASSERT_GT(::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(fd);
  const auto line = daemon->wait_for_line("Failed to receive KOBJECT_UEVENT");
  ASSERT_TRUE(line);
  // The forged message must be rejected with a permission-denied warning, and no node made.
  EXPECT_TRUE(line->ends_with(" WARN korvid::uevent: Failed to receive KOBJECT_UEVENT: permission denied")) << *line;
  EXPECT_FALSE(lstat_of("forged"));
}

TEST_F(MonitorE2E, WithoutFilterOnlyErrorsAreLogged) {
  // Built directly rather than through start, with KORVID_LOG given no value.
  DaemonProcess daemon({{"KORVID_DEV_ROOT", root_.path().string()}, {"KORVID_LOG", std::nullopt}});
  ASSERT_TRUE(eventually([&] {
    announce(kMem / "zero", "add");
    return lstat_of("zero").has_value();
  }));
  // An announced zero node proves events were handled while no line was logged.
  EXPECT_TRUE(daemon.lines().empty());
  EXPECT_EQ(daemon.interrupt(), std::optional<int>(0));
}

TEST_F(MonitorE2E, BadFilterDirectiveIsReportedAndFallsBackToErrors) {
  DaemonProcess daemon({{"KORVID_DEV_ROOT", root_.path().string()}, {"KORVID_LOG", "korvid=loud"}});
  ASSERT_TRUE(eventually([&] {
    announce(kMem / "zero", "add");
    return lstat_of("zero").has_value();
  }));
  EXPECT_EQ(daemon.interrupt(), std::optional<int>(0));
  // The parse error goes to stderr as plain text, not as a log line, so lines() stays empty.
  EXPECT_NE(daemon.stderr_text().find(
                "ignoring `korvid=loud`: error parsing level filter: expected one of \"off\", \"error\", "
                "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5\n"),
            std::string::npos)
      << daemon.stderr_text();
  EXPECT_TRUE(daemon.lines().empty());
}

TEST_F(MonitorE2E, ColoursUnlessNoColorIsNonEmpty) {
  // NO_COLOR is set but empty, and only a non-empty value turns colour off.
  DaemonProcess daemon({{"KORVID_DEV_ROOT", root_.path().string()}, {"KORVID_LOG", "debug"}, {"NO_COLOR", ""}});
  probe(daemon);
  const auto line = daemon.wait_for_line("korvid::uevent");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\x1b["), std::string::npos) << *line;
  EXPECT_EQ(daemon.interrupt(), std::optional<int>(0));
}

TEST_F(MonitorE2E, BurstOfKernelEventsLosesNothing) {
  auto daemon = start({{"KORVID_LOG", "korvid::uevent=debug"}});
  // Only lines logged after this point count, so the start-up probe events are excluded.
  const std::size_t before = daemon->lines().size();
  constexpr int kBurst = 5000;
  // Each write of "change" to null's sysfs uevent file makes the kernel emit a change event;
  // pwrite at offset 0 lets the same descriptor be rewritten 5000 times.
  const int fd = ::open((kMem / "null" / "uevent").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(::pwrite(fd, "change", 6, 0), 6);
  ::close(fd);
  auto count_ours = [&](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), [](const std::string& l) {
      return l.find("\"DEVPATH\": \"/devices/virtual/mem/null\"") != std::string::npos &&
             l.find("\"ACTION\": \"change\"") != std::string::npos;
    });
  };
  // Waits up to 60 s for all 5000 change lines for null.
  const bool all = daemon->wait_until([&](const auto& lines) { return count_ours(lines) >= kBurst; }, 60s);
  const auto lines = daemon->lines();
  EXPECT_TRUE(all) << count_ours(lines) << " of " << kBurst;
  // No "Failed to receive" line may appear anywhere in the log during the burst.
  for (const auto& line : lines) EXPECT_EQ(line.find("Failed to receive"), std::string::npos) << line;
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
