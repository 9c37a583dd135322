// End-to-end: korvid on a host whose service manager and other programs
// read the libudev database, with real kernel events.
//
// - The shipped rules tag what the service manager makes units of (a loop
//   device, a network interface), with the readiness of a loop device
//   following its backing file, as libudev clients enumerate and hear them.
// - Taking over a database another device manager (or an earlier korvid)
//   left: gone devices' entries, tag files and dangling links go at start;
//   present devices' entries stay readable until their first event, which
//   drops what they no longer have.
// - A restart while a loop device changed its file system leaves no link or
//   tag of the old one.
// - Leftovers in the database root (sockets, FIFOs, links, files) are
//   replaced without being opened or followed; a root korvid cannot use at
//   all costs the export, not the daemon.
//
// Like the libudev client tests, the process runs in mount and network
// namespaces of its own with a fresh tmpfs on /run/udev per test; here
// also with a sysfs of that network namespace on /sys, so that korvid and
// libudev see the interfaces the tests make (see libudev_clients.hpp).

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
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

// The devices a client finds by a tag (argv[1]), both ways libudev lists
// them: "listed" (list_devices(tag=...)) with each device's properties and
// tags, "matched" (an enumerator with match_tag) as sys_paths.
const std::string kPyListTagged = R"py(
import json, sys
import pyudev

tag = sys.argv[1]
context = pyudev.Context()
listed = {d.sys_path: {"properties": dict(d.properties), "tags": sorted(d.tags)}
          for d in context.list_devices(tag=tag)}
matched = sorted(d.sys_path for d in context.list_devices().match_tag(tag))
print(json.dumps({"listed": listed, "matched": matched}))
)py";

// Every name below `dir` (links not followed) with its type and its link
// target or contents, to compare before and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    std::string what;
    if (fs::is_symlink(status)) what = "link to " + fs::read_symlink(it->path()).native();
    else if (fs::is_regular_file(status)) what = "file: " + read_text(it->path());
    else if (fs::is_directory(status)) what = "directory";
    else if (fs::is_fifo(status)) what = "fifo";
    else if (fs::is_socket(status)) what = "socket";
    else what = "other";
    names[fs::relative(it->path(), dir).native()] = what;
  }
  return names;
}

bool lexists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_real_directory(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void make_link(const fs::path& link, const fs::path& target) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// A unix stream socket bound to `path` and listening, as a crashed device
// manager leaves its control socket; -1 when it cannot be made.
int listening_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes a 4 MiB ext4 image with this label and UUID; false when mkfs.ext4
// cannot make it here.
bool make_ext4_image(const fs::path& image, const std::string& label, const std::string& uuid) {
  const std::string command = fmt::format("truncate -s 4M '{}' && mkfs.ext4 -q -F -L {} -U {} '{}' >/dev/null 2>&1",
                                          image.native(), label, uuid, image.native());
  return std::system(command.c_str()) == 0;
}

class SystemdHostE2E : public LibudevClientsFixture {
 protected:
  SystemdHostE2E() : LibudevClientsFixture({.log_filter = "debug"}) {}

  // Once per process, before any thread or child exists.
  static void SetUpTestSuite() { enter(/*own_sysfs=*/true); }

  // Numbers no other test of korvid uses, spread by pid over concurrent runs.
  static int loop_number(int index) { return 21000 + (::getpid() % 24) * 8 + index; }

  static fs::path block_sys_path(const std::string& name) { return fs::path("/sys/devices/virtual/block") / name; }

  // The rule directories: the shipped rules, then this test's own.
  DaemonEnvironment with_shipped_rules() const {
    return {{"KORVID_EXTRA_RULE_DIRS", std::string(KORVID_SHIPPED_RULES_DIR) + ":" + rules_.path().native()}};
  }
  // The shipped rule file `name`, as `as` in this test's rule directory.
  void copy_shipped_rule_file(const std::string& name, const std::string& as) const {
    const std::string text = read_text(fs::path(KORVID_SHIPPED_RULES_DIR) / name);
    ASSERT_FALSE(text.empty()) << name;
    rule_file(as, text);
  }

  // What libudev clients find by `tag` (kPyListTagged's object); a
  // discarded value when the client failed, with a failure.
  static json tagged(const std::string& tag) {
    ClientProcess client(python(kPyListTagged, {tag}));
    const auto code = client.wait_exit();
    EXPECT_EQ(code, std::optional<int>(0)) << client.report();
    json result = last_json(client.out());
    EXPECT_TRUE(result.is_object()) << client.report();
    return result;
  }
  // The properties of `sys_path` among the devices listed by `tag`; null
  // when it is not listed or not matched.
  static json tagged_properties(const json& found, const std::string& sys_path) {
    if (!found.is_object()) return nullptr;
    const json& matched = found["matched"];
    if (std::find(matched.begin(), matched.end(), sys_path) == matched.end()) return nullptr;
    const auto it = found["listed"].find(sys_path);
    if (it == found["listed"].end()) return nullptr;
    return (*it)["properties"];
  }
};

// ---- The shipped rules, as the service manager reads them ----

// The events of `sys_name` that `monitor` heard: action and SYSTEMD_READY
// ("-" when absent) of each, in order.
std::vector<std::pair<std::string, std::string>> readiness_heard(const std::vector<json>& events,
                                                                 const std::string& monitor,
                                                                 const std::string& sys_name) {
  std::vector<std::pair<std::string, std::string>> heard;
  for (const json& event : events) {
    if (event["monitor"] != monitor || event["sys_name"] != sys_name) continue;
    heard.emplace_back(event["action"].get<std::string>(), event["properties"].value("SYSTEMD_READY", "-"));
  }
  return heard;
}

// Whether `wanted` occurs in `heard` in this order (other events between
// them allowed: a watched node's close asks for a further "change"); a
// wanted readiness "*" takes any.
bool in_order(const std::vector<std::pair<std::string, std::string>>& heard,
              const std::vector<std::pair<std::string, std::string>>& wanted) {
  auto next = wanted.begin();
  for (const auto& [action, ready] : heard) {
    if (next != wanted.end() && action == next->first && (next->second == "*" || ready == next->second)) ++next;
  }
  return next == wanted.end();
}

// A loop device and a network interface are tagged "systemd" for the
// service manager; the loop device is not ready (SYSTEMD_READY=0) while it
// has no backing file, and ready while it has one, in the database and in
// the broadcast a tag-filtered monitor hears; the interface carries its
// alias.
TEST_F(SystemdHostE2E, ShippedRulesTagLoopDevicesAndInterfacesWithTheReadinessOfTheirBackingFile) {
  const int number = loop_number(0);
  const std::string name = "loop" + std::to_string(number), interface = "kvsd0";
  const std::string loop_path = block_sys_path(name).native();
  const std::string interface_path = "/sys/devices/virtual/net/" + interface;
  TempDir images;
  const fs::path image = images / "backing.img";
  ASSERT_TRUE(fs::exists(fs::path(KORVID_SHIPPED_RULES_DIR) / "systemd.rules"));
  std::ofstream(image).flush();
  fs::resize_file(image, 1 << 20);

  auto daemon = start_exporting(with_shipped_rules());
  const json monitors = json::array({{{"name", "all"}},
                                     {{"name", "systemd"}, {"tag", "systemd"}},
                                     {{"name", "systemd block"}, {"subsystem", "block"}, {"tag", "systemd"}}});
  const json config = {{"unfiltered", "all"}, {"last", name}, {"monitors", monitors}};
  ClientProcess monitor(python(kPyMonitor, {config.dump()}));
  ASSERT_TRUE(monitor.wait_for_output("listening\n")) << monitor.report();

  TapInterface tap(interface);
  if (!tap.made()) GTEST_SKIP() << "no tap interface could be made here: " << std::strerror(tap.error());
  auto loop = std::make_unique<LoopDevice>(number);
  if (!loop->made()) GTEST_SKIP() << "no loop device could be made here: " << std::strerror(loop->error());
  ASSERT_TRUE(wait_for_node(name));
  ASSERT_EQ(settle(), "null");

  // Without a backing file: listed, not ready.
  json found = tagged("systemd");
  const json loop_properties = tagged_properties(found, loop_path);
  ASSERT_TRUE(loop_properties.is_object()) << found.dump();
  EXPECT_EQ(loop_properties.value("SYSTEMD_READY", "-"), "0") << loop_properties.dump();
  const json interface_properties = tagged_properties(found, interface_path);
  ASSERT_TRUE(interface_properties.is_object()) << found.dump();
  EXPECT_EQ(interface_properties.value("SYSTEMD_ALIAS", "-"), "/sys/subsystem/net/devices/" + interface)
      << interface_properties.dump();
  EXPECT_EQ(interface_properties.value("SYSTEMD_READY", "-"), "-") << interface_properties.dump();
  EXPECT_TRUE(is_regular(kUdevRoot / "tags" / "systemd" / block_id(name)));

  {
    // A backing file attached through korvid's node: ready.
    LoopAttachment attachment((root_ / name).native(), image.native());
    ASSERT_TRUE(attachment.attached()) << std::strerror(attachment.error());
    ASSERT_EQ(settle(), "null");
    json properties;
    EXPECT_TRUE(eventually(
        [&] {
          properties = tagged_properties(tagged("systemd"), loop_path);
          return properties.is_object() && !properties.contains("SYSTEMD_READY");
        },
        30s))
        << properties.dump();
    EXPECT_TRUE(properties.is_object() && properties.value("SYSTEMD_READY", "-") == "-") << properties.dump();
  }
  // Detached again: not ready.
  ASSERT_EQ(settle(), "null");
  json properties;
  EXPECT_TRUE(eventually(
      [&] {
        properties = tagged_properties(tagged("systemd"), loop_path);
        return properties.is_object() && properties.value("SYSTEMD_READY", "-") == "0";
      },
      30s))
      << properties.dump();

  ASSERT_TRUE(eventually([&] { return loop->remove(); }, 20s));
  ASSERT_EQ(settle(), "null");
  EXPECT_FALSE(lexists(kUdevRoot / "tags" / "systemd" / block_id(name)));
  ASSERT_EQ(monitor.wait_exit(), std::optional<int>(0)) << monitor.report();

  std::vector<json> events;
  for (const std::string& line : lines_of(monitor.out())) {
    if (line == "listening") continue;
    const json event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    events.push_back(event);
  }
  // Every event of the loop device carries the tag, "remove" included, and
  // the filtered monitors hear each one with the readiness of the moment.
  const auto all = readiness_heard(events, "all", name);
  EXPECT_TRUE(in_order(all, {{"add", "0"}, {"change", "-"}, {"change", "0"}, {"remove", "*"}})) << monitor.out();
  EXPECT_EQ(readiness_heard(events, "systemd", name), all) << monitor.out();
  EXPECT_EQ(readiness_heard(events, "systemd block", name), all) << monitor.out();
  for (const json& event : events) {
    if (event["sys_name"] != name) continue;
    EXPECT_NE(std::find(event["tags"].begin(), event["tags"].end(), "systemd"), event["tags"].end()) << event.dump();
  }
  // The interface's "add" passes the tag filter with its alias, and not the
  // block one.
  bool interface_heard = false;
  for (const json& event : events) {
    if (event["sys_name"] != interface) continue;
    EXPECT_NE(event["monitor"], "systemd block") << event.dump();
    if (event["monitor"] == "systemd" && event["action"] == "add") {
      interface_heard = true;
      EXPECT_EQ(event["properties"].value("SYSTEMD_ALIAS", "-"), "/sys/subsystem/net/devices/" + interface);
    }
  }
  EXPECT_TRUE(interface_heard) << monitor.out();
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// ---- Taking over a database at start ----

// The database as an initramfs leaves it: entries and tag files of devices
// that are present (null, zero, a loop device, lo; one more loop device that
// goes before korvid hears of it) and of devices that are gone, with links
// in the device root and names outside it. While korvid starts and a
// coldplug runs, the present devices' files never disappear; afterwards the
// gone devices' entries, tag files and dangling links are gone, the
// present ones' entries dropped what their events no longer give them and
// kept when they were first initialized, and nothing outside the database
// and the device root changed.
TEST_F(SystemdHostE2E, TakingOverADatabaseKeepsPresentDevicesReadableAndDropsGoneOnes) {
  const std::string tag = "korvid_handover";
  auto seen = std::make_unique<LoopDevice>(loop_number(1));
  if (!seen->made()) GTEST_SKIP() << "no loop device could be made here: " << std::strerror(seen->error());
  auto unseen = std::make_unique<LoopDevice>(loop_number(2));
  ASSERT_TRUE(unseen->made()) << std::strerror(unseen->error());
  const std::string seen_id = block_id(seen->name()), unseen_id = block_id(unseen->name());
  ASSERT_NE(seen_id, "b");
  ASSERT_NE(unseen_id, "b");
  ASSERT_EQ(read_text("/sys/class/net/lo/ifindex"), "1\n");
  const std::vector<std::string> present = {"c1:3", "c1:5", seen_id, "n1"};
  const std::vector<std::string> gone = {"b7:99999", "c1:99999", "n999999", "+mem:korvid-gone"};
  ASSERT_FALSE(lexists("/sys/dev/block/7:99999"));
  ASSERT_FALSE(lexists("/sys/dev/char/1:99999"));

  const std::string loops = "(" + seen->name() + "|" + unseen->name() + ")";
  rule_file("50-handover.rules", R"rules([
    Rule(when: Match("DEVPATH", "/devices/virtual/mem/(null|zero)"),
         actions: [Add("TAGS", ")rules" + tag + R"rules(")]),
    Rule(when: Match("DEVPATH", "/devices/virtual/mem/null"),
         actions: [Add("SYMLINKS", ["{DEVROOT}/korvid-kept/null"])]),
    Rule(when: All([Match("SUBSYSTEM", "block"), Match("DEVNAME", ")rules" + loops + R"rules(")]),
         actions: [Add("TAGS", ")rules" + tag + R"rules(")]),
    Rule(when: Match("DEVPATH", "/devices/virtual/net/lo"), actions: [Add("TAGS", ")rules" + tag + R"rules(")]),
  ])rules");

  // Outside the database and the device root: a file a gone device's link
  // points at, a dangling link a gone entry names through "..", and a tag
  // directory reached through a link from the database.
  TempDir outside;
  write_file(outside / "file", "outside\n");
  make_link(outside / "dangling", outside / "missing");
  write_file(outside / "tagdir" / "b7:99999", "");
  const auto outside_before = snapshot(outside.path());
  const std::string outside_from_root = "../" + outside.path().filename().native();
  ASSERT_EQ(root_.path().parent_path(), outside.path().parent_path());

  const fs::path data = kUdevRoot / "data", tags = kUdevRoot / "tags";
  // Present devices.
  write_file(data / "c1:3", "S:korvid-old/null\nS:korvid-kept/null\nS:korvid-other/null\nL:0\nI:12345\nG:" + tag +
                                "\nG:korvid_stale\nQ:" + tag + "\nQ:korvid_stale\nV:1\n");
  write_file(tags / "korvid_stale" / "c1:3", "");
  make_link(root_ / "korvid-old" / "null", "../null");
  make_link(root_ / "korvid-kept" / "null", "../null");
  // Listed by null's entry, but another device's now.
  make_link(root_ / "korvid-other" / "null", "../zero");
  write_file(data / "c1:5", "I:23456\nG:" + tag + "\nV:1\n");
  const fs::path seen_old_link = root_ / "korvid-old" / "by-depth" / seen->name();
  write_file(data / seen_id, "S:korvid-old/by-depth/" + seen->name() + "\nI:34567\nG:" + tag + "\nV:1\n");
  make_link(seen_old_link, "../../" + seen->name());
  write_file(data / "n1", "I:45678\nG:" + tag + "\nV:1\n");
  for (const std::string& id : present) write_file(tags / tag / id, "");
  // The loop device that goes before korvid hears of it, with the node and
  // the link an earlier device manager made.
  const fs::path unseen_link = root_ / "korvid-unseen" / unseen->name();
  write_file(data / unseen_id, "S:korvid-unseen/" + unseen->name() + "\nI:56789\nG:" + tag + "\nV:1\n");
  write_file(tags / tag / unseen_id, "");
  make_link(unseen_link, "../" + unseen->name());
  unsigned major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(unseen_id.c_str(), "b%u:%u", &major, &minor), 2) << unseen_id;
  ASSERT_EQ(::mknod((root_ / unseen->name()).c_str(), S_IFBLK | 0600, ::makedev(major, minor)), 0)
      << std::strerror(errno);
  // Gone devices.
  write_file(data / "b7:99999", "S:korvid-gone/disk\nG:" + tag + "\nG:systemd\nG:korvid_outside\nV:1\n");
  write_file(tags / "systemd" / "b7:99999", "");
  make_link(tags / "korvid_outside", outside / "tagdir");
  make_link(root_ / "korvid-gone" / "disk", "../loop99999");
  write_file(data / "c1:99999", "S:korvid-gone/kept\nS:" + outside_from_root + "/dangling\nG:" + tag + "\nV:1\n");
  make_link(root_ / "korvid-gone" / "kept", outside / "file");
  write_file(data / "n999999", "G:" + tag + "\nV:1\n");
  write_file(data / "+mem:korvid-gone", "E:KORVID_GONE=1\nG:" + tag + "\nV:1\n");
  for (const std::string& id : gone) write_file(tags / tag / id, "");
  write_file(tags / tag / "b7:99998", "");  // a tag file without an entry

  // The present devices' files, watched from before start until the
  // coldplug has settled.
  std::vector<fs::path> watched;
  for (const std::string& id : present) {
    watched.push_back(data / id);
    watched.push_back(tags / tag / id);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::mutex missing_mutex;
  std::set<std::string> missing;
  std::thread watcher([&] {
    while (!stop.load()) {
      for (const fs::path& path : watched) {
        if (lexists(path)) continue;
        std::lock_guard lock(missing_mutex);
        missing.insert(path.native());
      }
      ++rounds;
      std::this_thread::sleep_for(100us);
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, watcher};

  auto daemon = start_exporting();
  // The coldplug: the mem devices and the namespace's interfaces through
  // korvid's trigger, the loop device by hand (a trigger of every block
  // device would reach the machine's disks).
  EXPECT_EQ(call(request(kTrigger, R"(["devices","add",["mem","net"]])")), "null");
  announce(block_sys_path(seen->name()), "add");
  ASSERT_EQ(settle(), "null");
  const std::vector<std::string> devpaths = {"/devices/virtual/mem/null", "/devices/virtual/mem/zero",
                                             "/devices/virtual/block/" + seen->name(), "/devices/virtual/net/lo"};
  EXPECT_TRUE(eventually([&] {
    const auto listed = list();
    return std::all_of(devpaths.begin(), devpaths.end(), [&](const std::string& devpath) {
      return std::find(listed.begin(), listed.end(), devpath) != listed.end();
    });
  }));
  ASSERT_EQ(settle(), "null");
  EXPECT_TRUE(eventually([&] { return !lexists(tags / "korvid_stale" / "c1:3"); }));
  stop = true;
  watcher.join();
  EXPECT_EQ(missing, std::set<std::string>{});
  EXPECT_GT(rounds.load(), 10);

  // Gone devices: entries, tag files and dangling links removed.
  for (const std::string& id : gone) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(lexists(data / id));
    EXPECT_FALSE(lexists(tags / tag / id));
  }
  EXPECT_FALSE(lexists(tags / tag / "b7:99998"));
  EXPECT_FALSE(lexists(tags / "systemd" / "b7:99999"));
  EXPECT_FALSE(lexists(root_ / "korvid-gone" / "disk"));
  // A link that still leads somewhere is no dangling link, and a tag
  // directory that is a link is not followed.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_ / "korvid-gone" / "kept")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tags / "korvid_outside")));
  EXPECT_EQ(snapshot(outside.path()), outside_before);

  // Present devices, once their events are handled: the entry says what
  // the rules gave now, with the time of first initialization kept.
  const std::string null_entry = read_text(data / "c1:3");
  EXPECT_NE(null_entry.find("I:12345\n"), std::string::npos) << null_entry;
  EXPECT_NE(null_entry.find("S:korvid-kept/null\n"), std::string::npos) << null_entry;
  EXPECT_EQ(null_entry.find("korvid-old"), std::string::npos) << null_entry;
  EXPECT_NE(null_entry.find("G:" + tag + "\n"), std::string::npos) << null_entry;
  EXPECT_EQ(null_entry.find("korvid_stale"), std::string::npos) << null_entry;
  EXPECT_FALSE(lexists(root_ / "korvid-old" / "null"));
  EXPECT_FALSE(lexists(seen_old_link));
  EXPECT_TRUE(lexists(root_ / "korvid-kept" / "null"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_ / "korvid-other" / "null")) &&
              fs::read_symlink(root_ / "korvid-other" / "null") == "../zero");
  const std::map<std::string, std::string> first_initialized = {{"c1:5", "23456"}, {seen_id, "34567"}, {"n1", "45678"}};
  for (const auto& [id, usec] : first_initialized) {
    const std::string entry = read_text(data / id);
    EXPECT_NE(entry.find("I:" + usec + "\n"), std::string::npos) << id << ":\n" << entry;
  }
  const json found = tagged(tag);
  for (const std::string sys_path : {"/sys/devices/virtual/mem/null", "/sys/devices/virtual/mem/zero",
                                     "/sys/devices/virtual/net/lo"}) {
    EXPECT_TRUE(tagged_properties(found, sys_path).is_object()) << sys_path << " in " << found.dump();
  }
  EXPECT_TRUE(tagged_properties(found, block_sys_path(seen->name()).native()).is_object()) << found.dump();
  EXPECT_TRUE(tagged_properties(found, block_sys_path(unseen->name()).native()).is_object()) << found.dump();
  EXPECT_EQ(tagged_properties(found, "/sys/devices/virtual/mem/null").value("USEC_INITIALIZED", ""), "12345");
  // Not handled yet: still the stored entry.
  EXPECT_TRUE(lexists(unseen_link));

  // The device korvid never heard of goes: its entry, tag file and the link
  // to its node go with it.
  ASSERT_TRUE(eventually([&] { return unseen->remove(); }, 20s));
  ASSERT_EQ(settle(), "null");
  EXPECT_TRUE(eventually([&] { return !lexists(data / unseen_id); }));
  EXPECT_FALSE(lexists(tags / tag / unseen_id));
  EXPECT_FALSE(lexists(unseen_link));

  // An orderly stop leaves the entries and takes the flags.
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
  for (const std::string& id : present) EXPECT_TRUE(is_regular(data / id)) << id;
  EXPECT_FALSE(lexists(kUdevRoot / "control"));
  EXPECT_FALSE(lexists(kUdevRoot / "queue"));
}

// ---- A restart while a device changed ----

struct RestartCase {
  std::string name;
  bool orderly;             // SIGINT, else SIGKILL
  bool keep_tagging_rule;   // the rule that tags label OLD stays for the restart
  std::string coldplug;     // the action announced after the restart
};

void PrintTo(const RestartCase& restart, std::ostream* out) { *out << restart.name; }

class SystemdHostRestartE2E : public SystemdHostE2E, public ::testing::WithParamInterface<RestartCase> {};

// A loop device holds a file system labelled OLD, with its by-label and
// by-uuid links and a tag given for that label. While korvid is down the
// device goes and another one with the same number holds a file system
// labelled NEW. After the restart and a coldplug ("add", or a "change",
// which the storage rules answer with `links`) no link of OLD is left and
// no client finds the device by the old tag.
TEST_P(SystemdHostRestartE2E, NoLinkOrTagOfTheOldFileSystemOutlivesARestart) {
  const RestartCase& restart = GetParam();
  const int number = loop_number(3);
  const std::string name = "loop" + std::to_string(number);
  const std::string sys_path = block_sys_path(name).native();
  const std::string old_uuid = "0c6f4b6e-1d57-4f0a-9a3e-5e2d7b1c0a01";
  const std::string new_uuid = "7a9e2c4d-6b18-4e3f-8d25-c1f0a3b5e702";
  TempDir images;
  if (!make_ext4_image(images / "old.img", "OLD", old_uuid) || !make_ext4_image(images / "new.img", "NEW", new_uuid))
    GTEST_SKIP() << "cannot run mkfs.ext4";
  copy_shipped_rule_file("persistent-storage.rules", "60-persistent-storage.rules");
  rule_file("70-old.rules", R"([
    Rule(when: All([Match("SUBSYSTEM", "block"), Match("ID_FS_LABEL", "OLD")]), actions: [Add("TAGS", "korvid_old")]),
  ])");
  const fs::path old_label = root_ / "disk" / "by-label" / "OLD", old_uuid_link = root_ / "disk" / "by-uuid" / old_uuid;
  const fs::path new_label = root_ / "disk" / "by-label" / "NEW", new_uuid_link = root_ / "disk" / "by-uuid" / new_uuid;

  auto daemon = start_exporting();
  auto loop = std::make_unique<LoopDevice>(number);
  if (!loop->made()) GTEST_SKIP() << "no loop device could be made here: " << std::strerror(loop->error());
  ASSERT_TRUE(wait_for_node(name));
  const std::string id = block_id(name);
  auto attachment = std::make_unique<LoopAttachment>((root_ / name).native(), (images / "old.img").native());
  ASSERT_TRUE(attachment->attached()) << std::strerror(attachment->error());
  ASSERT_EQ(settle(), "null");
  ASSERT_TRUE(eventually([&] { return lexists(old_label) && lexists(old_uuid_link); }, 20s));
  EXPECT_EQ(fs::canonical(old_label), root_ / name);
  ASSERT_TRUE(eventually([&] { return lexists(kUdevRoot / "tags" / "korvid_old" / id); }));
  EXPECT_TRUE(tagged_properties(tagged("korvid_old"), sys_path).is_object());

  if (restart.orderly) {
    ASSERT_EQ(daemon->interrupt(), std::optional<int>(0));
  } else {
    ::kill(daemon->pid(), SIGKILL);
    const auto status = daemon->wait_exit();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
  daemon.reset();
  // Stopped either way, korvid leaves the entry; only an orderly stop takes
  // the control flag.
  EXPECT_NE(read_text(kUdevRoot / "data" / id).find("G:korvid_old\n"), std::string::npos);
  EXPECT_EQ(lexists(kUdevRoot / "control"), !restart.orderly);
  if (!restart.keep_tagging_rule) fs::remove(rules_ / "70-old.rules");

  // While korvid is down: the device goes, another takes its number.
  attachment.reset();
  ASSERT_TRUE(eventually([&] { return loop->remove(); }, 20s));
  loop = std::make_unique<LoopDevice>(number);
  ASSERT_TRUE(loop->made()) << std::strerror(loop->error());
  ASSERT_EQ(block_id(name), id);
  attachment = std::make_unique<LoopAttachment>((root_ / name).native(), (images / "new.img").native());
  ASSERT_TRUE(attachment->attached()) << std::strerror(attachment->error());

  daemon = start_exporting();
  announce(block_sys_path(name), restart.coldplug);
  ASSERT_EQ(settle(), "null");
  ASSERT_TRUE(eventually([&] { return lexists(new_label) && lexists(new_uuid_link); }, 20s));
  EXPECT_TRUE(queue_gone_after_settle());
  EXPECT_EQ(fs::canonical(new_label), root_ / name);
  EXPECT_FALSE(lexists(old_label));
  EXPECT_FALSE(lexists(old_uuid_link));
  EXPECT_FALSE(lexists(kUdevRoot / "tags" / "korvid_old" / id));
  const std::string entry = read_text(kUdevRoot / "data" / id);
  EXPECT_EQ(entry.find("korvid_old"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("by-label/OLD"), std::string::npos) << entry;
  EXPECT_EQ(entry.find(old_uuid), std::string::npos) << entry;
  EXPECT_EQ(tagged_properties(tagged("korvid_old"), sys_path), nullptr);
  ClientProcess query(python(kPyQueryDevice, {(root_ / name).native(), "korvid_old"}));
  ASSERT_EQ(query.wait_exit(), std::optional<int>(0)) << query.report();
  const json device = last_json(query.out());
  ASSERT_TRUE(device.is_object()) << query.report();
  EXPECT_EQ(device["properties"].value("ID_FS_LABEL", ""), "NEW") << device.dump();
  EXPECT_EQ(device["tags"], json::array()) << device.dump();
  EXPECT_EQ(device["has_current_tag"], false);
  EXPECT_EQ(device["tagged"], json::array());
  for (const json& link : device["links"]) EXPECT_EQ(link.get<std::string>().find("OLD"), std::string::npos) << link;

  attachment.reset();
  ASSERT_TRUE(eventually([&] { return loop->remove(); }, 20s));
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// A coldplug announces "add" (korvid-trigger.service) or "change" (a
// trigger by hand): either way it is each device's first event since start.
INSTANTIATE_TEST_SUITE_P(Restarts, SystemdHostRestartE2E,
                         ::testing::Values(RestartCase{"AfterAnOrderlyStop", true, true, "add"},
                                           RestartCase{"WithTheTaggingRuleRemoved", true, false, "add"},
                                           RestartCase{"AfterSigkill", false, true, "add"},
                                           RestartCase{"ThenAChangeInsteadOfAnAdd", true, true, "change"}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// ---- Leftovers in the database root ----

struct Leftover {
  std::string name;
  // The name in the database root it takes.
  std::string taken;
  // Puts the leftover below `udev` (and what it points at into `outside`);
  // returns a descriptor the test keeps open until the end, -1 for none,
  // -2 when the leftover could not be made.
  int (*plant)(const fs::path& udev, const fs::path& outside);
};

void PrintTo(const Leftover& leftover, std::ostream* out) { *out << leftover.name; }

class SystemdHostLeftoverE2E : public SystemdHostE2E, public ::testing::WithParamInterface<Leftover> {};

// Whatever was left, korvid starts, reports ready, handles an event into
// its entry and holds a regular "control" file; nothing outside the
// database changes, and a socket left listening is never connected to.
TEST_P(SystemdHostLeftoverE2E, KorvidReplacesTheLeftoverAndExportsItsDevices) {
  const Leftover& leftover = GetParam();
  TempDir outside;
  const int kept = leftover.plant(kUdevRoot, outside.path());
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{kept};
  ASSERT_NE(kept, -2) << std::strerror(errno);
  // What korvid makes there (a regular file for the flags, else a
  // directory) is not there.
  const fs::path taken = kUdevRoot / leftover.taken;
  ASSERT_TRUE(lexists(taken));
  const bool flag = leftover.taken == "control" || leftover.taken == "queue";
  ASSERT_FALSE(flag ? is_regular(taken) : is_real_directory(taken));
  const auto outside_before = snapshot(outside.path());
  rule_file("50-leftover.rules", R"([
    Rule(when: Match("DEVPATH", "/devices/virtual/mem/null"),
         actions: [Set("KORVID_LEFTOVER", "handled"), Add("TAGS", "korvid_leftover")]),
  ])");

  auto daemon = start_exporting();
  ASSERT_TRUE(daemon->catches_sigint());
  announce(kMem / "null", "add");
  const fs::path entry = kUdevRoot / "data" / "c1:3";
  EXPECT_TRUE(eventually([&] { return read_text(entry).find("E:KORVID_LEFTOVER=handled\n") != std::string::npos; }))
      << read_text(entry);
  EXPECT_TRUE(is_regular(entry));
  EXPECT_TRUE(is_real_directory(kUdevRoot / "data"));
  EXPECT_TRUE(is_real_directory(kUdevRoot / "tags"));
  EXPECT_TRUE(is_regular(kUdevRoot / "tags" / "korvid_leftover" / "c1:3"));
  EXPECT_TRUE(is_regular(kUdevRoot / "control"));
  EXPECT_TRUE(queue_gone_after_settle());
  EXPECT_EQ(snapshot(outside.path()), outside_before);
  if (kept >= 0) {
    // Nobody connected to the socket left listening.
    EXPECT_EQ(::accept4(kept, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
  EXPECT_FALSE(lexists(kUdevRoot / "control"));
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, SystemdHostLeftoverE2E,
    ::testing::Values(
        Leftover{"ControlAsAListeningSocket", "control",
                 [](const fs::path& udev, const fs::path&) {
                   const int fd = listening_socket(udev / "control");
                   return fd >= 0 ? fd : -2;
                 }},
        Leftover{"ControlAsAFifo", "control",
                 [](const fs::path& udev, const fs::path&) {
                   return ::mkfifo((udev / "control").c_str(), 0600) == 0 ? -1 : -2;
                 }},
        Leftover{"ControlAsALinkToAFileOutside", "control",
                 [](const fs::path& udev, const fs::path& outside) {
                   write_file(outside / "file", "outside\n");
                   make_link(udev / "control", outside / "file");
                   return -1;
                 }},
        Leftover{"QueueAsAFifo", "queue",
                 [](const fs::path& udev, const fs::path&) {
                   return ::mkfifo((udev / "queue").c_str(), 0600) == 0 ? -1 : -2;
                 }},
        Leftover{"QueueAsALinkToAFifoOutside", "queue",
                 [](const fs::path& udev, const fs::path& outside) {
                   if (::mkfifo((outside / "fifo").c_str(), 0600) != 0) return -2;
                   make_link(udev / "queue", outside / "fifo");
                   return -1;
                 }},
        Leftover{"DataAsALinkToADirectoryOutside", "data",
                 [](const fs::path& udev, const fs::path& outside) {
                   make_link(udev / "data", outside);
                   return -1;
                 }},
        Leftover{"DataAsAFile", "data",
                 [](const fs::path& udev, const fs::path&) {
                   write_file(udev / "data", "not a directory\n");
                   return -1;
                 }},
        Leftover{"TagsAsALinkToADirectoryOutside", "tags",
                 [](const fs::path& udev, const fs::path& outside) {
                   make_link(udev / "tags", outside);
                   return -1;
                 }},
        Leftover{"TagsAsAFile", "tags",
                 [](const fs::path& udev, const fs::path&) {
                   write_file(udev / "tags", "not a directory\n");
                   return -1;
                 }},
        Leftover{"TagDirectoryAsALinkToADirectoryOutside", "tags/korvid_leftover",
                 [](const fs::path& udev, const fs::path& outside) {
                   make_link(udev / "tags" / "korvid_leftover", outside);
                   return -1;
                 }},
        Leftover{"TagDirectoryAsAFile", "tags/korvid_leftover",
                 [](const fs::path& udev, const fs::path&) {
                   write_file(udev / "tags" / "korvid_leftover", "not a directory\n");
                   return -1;
                 }},
        Leftover{"QueueAsAListeningSocket", "queue",
                 [](const fs::path& udev, const fs::path&) {
                   const int fd = listening_socket(udev / "queue");
                   return fd >= 0 ? fd : -2;
                 }}),
    [](const ::testing::TestParamInfo<Leftover>& info) { return info.param.name; });

// ---- A database root korvid cannot use ----

struct UnusableRoot {
  std::string name;
  // Makes the root unusable below `dir`; returns the root, or empty when
  // this cannot be done here.
  fs::path (*prepare)(const fs::path& dir);
};

void PrintTo(const UnusableRoot& unusable, std::ostream* out) { *out << unusable.name; }

class SystemdHostUnusableRootE2E : public SystemdHostE2E, public ::testing::WithParamInterface<UnusableRoot> {
 protected:
  void TearDown() override {
    // A read-only mount below the temporary directory goes before it.
    ::umount2((blocked_ / "read-only").c_str(), MNT_DETACH);
    SystemdHostE2E::TearDown();
  }
  TempDir blocked_;
};

// One ERROR line, and korvid runs on without the export, handling events;
// what stood in the way is left as it was.
TEST_P(SystemdHostUnusableRootE2E, ADatabaseRootKorvidCannotUseCostsOnlyTheExport) {
  const fs::path root = GetParam().prepare(blocked_.path());
  ASSERT_FALSE(root.empty()) << std::strerror(errno);
  const auto before = snapshot(blocked_.path());
  rule_file("50-unusable.rules", R"([
    Rule(when: Match("DEVPATH", "/devices/virtual/mem/null"),
         actions: [Set("KORVID_UNUSABLE", "handled"), Add("TAGS", "korvid_unusable")]),
  ])");
  auto daemon = start({{"KORVID_UDEV_ROOT", root.native()}});
  ASSERT_TRUE(daemon->catches_sigint());
  announce(kMem / "null", "add");
  EXPECT_TRUE(eventually([&] {
    const auto listed = list(conditions::match("KORVID_UNUSABLE", "handled"));
    return listed == std::vector<std::string>{"/devices/virtual/mem/null"};
  }));
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(snapshot(blocked_.path()), before);
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
  std::vector<std::string> errors;
  for (const std::string& line : daemon->lines())
    if (line.find(" ERROR ") != std::string::npos) errors.push_back(line);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("libudev database"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(root.native()), std::string::npos) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(
    UnusableRoots, SystemdHostUnusableRootE2E,
    ::testing::Values(UnusableRoot{"BelowAFile",
                                   [](const fs::path& dir) {
                                     write_file(dir / "file", "a regular file\n");
                                     return dir / "file" / "udev";
                                   }},
                      // An empty read-only file system: the root is there,
                      // "data" cannot be made.
                      UnusableRoot{"OnAReadOnlyFileSystem",
                                   [](const fs::path& dir) {
                                     const fs::path root = dir / "read-only";
                                     fs::create_directory(root);
                                     if (::mount("tmpfs", root.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                                                 "mode=0755") != 0)
                                       return fs::path();
                                     return root;
                                   }}),
    [](const ::testing::TestParamInfo<UnusableRoot>& info) { return info.param.name; });

}  // namespace
}  // namespace korvid::testing
