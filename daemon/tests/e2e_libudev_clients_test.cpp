// End-to-end: programs built on libudev (pyudev through Debian's libudev,
// lsblk) read the database the built daemon writes and hear its group-2
// broadcast, for real loop devices and the mem devices.
//
// libudev reads the fixed path /run/udev, which belongs to the machine. The
// test process therefore moves into a mount namespace and a network
// namespace of its own before anything else (the daemon and every client
// are its children): a tmpfs on /run gives /run/udev a place there, and each
// test mounts a fresh tmpfs on /run/udev. The network namespace keeps the
// broadcast and the IPC socket away from the machine's listeners; kernel
// uevents of block and mem devices still arrive in it.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "file_text.hpp"
#include "loop_device.hpp"
#include "mem_devices.hpp"
#include "tap_interface.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kUdevRoot = "/run/udev";
const std::string kPython = "/usr/bin/python3";
const std::string kTag = "korvid_clients";

std::string mount_namespace() {
  std::error_code error;
  return fs::read_symlink("/proc/self/ns/mnt", error).native();
}

// Whether any mount of this namespace still propagates to or from another
// one ("shared:N" among its optional fields in mountinfo).
bool shares_mounts() {
  for (const std::string& line : read_lines("/proc/self/mountinfo")) {
    const auto separator = line.find(" - ");
    if (line.substr(0, separator).find(" shared:") != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> read_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool is_tmpfs(const fs::path& path) {
  struct statfs info{};
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// A program run by the test: stdin from /dev/null, stdout and stderr into
// files of its own, read whenever the test looks. Killed and reaped at
// destruction if it is still running.
class ClientProcess {
 public:
  explicit ClientProcess(std::vector<std::string> argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (files_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (files_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const int error = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      spawn_error_ = fmt::format("cannot run {}: {}", argv[0], std::strerror(error));
    }
  }
  ~ClientProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  std::string out() const { return read_text(files_ / "out"); }
  // Everything the program said, for failure messages.
  std::string report() const { return spawn_error_ + "\nstdout:\n" + out() + "\nstderr:\n" + read_text(files_ / "err"); }

  bool wait_for_output(const std::string& text) {
    return eventually([&] { return out().find(text) != std::string::npos || ended(); }) &&
           out().find(text) != std::string::npos;
  }
  // The exit code once the program has ended on its own with one; nullopt
  // when it was killed by a signal or did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    if (!eventually([&] { return ended(); }, timeout)) return std::nullopt;
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  bool ended() {
    if (pid_ <= 0) return true;
    if (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    return status_.has_value();
  }

  TempDir files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string spawn_error_;
};

// /usr/bin/python3 in isolated mode (no PYTHON* variables, no user site):
// the python3 on PATH may be one without pyudev.
std::vector<std::string> python(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv = {kPython, "-I", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// One device as a libudev client finds it by its node, and the devices it
// finds by a tag. The current tag is asked of libudev directly: pyudev
// knows only the tags.
const std::string kQueryDevice = R"py(
import ctypes, json, sys, time
import pyudev

node, tag = sys.argv[1:3]
context = pyudev.Context()
device = pyudev.Devices.from_device_file(context, node)
libudev = ctypes.CDLL("libudev.so.1")
libudev.udev_device_has_current_tag.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
print(json.dumps({
    "sys_path": device.sys_path,
    "is_initialized": device.is_initialized,
    "properties": dict(device.properties),
    "links": sorted(device.device_links),
    "tags": sorted(device.tags),
    "has_current_tag": bool(libudev.udev_device_has_current_tag(device._as_parameter_, tag.encode())),
    "tagged": sorted(d.sys_path for d in context.list_devices(tag=tag)),
    "now_usec": time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000,
}))
)py";

// Monitors with the filters the configuration (argv[1], JSON) names, each
// event they receive printed as a JSON line. Every monitor's socket
// receives the broadcast in the order korvid sent it, so once the
// unfiltered one has the last event the test causes, the others hold all
// they will ever get of the test's events: they are drained without
// waiting. DEVNAME is read from the properties: libudev aborts when asked
// for the node of an event whose DEVNAME is not below /dev.
const std::string kMonitor = R"py(
import json, sys
import pyudev

config = json.loads(sys.argv[1])
context = pyudev.Context()
monitors = {}
for wanted in config["monitors"]:
    monitor = pyudev.Monitor.from_netlink(context, source="udev")
    if wanted.get("subsystem"):
        monitor.filter_by(subsystem=wanted["subsystem"], device_type=wanted.get("devtype"))
    if wanted.get("tag"):
        monitor.filter_by_tag(wanted["tag"])
    monitor.start()
    monitors[wanted["name"]] = monitor

def report(name, device):
    print(json.dumps({"monitor": name, "action": device.action, "sys_name": device.sys_name,
                      "subsystem": device.subsystem, "tags": sorted(device.tags),
                      "properties": dict(device.properties)}), flush=True)

print("listening", flush=True)
unfiltered = monitors[config["unfiltered"]]
while True:
    device = unfiltered.poll(timeout=60)
    if device is None:
        print("no last event", flush=True)
        sys.exit(1)
    report(config["unfiltered"], device)
    if device.action == "remove" and device.sys_name == config["last"]:
        break
for name, monitor in monitors.items():
    if monitor is not unfiltered:
        for device in iter(lambda: monitor.poll(timeout=0), None):
            report(name, device)
)py";

// The tags of a monitor event as pyudev lists them, without the empty one:
// libudev 252 reads an empty tag before the leading ":" of TAGS, which is
// written ":tag:" on the wire.
json named_tags(const json& event) {
  json tags = json::array();
  for (const json& tag : event["tags"])
    if (tag != "") tags.push_back(tag);
  return tags;
}

class LibudevClientsE2E : public DaemonFixture {
 protected:
  LibudevClientsE2E() : DaemonFixture({.log_filter = "korvid::device=debug,rule::engine=debug"}) {}

  // Once per process, before any thread or child exists.
  static void SetUpTestSuite() {
    if (::geteuid() == 0) namespace_error_ = enter_private_namespaces();
  }

  static std::string enter_private_namespaces() {
    const std::string machine = mount_namespace();
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fmt::format("unshare: {}", std::strerror(errno));
    machine_namespace_ = machine;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return fmt::format("making the mounts private: {}", std::strerror(errno));
    if (const std::string refusal = refuse_machine_namespace(); !refusal.empty()) return refusal;
    // The machine may have no /run/udev to mount on, and nothing of the
    // machine's /run is created in here.
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return fmt::format("mounting a tmpfs on /run: {}", std::strerror(errno));
    if (::mkdir(kUdevRoot.c_str(), 0755) != 0) return fmt::format("mkdir /run/udev: {}", std::strerror(errno));
    return {};
  }

  // Why mounting now would reach the machine; empty when it would not.
  static std::string refuse_machine_namespace() {
    if (machine_namespace_.empty() || mount_namespace() == machine_namespace_)
      return "still in the machine's mount namespace";
    if (shares_mounts()) return "a mount still propagates to the machine";
    return {};
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "libudev clients are run in namespaces of their own: needs root";
    ASSERT_EQ(namespace_error_, "");
    // Never a write to the machine's /run/udev: this process has left the
    // machine's mount namespace, and nothing it mounts propagates back.
    ASSERT_EQ(refuse_machine_namespace(), "");
    ASSERT_EQ(::mount("tmpfs", kUdevRoot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
    ASSERT_TRUE(is_tmpfs(kUdevRoot));
  }

  void TearDown() override {
    if (mounted_) ::umount2(kUdevRoot.c_str(), MNT_DETACH);
    DaemonFixture::TearDown();
  }

  std::unique_ptr<DaemonProcess> start_exporting() { return start({{"KORVID_UDEV_ROOT", kUdevRoot.native()}}); }

  // Numbers no other test of korvid uses, spread by pid over concurrent runs.
  static int loop_number(int index) { return 9900 + (::getpid() % 24) * 4 + index; }

  bool wait_for_node(const std::string& name) const {
    return eventually([&] { return lstat_of(name).has_value(); });
  }

  // The database id of a block device: "b<major>:<minor>".
  static std::string block_id(const std::string& name) {
    std::string dev = read_text(fs::path("/sys/class/block") / name / "dev");
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    return "b" + dev;
  }

  // The JSON a client printed on its last line; null when there is none.
  static json last_json(const std::string& out) {
    auto end = out.find_last_not_of('\n');
    if (end == std::string::npos) return nullptr;
    const auto newline = out.rfind('\n', end);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    return json::parse(out.substr(begin, end + 1 - begin), nullptr, false);
  }

  // Settle, then the queue flag is gone. An unrelated kernel event arriving
  // between the answer and the look (another test on the machine) brings
  // the flag back for a moment, so a few rounds are allowed; a flag that is
  // never taken away fails every one.
  bool queue_gone_after_settle() const {
    for (int round = 0; round < 5; ++round) {
      if (settle() == "null" && !fs::exists(kUdevRoot / "queue")) return true;
    }
    return false;
  }

  static inline std::string namespace_error_;
  static inline std::string machine_namespace_;
  bool mounted_ = false;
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
  ClientProcess query(python(kQueryDevice, {(root_ / name).native(), kTag}));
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
  ClientProcess monitor(python(kMonitor, {config.dump()}));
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
  for (const std::string& line : read_lines_of(monitor.out())) {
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
    for (const std::string& line : read_lines_of(lsblk.out()))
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
  ClientProcess monitor(python(kMonitor, {config.dump()}));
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
  for (const std::string& line : read_lines_of(monitor.out())) {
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
