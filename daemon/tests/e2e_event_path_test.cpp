// End-to-end: how the built daemon schedules real kernel events: one device's
// events in kernel order, "move" re-keys, a burst beyond the in-flight limit
// loses nothing, and Settle answers once every event sent before it is
// handled.
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "loop_device.hpp"
#include "mem_devices.hpp"

namespace korvid::testing {
namespace {

using namespace std::chrono_literals;
using conditions::all;
using conditions::match;

const std::string kUuid = "3f8c1f0e-2d3b-4a51-9c6e-7e2a1b0c9d11";

// A synthetic event carrying SYNTH_ARG_N=n.
void announce_numbered(const std::filesystem::path& device_dir, const std::string& action, int n) {
  std::ofstream(device_dir / "uevent") << fmt::format("{} {} N={}", action, kUuid, n);
}

class EventPathE2E : public DaemonFixture {
 protected:
  EventPathE2E() : DaemonFixture({.log_filter = "warn", .reannounce_mem_devices = true}) {}
};

TEST_F(EventPathE2E, QuickRemovalDuringASlowAddLeavesNoDeviceAndNoLink) {
  rule_file("50-test.rules", R"([
    Rule(when: All([Match("ACTION", "add"), Match("DEVNAME", "loop97[0-9][0-9]")]),
         actions: [Command("sleep 0.5"), Add("SYMLINKS", ["{DEVROOT}/by-test/{DEVNAME}"])]),
  ])");
  auto daemon = start();
  LoopDevice loop(9700 + ::getpid() % 100);
  if (!loop.made()) GTEST_SKIP() << "no loop device could be made here";
  const std::string name = loop.name();
  std::this_thread::sleep_for(100ms);  // the add is now inside its slow rule
  loop.remove();
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(list(match("DEVNAME", name)), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::is_symlink(root_.path() / "by-test" / name));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(EventPathE2E, AChangeDuringASlowAddIsHandledAfterIt) {
  rule_file("50-test.rules", R"([
    Rule(when: All([Match("ACTION", "add"), Match("DEVNAME", "null")]), actions: [Command("sleep 0.5")]),
    Rule(when: All([Match("ACTION", "change"), Match("DEVNAME", "null")]), actions: [Set("SEEN_CHANGE", ["{SYNTH_ARG_N}"])]),
  ])");
  auto daemon = start();
  announce(kMem / "null", "add");
  announce_numbered(kMem / "null", "change", 7);
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(list(match("SEEN_CHANGE", "7")), std::vector<std::string>{"/devices/virtual/mem/null"});
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(EventPathE2E, SettleAnswersOnlyOnceTheEventsSentBeforeItAreHandled) {
  rule_file("50-test.rules", R"([
    Rule(when: All([Match("ACTION", "change"), Match("DEVNAME", "zero")]),
         actions: [Command("sleep 0.2"), Set("DONE", ["{SYNTH_ARG_N}"])]),
  ])");
  auto daemon = start();
  announce(kMem / "zero", "add");
  ASSERT_EQ(settle(), "null");
  for (int n = 1; n <= 4; ++n) announce_numbered(kMem / "zero", "change", n);
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(list(all({match("DEVNAME", "zero"), match("DONE", "4")})), std::vector<std::string>{"/devices/virtual/mem/zero"});
  // Nothing pending: it answers as well.
  EXPECT_EQ(settle(), "null");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(EventPathE2E, MoveReKeysTheDevice) {
  if (std::system("ip link del kvt2 >/dev/null 2>&1; ip link del kvt0 >/dev/null 2>&1; "
                  "ip link add kvt0 type veth peer name kvt1 >/dev/null 2>&1") != 0) {
    (void)std::system("ip link del kvt0 >/dev/null 2>&1");
    GTEST_SKIP() << "no veth interfaces here";
  }
  // The interfaces exist before the daemon starts: announce them again.
  auto daemon = start();
  announce("/sys/devices/virtual/net/kvt0", "add");
  ASSERT_EQ(settle(), "null");
  ASSERT_EQ(list(match("DEVPATH", "/devices/virtual/net/kvt[02]")), std::vector<std::string>{"/devices/virtual/net/kvt0"});
  ASSERT_EQ(std::system("ip link set kvt0 name kvt2"), 0);
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(list(match("DEVPATH", "/devices/virtual/net/kvt[02]")), std::vector<std::string>{"/devices/virtual/net/kvt2"});
  EXPECT_EQ(list(all({match("DEVPATH", "/devices/virtual/net/kvt2"), match("INTERFACE", "kvt2")})),
            std::vector<std::string>{"/devices/virtual/net/kvt2"});
  (void)std::system("ip link del kvt2 >/dev/null 2>&1");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// A rename that arrives while the interface's "add" is still being handled
// leaves nothing under the old path: neither the interface nor its queues,
// whose paths change with it although the kernel announces only the rename.
TEST_F(EventPathE2E, ARenameDuringASlowAddLeavesNothingUnderTheOldPath) {
  (void)std::system("ip link del kvt2 >/dev/null 2>&1; ip link del kvt0 >/dev/null 2>&1");
  rule_file("50-test.rules", R"([
    Rule(when: All([Match("ACTION", "add"), Match("INTERFACE", "kvt0")]), actions: [Command("sleep 0.5")]),
  ])");
  auto daemon = start();
  if (std::system("ip link add kvt0 type veth peer name kvt1 >/dev/null 2>&1") != 0) {
    (void)std::system("ip link del kvt0 >/dev/null 2>&1");
    GTEST_SKIP() << "no veth interfaces here";
  }
  ASSERT_EQ(std::system("ip link set kvt0 name kvt2"), 0);
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(list(match("DEVPATH", "/devices/virtual/net/kvt0(/.*)?")), std::vector<std::string>{});
  const auto renamed = list(match("DEVPATH", "/devices/virtual/net/kvt2(/.*)?"));
  EXPECT_NE(std::find(renamed.begin(), renamed.end(), "/devices/virtual/net/kvt2"), renamed.end());
  EXPECT_NE(std::find(renamed.begin(), renamed.end(), "/devices/virtual/net/kvt2/queues/rx-0"), renamed.end())
      << ::testing::PrintToString(renamed);
  (void)std::system("ip link del kvt2 >/dev/null 2>&1");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// Far more events than may be in flight: the backlog waits in the kernel's
// buffer and every event is still handled, in order per device.
TEST_F(EventPathE2E, ABurstFarBeyondTheInFlightLimitIsHandledCompletely) {
  rule_file("50-test.rules", R"([
    Rule(when: All([Match("ACTION", "change"), Match("SUBSYSTEM", "mem")]), actions: [Set("LAST_N", ["{SYNTH_ARG_N}"])]),
  ])");
  auto daemon = start({{"KORVID_MAX_EVENTS_IN_FLIGHT", "4"}});
  const auto devices = mem_devices();
  announce_mem_devices("add");
  ASSERT_EQ(settle(), "null");

  constexpr int kEvents = 20000;
  std::map<std::string, int> last;
  for (int n = 1; n <= kEvents; ++n) {
    const std::string& name = devices[static_cast<std::size_t>(n) % devices.size()];
    announce_numbered(kMem / name, "change", n);
    last[name] = n;
  }
  ASSERT_EQ(settle(), "null");
  for (const auto& [name, n] : last) {
    EXPECT_EQ(list(all({match("DEVNAME", name), match("LAST_N", std::to_string(n))})),
              std::vector<std::string>{"/devices/virtual/mem/" + name})
        << name;
  }
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
