// End-to-end: programs built on libudev (pyudev through Debian's libudev,
// lsblk) read the database the built daemon writes and hear its group-2
// broadcast, for real loop devices and the mem devices.
//
// The test process moves into mount and network namespaces of its own before
// anything else, with a fresh tmpfs on /run/udev for each test (see
// libudev_clients.hpp): libudev reads the fixed path /run/udev, which
// belongs to the machine.

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "file_text.hpp"
#include "libudev_clients.hpp"
#include "loop_device.hpp"
#include "mem_devices.hpp"
#include "tap_interface.hpp"
#include "temp_dir.hpp"

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kTag = "korvid_clients";

class LibudevClientsE2E : public LibudevClientsFixture {
 protected:
  LibudevClientsE2E() : LibudevClientsFixture({.log_filter = "korvid::device=debug,rule::engine=debug"}) {}

  // Once per process, before any thread or child exists.
  static void SetUpTestSuite() { enter(); }

  // Numbers no other test of korvid uses, spread by pid over concurrent runs.
  static int loop_number(int index) { return 9900 + (::getpid() % 24) * 4 + index; }
};

// A device's entry and tag file make it known to a client by its node and
// by its tag; both go with the device.
TEST_F(LibudevClientsE2E, ClientFindsALoopDeviceByNodeAndByTagUntilItIsRemoved) {
  const int number = loop_number(0);
  const std::string name = "loop" + std::to_string(number);
  rule_file("50-clients.rules", R"([
    Rule(when: All([Match("SUBSYSTEM", "block"), Match("DEVNAME", ")" + name + R"(")]),
         actions: [Set("KORVID_CLIENT", "seen by korvid"), Add("SYMLINKS", ["{DEVROOT}/korvid-clients/{DEVNAME}"]),
                   Add("TAGS", ")" + kTag + R"(")]),
  ])");
  auto daemon = start_exporting();
  LoopDevice loop(number);
  if (!loop.made()) GTEST_SKIP() << "no loop device could be made here: " << std::strerror(loop.error());
  ASSERT_TRUE(wait_for_node(name));
  ASSERT_EQ(settle(), "null");

  const std::string id = block_id(name);
  ASSERT_NE(id, "b");
  ClientProcess query(python(kPyQueryDevice, {(root_ / name).native(), kTag}));
  ASSERT_EQ(query.wait_exit(), std::optional<int>(0)) << query.report();
  const json device = last_json(query.out());
  ASSERT_TRUE(device.is_object()) << query.report();
  const std::string sys_path = "/sys/devices/virtual/block/" + name;
  EXPECT_EQ(device["sys_path"], sys_path);
  EXPECT_EQ(device["is_initialized"], true);
  EXPECT_EQ(device["properties"].value("KORVID_CLIENT", ""), "seen by korvid") << device.dump();
  // The entry holds the link relative to korvid's device root; libudev puts
  // "/dev/" before it.
  EXPECT_EQ(device["links"], json::array({"/dev/korvid-clients/" + name}));
  EXPECT_EQ(device["tags"], json::array({kTag}));
  EXPECT_EQ(device["has_current_tag"], true);
  EXPECT_EQ(device["tagged"], json::array({sys_path}));
  // When korvid first handled the device, on the clock clients compare it with.
  const std::string initialized = device["properties"].value("USEC_INITIALIZED", "");
  char* end = nullptr;
  const unsigned long long usec = std::strtoull(initialized.c_str(), &end, 10);
  EXPECT_TRUE(!initialized.empty() && *end == '\0' && usec > 0) << initialized;
  EXPECT_LE(usec, device["now_usec"].get<unsigned long long>());

  const fs::path data = kUdevRoot / "data" / id;
  const fs::path tag_file = kUdevRoot / "tags" / kTag / id;
  EXPECT_TRUE(fs::exists(data));
  EXPECT_TRUE(fs::exists(tag_file));
  ASSERT_TRUE(loop.remove());
  ASSERT_EQ(settle(), "null");
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(tag_file));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// The monitors' kernel filters read the message header (the hashes of
// SUBSYSTEM and DEVTYPE, the bloom of the tags): a monitor hears exactly the
// tagged events of its subsystem and device type. The unfiltered monitor
// shows that the others' missing events were sent.
TEST_F(LibudevClientsE2E, MonitorsHearOnlyTheTaggedEventsOfTheirSubsystem) {
  const int tagged_number = loop_number(1), untagged_number = loop_number(2);
  const std::string tagged = "loop" + std::to_string(tagged_number);
  const std::string untagged = "loop" + std::to_string(untagged_number);
  rule_file("50-clients.rules", R"([
    Rule(when: All([Match("SUBSYSTEM", "block"), Match("DEVNAME", ")" + tagged + R"(")]),
         actions: [Set("KORVID_CLIENT", "tagged block"), Add("TAGS", ")" + kTag + R"(")]),
    Rule(when: All([Match("SUBSYSTEM", "block"), Match("DEVNAME", ")" + untagged + R"(")]),
         actions: [Set("KORVID_CLIENT", "untagged block")]),
    Rule(when: Match("DEVPATH", "/devices/virtual/mem/null"),
         actions: [Set("KORVID_CLIENT", "tagged mem"), Add("TAGS", ")" + kTag + R"(")]),
  ])");
  auto daemon = start_exporting();

  const json config = {
      {"unfiltered", "all"},
      {"last", tagged},
      {"monitors", json::array({
                       {{"name", "all"}},
                       {{"name", "block"}, {"subsystem", "block"}, {"tag", kTag}},
                       {{"name", "block disk"}, {"subsystem", "block"}, {"devtype", "disk"}, {"tag", kTag}},
                       {{"name", "block partition"}, {"subsystem", "block"}, {"devtype", "partition"}, {"tag", kTag}},
                       {{"name", "mem"}, {"subsystem", "mem"}, {"tag", kTag}},
                       {{"name", "block other tag"}, {"subsystem", "block"}, {"tag", "korvid_other"}},
                   })},
  };
  ClientProcess monitor(python(kPyMonitor, {config.dump()}));
  ASSERT_TRUE(monitor.wait_for_output("listening\n")) << monitor.report();

  // Each step settles, so korvid broadcasts in this order: mem null added
  // and changed, both loop devices added, then removed, the tagged last.
  announce(kMem / "null", "add");
  ASSERT_TRUE(eventually([&] {
    const auto listed = list(conditions::match("KORVID_CLIENT", "tagged mem"));
    return listed == std::vector<std::string>{"/devices/virtual/mem/null"};
  }));
  ASSERT_EQ(settle(), "null");
  announce(kMem / "null", "change");
  ASSERT_EQ(settle(), "null");
  auto tagged_loop = std::make_unique<LoopDevice>(tagged_number);
  auto untagged_loop = std::make_unique<LoopDevice>(untagged_number);
  if (!tagged_loop->made() || !untagged_loop->made()) GTEST_SKIP() << "no loop device could be made here";
  ASSERT_TRUE(wait_for_node(tagged) && wait_for_node(untagged));
  ASSERT_EQ(settle(), "null");
  ASSERT_TRUE(untagged_loop->remove());
  ASSERT_EQ(settle(), "null");
  ASSERT_TRUE(tagged_loop->remove());
  ASSERT_EQ(settle(), "null");

  ASSERT_EQ(monitor.wait_exit(), std::optional<int>(0)) << monitor.report();
  std::map<std::string, std::vector<json>> heard;
  for (const std::string& line : lines_of(monitor.out())) {
    if (line == "listening") continue;
    const json event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    heard[event["monitor"].get<std::string>()].push_back(event);
  }
  auto events_of = [&](const std::vector<json>& events, const std::string& sys_name) {
    std::vector<std::string> actions;
    for (const json& event : events)
      if (event["sys_name"] == sys_name) actions.push_back(event["action"].get<std::string>());
    return actions;
  };

  // Everything was sent: the untagged loop device's events and the tagged
  // mem device's with its tag.
  EXPECT_EQ(events_of(heard["all"], untagged), (std::vector<std::string>{"add", "remove"}));
  const auto& all = heard["all"];
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const json& event) {
    return event["sys_name"] == "null" && event["action"] == "change" && named_tags(event) == json::array({kTag});
  })) << monitor.out();

  // Only the tagged loop device's own events pass the block filters, with
  // the properties and the node korvid gave it.
  for (const std::string name : {"block", "block disk"}) {
    SCOPED_TRACE(name);
    const auto& events = heard[name];
    EXPECT_EQ(events_of(events, tagged), (std::vector<std::string>{"add", "remove"})) << monitor.out();
    EXPECT_EQ(events.size(), 2u) << monitor.out();
    for (const json& event : events) {
      EXPECT_EQ(event["subsystem"], "block");
      EXPECT_EQ(named_tags(event), json::array({kTag}));
      EXPECT_EQ(event["properties"].value("TAGS", ""), ":" + kTag + ":");
      EXPECT_EQ(event["properties"].value("CURRENT_TAGS", ""), ":" + kTag + ":");
      EXPECT_EQ(event["properties"].value("KORVID_CLIENT", ""), "tagged block");
      EXPECT_EQ(event["properties"].value("DEVNAME", ""), (root_ / tagged).native());
    }
  }
  EXPECT_EQ(heard["block partition"].size(), 0u) << monitor.out();
  EXPECT_EQ(heard["block other tag"].size(), 0u) << monitor.out();
  // The mem filter takes the mem device's events and nothing of the block
  // devices (other tests on the machine may announce null meanwhile).
  const auto& mem = heard["mem"];
  const auto mem_actions = events_of(mem, "null");
  EXPECT_EQ(mem_actions.size(), mem.size()) << monitor.out();
  EXPECT_NE(std::find(mem_actions.begin(), mem_actions.end(), "add"), mem_actions.end()) << monitor.out();
  EXPECT_NE(std::find(mem_actions.begin(), mem_actions.end(), "change"), mem_actions.end()) << monitor.out();
  for (const json& event : mem) EXPECT_EQ(event["properties"].value("KORVID_CLIENT", ""), "tagged mem");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// lsblk reads a loop device's file system from the entry the shipped
// storage rules filled. /dev is hidden from it, so it cannot probe the
// device itself.
TEST_F(LibudevClientsE2E, LsblkShowsTheFileSystemFromTheDatabase) {
  shipped_rule_files({"persistent-storage.rules"});
  TempDir images;
  const std::string image = (images / "ext4.img").native();
  const std::string uuid = "6b0e3c1a-7d2f-4e8b-a1c9-5f4e3d2c1b0a";
  const std::string mkfs =
      fmt::format("truncate -s 4M '{}' && mkfs.ext4 -q -F -L korvid-lsblk -U {} '{}' >/dev/null 2>&1", image, uuid, image);
  if (std::system(mkfs.c_str()) != 0) GTEST_SKIP() << "cannot run mkfs.ext4";

  auto daemon = start_exporting();
  LoopDevice loop(loop_number(3));
  if (!loop.made()) GTEST_SKIP() << "no loop device could be made here: " << std::strerror(loop.error());
  ASSERT_TRUE(wait_for_node(loop.name()));
  ASSERT_EQ(settle(), "null");

  // lsblk -r prints empty columns as nothing between the spaces.
  auto lsblk_line = [&]() -> std::string {
    ClientProcess lsblk({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                         "mount -t tmpfs tmpfs /dev && exec lsblk -a -r -n -o NAME,UUID,LABEL"});
    EXPECT_EQ(lsblk.wait_exit(), std::optional<int>(0)) << lsblk.report();
    for (const std::string& line : lines_of(lsblk.out()))
      if (line.starts_with(loop.name() + " ")) return line;
    return "no line for " + loop.name() + " in:\n" + lsblk.out();
  };
  {
    LoopAttachment attachment((root_ / loop.name()).native(), image);
    ASSERT_TRUE(attachment.attached()) << std::strerror(attachment.error());
    ASSERT_EQ(settle(), "null");
    EXPECT_EQ(lsblk_line(), loop.name() + " " + uuid + " korvid-lsblk");
  }
  // Detached, the device holds no file system, and its entry says so.
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(lsblk_line(), loop.name() + "  ");
  ASSERT_TRUE(loop.remove());
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// "queue" stands while an event is handled and goes before Settle answers;
// "control" stands from start-up to SIGINT.
TEST_F(LibudevClientsE2E, QueueFlagsEventsInHandAndControlARunningDaemon) {
  const int number = loop_number(0);
  // The "add" stays in hand until the test releases it (or 20 s have
  // passed, so that a failed test leaves no command behind).
  const fs::path started = rules_ / "started", release = rules_ / "release";
  rule_file("50-slow.rules", R"([
    Rule(when: All([Match("ACTION", "add"), Match("DEVNAME", "loop)" + std::to_string(number) + R"(")]),
         actions: [Command("touch )" + started.native() + R"(; for i in $(seq 1000); do [ -e )" +
                           release.native() + R"( ] && break; sleep 0.02; done")]),
  ])");
  EXPECT_FALSE(fs::exists(kUdevRoot / "control"));
  auto daemon = start_exporting();
  EXPECT_TRUE(fs::exists(kUdevRoot / "control"));

  LoopDevice loop(number);
  if (!loop.made()) GTEST_SKIP() << "no loop device could be made here: " << std::strerror(loop.error());
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  EXPECT_TRUE(fs::exists(kUdevRoot / "queue"));
  std::ofstream(release.native()).flush();
  EXPECT_TRUE(queue_gone_after_settle());
  EXPECT_TRUE(lstat_of(loop.name()));

  ASSERT_TRUE(loop.remove());
  ASSERT_TRUE(queue_gone_after_settle());
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(kUdevRoot / "control"));
  EXPECT_FALSE(fs::exists(kUdevRoot / "queue"));
}

// A rule's NAME renames an interface during its "add", before anybody hears
// of it: libudev clients hear of it and find its entry only under the new
// name, and its queues follow it. A name that is taken or too long is
// refused with a WARN, and that interface keeps its own.
TEST_F(LibudevClientsE2E, NameRenamesAnInterfaceBeforeClientsHearOfIt) {
  rule_file("50-names.rules", R"([
    Rule(when: All([Match("ACTION", "add"), Match("INTERFACE", "kvtap0")]), actions: [Set("NAME", "kvnamed0")]),
    Rule(when: All([Match("ACTION", "add"), Match("INTERFACE", "kvtap1")]), actions: [Set("NAME", "lo")]),
    Rule(when: All([Match("ACTION", "add"), Match("INTERFACE", "kvtap2")]), actions: [Set("NAME", "kvnamed-too-long")]),
  ])");
  auto daemon = start_exporting();
  const json config = {{"unfiltered", "all"}, {"last", "kvnamed0"}, {"monitors", json::array({{{"name", "all"}}})}};
  ClientProcess monitor(python(kPyMonitor, {config.dump()}));
  ASSERT_TRUE(monitor.wait_for_output("listening\n")) << monitor.report();

  // The interfaces live in the test's own network namespace: nothing of the
  // machine's is ever renamed.
  TapInterface renamed("kvtap0");
  if (!renamed.made()) GTEST_SKIP() << "no tap interface could be made here: " << std::strerror(renamed.error());
  TapInterface taken("kvtap1"), too_long("kvtap2");
  ASSERT_TRUE(taken.made() && too_long.made());
  ASSERT_EQ(settle(), "null");

  const unsigned index = ::if_nametoindex("kvnamed0");
  EXPECT_NE(index, 0u);
  EXPECT_EQ(::if_nametoindex("kvtap0"), 0u);
  EXPECT_NE(::if_nametoindex("kvtap1"), 0u);
  EXPECT_NE(::if_nametoindex("kvtap2"), 0u);
  EXPECT_EQ(list(conditions::match("DEVPATH", "/devices/virtual/net/kvtap0(/.*)?")), std::vector<std::string>{});
  EXPECT_EQ(list(conditions::all({conditions::match("DEVPATH", "/devices/virtual/net/kvnamed0"),
                                  conditions::match("INTERFACE", "kvnamed0"), conditions::match("INTERFACE_OLD", "kvtap0")})),
            std::vector<std::string>{"/devices/virtual/net/kvnamed0"});
  const auto queues = list(conditions::match("DEVPATH", "/devices/virtual/net/kvnamed0/queues/.*"));
  EXPECT_NE(std::find(queues.begin(), queues.end(), "/devices/virtual/net/kvnamed0/queues/rx-0"), queues.end())
      << ::testing::PrintToString(queues);
  auto kept = list(conditions::match("DEVPATH", "/devices/virtual/net/kvtap[12]"));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"/devices/virtual/net/kvtap1", "/devices/virtual/net/kvtap2"}));
  // The entry is written once the interface has its new name (clients read
  // INTERFACE itself from sysfs).
  const std::string entry = read_text(kUdevRoot / "data" / ("n" + std::to_string(index)));
  EXPECT_NE(entry.find("E:INTERFACE_OLD=kvtap0\n"), std::string::npos) << entry;
  EXPECT_TRUE(daemon->wait_for_line(
      R"(WARN korvid::device: Network interface "kvtap1" keeps its name: renaming it to "lo" failed: the name is taken)"));
  EXPECT_TRUE(daemon->wait_for_line(R"(WARN korvid::device: Network interface "kvtap2" keeps its name: )"
                                    R"(renaming it to "kvnamed-too-long" failed: the name is longer than 15 bytes)"));

  too_long.close();
  taken.close();
  ASSERT_EQ(settle(), "null");
  renamed.close();
  ASSERT_EQ(settle(), "null");
  ASSERT_EQ(monitor.wait_exit(), std::optional<int>(0)) << monitor.report();

  std::vector<std::string> actions;
  for (const std::string& line : lines_of(monitor.out())) {
    if (line == "listening") continue;
    const json event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    EXPECT_NE(event["properties"].value("DEVPATH", ""), "/devices/virtual/net/kvtap0") << line;
    if (event["sys_name"] != "kvnamed0") continue;
    actions.push_back(event["action"].get<std::string>());
    EXPECT_EQ(event["properties"].value("INTERFACE", ""), "kvnamed0") << line;
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"add", "move", "remove"})) << monitor.out();
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
