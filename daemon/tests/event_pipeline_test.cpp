// The event pipeline in process: real rule files, a temporary device root.
#include "event_pipeline.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "context.hpp"
#include "cookie_semaphore.hpp"
#include "daemon_process.hpp"
#include "log_capture.hpp"
#include "udev_database/monitor_message.hpp"

namespace korvid::event_pipeline {
namespace {

using namespace std::chrono_literals;
using kobject_uevent::KobjectUevent;
using korvid::testing::TempDir;
namespace asio = boost::asio;

// A daemon context of its own over a temporary device root and rule
// directory, with two threads running its events.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  void rules(const std::string& text) {
    std::ofstream(rules_dir_ / "10-test.rules") << text;
    context_.rules.load(context_.settings.rule_directories(), context_.modules);
  }

  std::future<void> start(KobjectUevent::Properties properties) {
    return asio::co_spawn(io_, handle_and_publish(context_, KobjectUevent(std::move(properties))), asio::use_future);
  }
  void submit(KobjectUevent::Properties properties) {
    auto accepted =
        asio::co_spawn(io_, context_.scheduler.submit(KobjectUevent(std::move(properties))), asio::use_future);
    ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  }
  void run(KobjectUevent::Properties properties) {
    auto done = start(std::move(properties));
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
  }
  std::shared_ptr<const device_registry::Device> lookup(std::string_view devpath) const {
    return context_.registry.lookup(devpath);
  }
  std::vector<std::string> devpaths() const {
    std::vector<std::string> keys;
    for (const auto& entry : context_.registry.snapshot()) keys.emplace_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // A stand-in for the node the monitor (or devtmpfs) would have made.
  std::string make_node(const std::string& name, mode_t mode = 0600) {
    const auto path = root_ / name;
    std::ofstream(path) << "";
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  // A real device node (tmpfs takes them), as devtmpfs would have made it.
  std::string make_device_node(const std::string& name, mode_t type, unsigned major, unsigned minor,
                               mode_t mode = 0600) {
    const auto path = root_ / name;
    if (::mknod(path.c_str(), type | mode, ::makedev(major, minor)) != 0) ADD_FAILURE() << "mknod " << path;
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  std::string link_target(const std::string& name) {
    std::error_code ec;
    return std::filesystem::read_symlink(root_ / name, ec).string();
  }

  TempDir root_, rules_dir_, sysfs_;
  korvid::testing::LogCapture log_{"korvid=warn,rule::engine=warn"};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  context::DaemonContext context_{
      io_.get_executor(),
      context::Settings({root_.path().native(), sysfs_.path().native(), {{rules_dir_.path()}}})};
  std::vector<std::thread> threads_;
};

KobjectUevent::Properties add_event(const std::string& devpath, const std::string& devname) {
  return {{"ACTION", "add"}, {"DEVPATH", devpath}, {"DEVNAME", devname}, {"SUBSYSTEM", "test"}};
}

TEST_F(Pipeline, AddAppliesOwnershipPermissionsAndRegisters) {
  rules(R"([ Rule(when: Match("DEVNAME", "node1"),
                  actions: [Set("OWNER", "1234"), Set("GROUP", "5678"), Set("MODE", "0o640")]) ])");
  const std::string node = make_node("node1");
  run(add_event("/devices/test/node1", "node1"));
  struct stat st{};
  ASSERT_EQ(::stat(node.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  auto device = lookup("/devices/test/node1");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->environment.get("DEVNODE"), node);
  EXPECT_EQ(device->environment.get("DEVROOT"), root_.path().string());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

TEST_F(Pipeline, InvalidModeWarnsAndLeavesTheMode) {
  rules(R"([ (when: True, do: [Set("MODE", "0660"), Set("OWNER", "no-such-user-korvid")]) ])");
  const std::string node = make_node("node2", 0604);
  run(add_event("/devices/test/node2", "node2"));
  struct stat st{};
  ASSERT_EQ(::stat(node.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                            "WARN korvid::util: Unrecognized user \"no-such-user-korvid\", fallbacking to root",
                            "WARN korvid::util: Invalid mode \"0660\", fallbacking to the default value"}));
}

TEST_F(Pipeline, MissingNodeStillTriesOwnership) {
  rules("[]");
  run(add_event("/devices/test/ghost", "ghost"));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARN korvid::device: " + (root_ / "ghost").string() +
                                                 ": failed to set ownership: No such file or directory (os error 2)"});
  EXPECT_TRUE(lookup("/devices/test/ghost"));
}

TEST_F(Pipeline, LinksAreCreatedOnAddAndTheStoredListRemovedOnRemove) {
  rules(R"([ Rule(when: Match("ACTION", "add"),
                  actions: [Add("SYMLINKS", ["{DEVROOT}/by-name/{DEVNAME}"]), Add("SYMLINKS", ["{DEVROOT}/alias"])]) ])");
  const std::string node = make_node("sdz");
  run(add_event("/devices/test/sdz", "sdz"));
  EXPECT_EQ(link_target("by-name/sdz"), node);
  EXPECT_EQ(link_target("alias"), node);

  run({{"ACTION", "remove"}, {"DEVPATH", "/devices/test/sdz"}, {"DEVNAME", "sdz"}});
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "alias")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "by-name/sdz")));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "by-name"));  // directories made for links stay
  EXPECT_FALSE(lookup("/devices/test/sdz"));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

TEST_F(Pipeline, ExistingLinksStayOrFailAndTheOthersAreStillMade) {
  make_node("sdy");
  std::filesystem::create_symlink("/elsewhere", root_ / "taken");
  std::filesystem::create_symlink((root_ / "sdy").string() + "/", root_ / "done");
  rules(R"([ (when: True, do: [Add("SYMLINKS", ["{DEVROOT}/taken"]), Add("SYMLINKS", ["{DEVROOT}/done"]),
                               Add("SYMLINKS", ["{DEVROOT}/never"])]) ])");
  run(add_event("/devices/test/sdy", "sdy"));
  EXPECT_EQ(link_target("taken"), "/elsewhere");
  // "done" already points at the node (trailing separator aside) and stays;
  // the entry after it is made all the same.
  EXPECT_EQ(link_target("done"), (root_ / "sdy").string() + "/");
  EXPECT_EQ(link_target("never"), (root_ / "sdy").string());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARN korvid::device: " + (root_ / "sdy").string() +
                                                 ": failed to create symbolic link \"" + (root_ / "taken").string() +
                                                 "\": File exists (os error 17)"});
}

// A relative entry would land in korvid's working directory: it is refused,
// and the absolute entries around it are made.
TEST_F(Pipeline, ARelativeLinkEntryIsRefused) {
  const std::string node = make_node("sdr");
  const auto cwd = std::filesystem::current_path();
  rules(R"([ (when: Match("ACTION", "add"),
              do: [Add("SYMLINKS", ["korvid-relative-{DEVNAME}"]), Add("SYMLINKS", ["{DEVROOT}/kept"])]) ])");
  run(add_event("/devices/test/sdr", "sdr"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(cwd / "korvid-relative-sdr")));
  EXPECT_EQ(link_target("kept"), node);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARN korvid::device: " + node +
                                                   ": refusing symbolic link \"korvid-relative-sdr\": not an absolute path"});
  log_.clear();
  run({{"ACTION", "remove"}, {"DEVPATH", "/devices/test/sdr"}});
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "kept")));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// After a reload a coldplug "add" of a known device makes the links the new
// rules add, behind the ones it has already.
TEST_F(Pipeline, ARepeatedAddMakesTheLinksNewRulesAddAfterExistingOnes) {
  const std::string node = make_node("sdn");
  rules(R"([ (when: True, do: [Add("SYMLINKS", ["{DEVROOT}/first"])]) ])");
  run(add_event("/devices/test/sdn", "sdn"));
  ASSERT_EQ(link_target("first"), node);
  rules(R"([ (when: True, do: [Add("SYMLINKS", ["{DEVROOT}/first"]), Add("SYMLINKS", ["{DEVROOT}/second"])]) ])");
  run(add_event("/devices/test/sdn", "sdn"));
  EXPECT_EQ(link_target("first"), node);
  EXPECT_EQ(link_target("second"), node);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// Two devices claim one link path: the first keeps it; when it goes, the
// link passes to the other while it is still registered.
TEST_F(Pipeline, AContestedLinkStaysWithItsHolderAndPassesOnWhenItGoes) {
  rules(R"([ Rule(when: Match("ACTION", "add"), actions: [Add("SYMLINKS", ["{DEVROOT}/by-label/data"])]) ])");
  const std::string first = make_node("sdf1");
  const std::string second = make_node("sdg1");
  struct Case {
    std::string name;
    std::string removed_first;        // devpath
    std::string link_after_first;     // "" for no link
  };
  const std::vector<Case> cases = {
      {"the waiting device goes first", "/devices/test/sdg1", first},
      {"the holder goes first", "/devices/test/sdf1", second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(add_event("/devices/test/sdf1", "sdf1"));
    run(add_event("/devices/test/sdg1", "sdg1"));
    EXPECT_EQ(link_target("by-label/data"), first);
    run({{"ACTION", "remove"}, {"DEVPATH", c.removed_first}});
    EXPECT_EQ(link_target("by-label/data"), c.link_after_first);
    const std::string other = c.removed_first == "/devices/test/sdf1" ? "/devices/test/sdg1" : "/devices/test/sdf1";
    run({{"ACTION", "remove"}, {"DEVPATH", other}});
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "by-label/data")));
    EXPECT_TRUE(devpaths().empty());
  }
}

// Two disks with one label: the one that claimed the link first gets it back
// after a gap (a failed probe drops the label for one "change"), and the
// other is a claimant once however often it asks again.
TEST_F(Pipeline, AContestedLinkFollowsTheFirstClaimantAcrossGaps) {
  rules(R"~([
    (when: Match("ACTION", "change"), do: [UseBuiltin("links")]),
    (when: Match("LABEL", ".+"), do: [Add("SYMLINKS", ["{DEVROOT}/by-label/{LABEL}"])]),
  ])~");
  const std::string a = make_node("sda");
  const std::string b = make_node("sdb");
  auto event = [](const std::string& action, const std::string& name, const std::string& label) {
    return KobjectUevent::Properties{
        {"ACTION", action}, {"DEVPATH", "/devices/test/" + name}, {"DEVNAME", name}, {"LABEL", label}};
  };
  run(event("add", "sda", "data"));
  run(event("add", "sdb", "data"));
  ASSERT_EQ(link_target("by-label/data"), a);

  run(event("change", "sda", ""));  // the gap
  EXPECT_EQ(link_target("by-label/data"), b);
  run(event("change", "sda", "data"));
  EXPECT_EQ(link_target("by-label/data"), a);  // the first claimant's again

  // b asks again and again; once a is gone and b stops listing the link, no
  // leftover claim of b's may bring it back.
  run(event("change", "sdb", "data"));
  run(event("change", "sdb", "data"));
  EXPECT_EQ(link_target("by-label/data"), a);
  run({{"ACTION", "remove"}, {"DEVPATH", "/devices/test/sda"}});
  EXPECT_EQ(link_target("by-label/data"), b);
  run(event("change", "sdb", "other"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "by-label/data")));
  EXPECT_EQ(link_target("by-label/other"), b);
  run({{"ACTION", "remove"}, {"DEVPATH", "/devices/test/sdb"}});
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "by-label/other")));
}

// Removal deletes only links to the device's own node: a file or a link to
// something else in a listed path survives.
TEST_F(Pipeline, RemovalLeavesWhatTheDeviceDoesNotOwn) {
  make_node("sdh");
  rules(R"([ Rule(when: Match("ACTION", "add"),
                  actions: [Add("SYMLINKS", ["{DEVROOT}/a-file"]), Add("SYMLINKS", ["{DEVROOT}/foreign"]),
                            Add("SYMLINKS", ["{DEVROOT}/own"])]) ])");
  std::ofstream(root_ / "a-file") << "keep me";
  std::filesystem::create_symlink("/etc/passwd", root_ / "foreign");
  run(add_event("/devices/test/sdh", "sdh"));
  EXPECT_EQ(link_target("own"), (root_ / "sdh").string());
  run({{"ACTION", "remove"}, {"DEVPATH", "/devices/test/sdh"}});
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "a-file"));
  EXPECT_EQ(link_target("foreign"), "/etc/passwd");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "own")));
}

// A symbolic link in the node's place gets its own ownership changed, never
// the mode of what it points at.
TEST_F(Pipeline, NoModeThroughASymbolicLinkNode) {
  const std::string target = make_node("precious", 0600);
  std::filesystem::create_symlink(target, root_ / "sdl");
  rules(R"([ Rule(when: Match("DEVNAME", "sdl"), actions: [Set("OWNER", "1234"), Set("MODE", "0o666")]) ])");
  run(add_event("/devices/test/sdl", "sdl"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((root_ / "sdl").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARN korvid::device: " + (root_ / "sdl").string() +
                                                   ": not setting permissions: the node is a symbolic link"});
}

TEST_F(Pipeline, UnsettingDevnodeSuppressesNodeWork) {
  rules(R"([ (when: True, do: [Unset("DEVNODE"), Set("OWNER", "no-such-user-korvid"), Set("MODE", "bad"),
                               Add("SYMLINKS", ["{DEVROOT}/link"])]) ])");
  run(add_event("/devices/test/quiet", "quiet"));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "link")));
  EXPECT_TRUE(lookup("/devices/test/quiet"));
}

TEST_F(Pipeline, ChangeRunsRulesButTouchesNoFile) {
  rules(R"([ (when: Match("ACTION", "change"),
              do: [Set("MODE", "0o600"), Add("SYMLINKS", ["{DEVROOT}/changed"]), Set("SEEN", "yes")]) ])");
  const std::string node = make_node("tty9", 0644);
  run(add_event("/devices/test/tty9", "tty9"));
  run({{"ACTION", "change"}, {"DEVPATH", "/devices/test/tty9"}, {"EXTRA", "1"}});
  struct stat st{};
  ASSERT_EQ(::stat(node.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "changed")));
  auto device = lookup("/devices/test/tty9");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->environment.get("SEEN"), "yes");
  EXPECT_EQ(device->environment.get("EXTRA"), "1");
}

// What the kernel says of one event is gone at the next; what the rules set,
// or made their own by changing it, stays.
TEST_F(Pipeline, KernelPropertiesOfOneEventDoNotOutliveIt) {
  rules(R"([ (when: Match("ACTION", "add"), do: [Set("RULES_OWN", "r")]),
             (when: Match("OVERRIDDEN", "kernel"), do: [Set("OVERRIDDEN", "rules")]) ])");
  make_node("disk7");
  const std::string devpath = "/devices/test/disk7";
  run({{"ACTION", "add"}, {"DEVPATH", devpath}, {"DEVNAME", "disk7"}, {"SUBSYSTEM", "block"}, {"DISKSEQ", "9"}});
  run({{"ACTION", "change"},
       {"DEVPATH", devpath},
       {"DEVNAME", "disk7"},
       {"SUBSYSTEM", "block"},
       {"DISKSEQ", "9"},
       {"DM_COOKIE", "12345"},
       {"SYNTH_UUID", "0"},
       {"SYNTH_ARG_KEY", "v"},
       {"OVERRIDDEN", "kernel"},
       {"RESIZE", "1"}});
  auto device = lookup(devpath);
  ASSERT_TRUE(device);
  for (const char* key : {"DM_COOKIE", "SYNTH_UUID", "SYNTH_ARG_KEY", "RESIZE"})
    EXPECT_TRUE(device->environment.get(key)) << key << " belongs to the event that carried it";
  EXPECT_EQ(device->environment.get("OVERRIDDEN"), "rules");

  run({{"ACTION", "change"}, {"DEVPATH", devpath}, {"DEVNAME", "disk7"}, {"SUBSYSTEM", "block"}, {"DISKSEQ", "9"}});
  device = lookup(devpath);
  ASSERT_TRUE(device);
  for (const char* key : {"DM_COOKIE", "SYNTH_UUID", "SYNTH_ARG_KEY", "RESIZE"})
    EXPECT_FALSE(device->environment.get(key)) << key << " outlived its event";
  EXPECT_EQ(device->environment.get("OVERRIDDEN"), "rules");
  EXPECT_EQ(device->environment.get("RULES_OWN"), "r");
  EXPECT_EQ(device->environment.get("DISKSEQ"), "9");
  EXPECT_EQ(device->environment.get("DEVNODE"), (root_ / "disk7").string());

  // A move carries DEVPATH_OLD once; the next event does not.
  const std::string moved = "/devices/test/disk8";
  run({{"ACTION", "move"}, {"DEVPATH", moved}, {"DEVPATH_OLD", devpath}, {"DEVNAME", "disk7"}, {"SUBSYSTEM", "block"}});
  run({{"ACTION", "change"}, {"DEVPATH", moved}, {"DEVNAME", "disk7"}, {"SUBSYSTEM", "block"}});
  device = lookup(moved);
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->environment.get("DEVPATH_OLD"));
  EXPECT_FALSE(device->environment.get("DISKSEQ")) << "the kernel no longer sends it";
}

// libdevmapper's tool waits until korvid completes its event's cookie: once
// per event that carries it, whatever the rules do and whether or not korvid
// knows the device, and never again for a later event.
TEST_F(Pipeline, ACookieIsCompletedOnceForTheEventThatCarriesIt) {
  rules(R"([ (when: Match("FAIL", "1"), do: [Command("exit 3")]) ])");
  korvid::testing::CookieSemaphore semaphore;
  ASSERT_TRUE(semaphore.valid());
  make_node("dm-3");
  const std::string devpath = "/devices/virtual/block/dm-3";
  const KobjectUevent::Properties base = {
      {"DEVPATH", devpath}, {"DEVNAME", "dm-3"}, {"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}};
  auto event = [&](std::string action, KobjectUevent::Properties extra) {
    KobjectUevent::Properties properties = base;
    properties["ACTION"] = std::move(action);
    properties.merge(extra);
    return properties;
  };
  // A change of a device korvid never saw: nothing to do, still completed.
  run(event("change", {{"DM_COOKIE", semaphore.cookie(0x0060)}}));
  EXPECT_EQ(semaphore.value(), 1);
  run(event("add", {}));
  EXPECT_EQ(semaphore.value(), 1);
  // Rules that fail do not keep the tool waiting.
  run(event("change", {{"DM_COOKIE", semaphore.cookie(0x0040)}, {"FAIL", "1"}}));
  EXPECT_EQ(semaphore.value(), 0);
  // The next event brings no cookie, and the old one is not completed again.
  ASSERT_EQ(::semctl(::semget(static_cast<key_t>(0x0D4Du << 16 | semaphore.base()), 1, 0), 0, SETVAL, 1), 0);
  run(event("change", {}));
  EXPECT_EQ(semaphore.value(), 1);
  EXPECT_FALSE(lookup(devpath)->environment.get("DM_COOKIE"));
  // Nor by a remove: only its own cookie.
  run(event("remove", {}));
  EXPECT_EQ(semaphore.value(), 1);
  for (const std::string& line : log_.lines()) EXPECT_EQ(line.find("cookie"), std::string::npos) << line;
}

// A cookie that names no semaphore is one WARN, and the event goes on.
TEST_F(Pipeline, ACookieWithoutASemaphoreIsOneWarning) {
  make_node("dm-4");
  korvid::testing::CookieSemaphore semaphore;
  ASSERT_TRUE(semaphore.valid());
  const std::string stale = semaphore.cookie();
  semaphore.remove();
  run({{"ACTION", "add"},
       {"DEVPATH", "/devices/virtual/block/dm-4"},
       {"DEVNAME", "dm-4"},
       {"SUBSYSTEM", "block"},
       {"DM_COOKIE", stale}});
  EXPECT_TRUE(lookup("/devices/virtual/block/dm-4"));
  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u) << log_.text();
  EXPECT_TRUE(lines[0].starts_with("WARN korvid::device: Cannot complete the cookie of \"/devices/virtual/block/dm-4\": "
                                   "no semaphore for DM_COOKIE " + stale))
      << lines[0];
}

// With `links`, a change makes the links follow the list the event's rules
// build: new ones are made, owned ones no longer listed go (to the next
// device waiting for them), foreign ones stay, and SYMLINKS does not grow.
TEST_F(Pipeline, ChangeWithLinksBuiltinFollowsTheEventsList) {
  rules(R"~([
    (when: Match("ACTION", "change"), do: [UseBuiltin("links")]),
    (when: All([Match("ACTION", "(add|change)"), Match("LABEL", ".+")]), do: [Add("SYMLINKS", ["{DEVROOT}/by-label/{LABEL}"])]),
    (when: Match("ACTION", "(add|change)"), do: [Add("SYMLINKS", ["{DEVROOT}/stable/{DEVNAME}"])]),
  ])~");
  const std::string a = make_node("sda", 0640);
  const std::string b = make_node("sdb");
  std::filesystem::create_directories(root_ / "by-label");
  std::filesystem::create_symlink("/elsewhere", root_ / "by-label/foreign");
  auto event = [](const std::string& action, const std::string& name, const std::string& label) {
    return KobjectUevent::Properties{
        {"ACTION", action}, {"DEVPATH", "/devices/test/" + name}, {"DEVNAME", name}, {"LABEL", label}};
  };
  run(event("add", "sda", "data"));
  run(event("add", "sdb", "data"));  // waits for by-label/data
  EXPECT_EQ(link_target("by-label/data"), a);
  log_.clear();

  run(event("change", "sda", "foreign"));
  EXPECT_EQ(link_target("by-label/data"), b);  // handed on
  EXPECT_EQ(link_target("by-label/foreign"), "/elsewhere");
  EXPECT_EQ(link_target("stable/sda"), a);
  run(event("change", "sda", "new"));
  EXPECT_EQ(link_target("by-label/new"), a);
  EXPECT_EQ(link_target("by-label/foreign"), "/elsewhere");  // never ours
  run(event("change", "sda", ""));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "by-label/new")));
  EXPECT_EQ(link_target("stable/sda"), a);
  const auto device = lookup("/devices/test/sda");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->environment.get("SYMLINKS"), (root_ / "stable/sda").string() + '\0');
  struct stat st{};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARN korvid::device: " + a + ": failed to create symbolic link \"" +
                                                   (root_ / "by-label/foreign").string() +
                                                   "\": File exists (os error 17)"});

  run({{"ACTION", "remove"}, {"DEVPATH", "/devices/test/sda"}});
  run({{"ACTION", "remove"}, {"DEVPATH", "/devices/test/sdb"}});
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "stable/sda")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "by-label/data")));
  EXPECT_EQ(link_target("by-label/foreign"), "/elsewhere");
}

TEST_F(Pipeline, UnknownActionWarnsAndMissingFieldsAreIgnored) {
  rules("[]");
  run({{"ACTION", "bind"}, {"DEVPATH", "/devices/test/b"}});
  run({{"DEVPATH", "/devices/test/none"}});
  run({{"ACTION", "add"}, {"DEVNAME", "nodevpath"}});
  run({{"ACTION", "remove"}, {"DEVPATH", "/devices/test/never-added"}});
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                            "WARN korvid::device: Unrecognized uevent action \"bind\", should we update korvid?"});
  EXPECT_TRUE(devpaths().empty());
}

TEST_F(Pipeline, TwoAddsForOnePathLeaveOneEntry) {
  rules("[]");
  run({{"ACTION", "add"}, {"DEVPATH", "/devices/test/dup"}, {"N", "1"}});
  run({{"ACTION", "add"}, {"DEVPATH", "/devices/test/dup"}, {"N", "2"}});
  EXPECT_EQ(devpaths(), std::vector<std::string>{"/devices/test/dup"});
  EXPECT_EQ(lookup("/devices/test/dup")->environment.get("N"), "2");
}

// Ordering is the scheduler's: events of one device reach the pipeline one
// after another.
TEST_F(Pipeline, RemoveWaitsBehindASlowChangeOfItsDevice) {
  const auto marker = rules_dir_ / "marker";
  rules(R"([ (when: Match("ACTION", "change"), do: [Command("touch )" + marker.string() + R"(; sleep 0.5")]) ])");
  run({{"ACTION", "add"}, {"DEVPATH", "/devices/test/slow"}});
  submit({{"ACTION", "change"}, {"DEVPATH", "/devices/test/slow"}, {"SEQNUM", "1"}});
  ASSERT_TRUE(korvid::testing::eventually([&] { return std::filesystem::exists(marker); }));
  submit({{"ACTION", "remove"}, {"DEVPATH", "/devices/test/slow"}, {"SEQNUM", "2"}});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(lookup("/devices/test/slow"));  // the change is still running
  ASSERT_TRUE(korvid::testing::eventually([&] { return context_.scheduler.progress().in_flight == 0; }, 20s));
  EXPECT_FALSE(lookup("/devices/test/slow"));
}

// A change works on its own copy: while its rules run, readers see the device
// as the add left it, and the change's work appears whole once it is done.
TEST_F(Pipeline, ReadersNeverSeeAChangeHalfWayThroughItsRules) {
  const auto marker = rules_dir_ / "marker";
  rules(R"([ (when: Match("ACTION", "change"), do: [
              Set("STEP", "one"), Add("SYMLINKS", ["{DEVROOT}/extra"]),
              Command("touch )" + marker.string() + R"(; sleep 0.5"),
              Set("STEP", "two")]) ])");
  run({{"ACTION", "add"}, {"DEVPATH", "/devices/test/copy"}, {"STEP", "zero"}});
  const auto before = lookup("/devices/test/copy");
  ASSERT_TRUE(before);
  submit({{"ACTION", "change"}, {"DEVPATH", "/devices/test/copy"}, {"SEQNUM", "1"}});
  ASSERT_TRUE(korvid::testing::eventually([&] { return std::filesystem::exists(marker); }));
  const auto during = lookup("/devices/test/copy");
  ASSERT_TRUE(during);
  EXPECT_EQ(during, before);
  EXPECT_EQ(during->environment.get("STEP"), "zero");
  EXPECT_FALSE(during->environment.get("SYMLINKS"));
  ASSERT_TRUE(korvid::testing::eventually([&] { return context_.scheduler.progress().in_flight == 0; }, 20s));
  const auto after = lookup("/devices/test/copy");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->environment.get("STEP"), "two");
  EXPECT_EQ(after->environment.get("SYMLINKS"), (root_ / "extra").string() + '\0');
  EXPECT_EQ(before->environment.get("STEP"), "zero");  // a reader's handle never changes under it
}

// The add of a device and its quick removal: the remove waits for the whole
// add, so neither the device nor its links outlive the removal.
TEST_F(Pipeline, RemoveDuringASlowAddLeavesNoDeviceAndNoLink) {
  const auto marker = rules_dir_ / "marker";
  rules(R"([ (when: Match("ACTION", "add"), do: [
              Command("touch )" + marker.string() + R"(; sleep 0.5"),
              Add("SYMLINKS", ["{DEVROOT}/by-test/{DEVNAME}"])]) ])");
  make_node("quick");
  KobjectUevent::Properties add = add_event("/devices/test/quick", "quick");
  add.emplace("SEQNUM", "1");
  submit(add);
  ASSERT_TRUE(korvid::testing::eventually([&] { return std::filesystem::exists(marker); }));
  submit({{"ACTION", "remove"}, {"DEVPATH", "/devices/test/quick"}, {"DEVNAME", "quick"}, {"SEQNUM", "2"}});
  ASSERT_TRUE(korvid::testing::eventually([&] { return context_.scheduler.progress().in_flight == 0; }, 20s));
  EXPECT_FALSE(lookup("/devices/test/quick"));
  EXPECT_FALSE(std::filesystem::is_symlink(root_ / "by-test/quick"));
}

TEST_F(Pipeline, MoveRekeysTheDeviceWithoutTouchingTheDirectory) {
  rules(R"([ Rule(when: Match("DEVNAME", "mv0"), actions: [Add("SYMLINKS", ["{DEVROOT}/by-test/mv0"])]) ])");
  make_node("mv0");
  run(add_event("/devices/test/net/old", "mv0"));
  run({{"ACTION", "move"}, {"DEVPATH", "/devices/test/net/new"}, {"DEVPATH_OLD", "/devices/test/net/old"},
       {"INTERFACE", "new"}});
  EXPECT_EQ(devpaths(), std::vector<std::string>{"/devices/test/net/new"});
  const auto moved = lookup("/devices/test/net/new");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->environment.get("INTERFACE"), "new");
  EXPECT_EQ(moved->environment.get("DEVPATH"), "/devices/test/net/new");
  EXPECT_EQ(link_target("by-test/mv0"), (root_ / "mv0").string());
  // A move of a device nobody registered changes nothing and says nothing.
  run({{"ACTION", "move"}, {"DEVPATH", "/devices/test/x"}, {"DEVPATH_OLD", "/devices/test/unknown"}});
  EXPECT_EQ(devpaths(), std::vector<std::string>{"/devices/test/net/new"});
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// A rename that arrives while the old path's "add" still runs must not leave
// the device registered under the old path; the device's children move too.
TEST_F(Pipeline, AMoveDuringASlowAddMovesTheDeviceAndItsChildren) {
  const auto marker = rules_dir_ / "marker";
  rules(R"([ (when: All([Match("ACTION", "add"), Match("DEVPATH", ".*/kvt0")]),
              do: [Command("touch )" + marker.string() + R"(; sleep 0.3")]) ])");
  run({{"ACTION", "add"}, {"DEVPATH", "/devices/virtual/net/kvt0/queues/rx-0"}, {"SUBSYSTEM", "queues"}});
  submit({{"ACTION", "add"}, {"DEVPATH", "/devices/virtual/net/kvt0"}, {"SEQNUM", "1"}, {"IFINDEX", "77"}});
  ASSERT_TRUE(korvid::testing::eventually([&] { return std::filesystem::exists(marker); }));
  submit({{"ACTION", "move"},
          {"DEVPATH", "/devices/virtual/net/kvt1"},
          {"DEVPATH_OLD", "/devices/virtual/net/kvt0"},
          {"SEQNUM", "2"},
          {"IFINDEX", "77"}});
  ASSERT_TRUE(korvid::testing::eventually([&] { return context_.scheduler.progress().in_flight == 0; }));
  EXPECT_EQ(devpaths(), (std::vector<std::string>{"/devices/virtual/net/kvt1", "/devices/virtual/net/kvt1/queues/rx-0"}));
  const auto child = lookup("/devices/virtual/net/kvt1/queues/rx-0");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->environment.get("DEVPATH"), "/devices/virtual/net/kvt1/queues/rx-0");
}

// DEVNODE is the root and DEVNAME joined as text, DEVROOT the root as set.
TEST_F(Pipeline, DevnodeIsFormedAsTextFromTheRoot) {
  const struct {
    std::optional<std::string> root;
    std::string devroot, devnode;
  } cases[] = {{"/tmp/d/", "/tmp/d/", "/tmp/d//korvid-absent"},
                 {"", "", "/korvid-absent"},
                 {std::nullopt, "/dev", "/dev/korvid-absent"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.value_or("(unset)"));
    context::DaemonContext context(io_.get_executor(), context::Settings({c.root, std::nullopt, {{}}}));
    if (!c.root) ::unsetenv("KORVID_DEV_ROOT");
    // A name no device has: the missing node only warns.
    auto done = asio::co_spawn(
        io_, handle_and_publish(context, KobjectUevent({{"ACTION", "add"}, {"DEVPATH", "/d"}, {"DEVNAME", "korvid-absent"}})),
        asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    const auto device = context.registry.lookup("/d");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->environment.get("DEVNODE"), c.devnode);
    EXPECT_EQ(device->environment.get("DEVROOT"), c.devroot);
    auto bare = asio::co_spawn(io_, handle_and_publish(context, KobjectUevent({{"ACTION", "add"}, {"DEVPATH", "/b"}})),
                               asio::use_future);
    ASSERT_EQ(bare.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(context.registry.lookup("/b"));
    EXPECT_FALSE(context.registry.lookup("/b")->environment.get("DEVNODE"));
  }
}


// What libudev clients see: the database below a temporary root and the
// group-2 broadcast, written as each event is committed.
class ClientExport : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    ASSERT_TRUE(context_.udev.configure(udev_.path().native(), io_.get_executor(), root_.path().native(),
                                        sysfs_.path().native()));
  }

  std::optional<std::string> file(const std::string& name) const {
    std::ifstream in(udev_ / name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string usec_of(const std::string& devpath) const {
    const auto device = lookup(devpath);
    return device ? device->environment.get("USEC_INITIALIZED").value_or("none") : "no device";
  }

  TempDir udev_;
};

KobjectUevent::Properties block_event(const std::string& action, const std::string& devpath) {
  return {{"ACTION", action}, {"DEVPATH", devpath}, {"SUBSYSTEM", "block"}, {"DEVNAME", "kvx0"},
          {"DEVTYPE", "disk"}, {"MAJOR", "7"},     {"MINOR", "901"},       {"SEQNUM", "77"}};
}

TEST_F(ClientExport, EntryHoldsLinksTagsAndTheRulesOwnPropertiesOnly) {
  rules(R"([ Rule(when: Match("ACTION", "add"),
                  actions: [Set("ID_FOO", "bar"), Add("SYMLINKS", ["{DEVROOT}/by-name/kvx0"]),
                            Add("SYMLINKS", ["/elsewhere/kvx0"]), Add("TAGS", "seat"), Set("OWNER", "0")]),
             Rule(when: Match("ACTION", "change"), actions: [Add("TAGS", "uaccess"), Set("ID_FOO", "baz")]) ])");
  make_device_node("kvx0", S_IFBLK, 7, 901);
  const std::string devpath = "/devices/virtual/block/kvx0";
  run(block_event("add", devpath));
  const std::string usec = usec_of(devpath);
  // Kernel keys (DEVPATH, SUBSYSTEM, MAJOR, ...) come from sysfs, a link
  // outside the device root is not the clients' business, OWNER is korvid's.
  EXPECT_EQ(file("data/b7:901"), "S:by-name/kvx0\nL:0\nI:" + usec + "\nE:ID_FOO=bar\nG:seat\nQ:seat\nV:1\n");
  EXPECT_EQ(file("tags/seat/b7:901"), "");

  // A later event keeps when the device was first handled and its earlier
  // tags; only this event's tags are current.
  run(block_event("change", devpath));
  EXPECT_EQ(usec_of(devpath), usec);
  EXPECT_EQ(file("data/b7:901"),
            "S:by-name/kvx0\nL:0\nI:" + usec + "\nE:ID_FOO=baz\nG:seat\nG:uaccess\nQ:uaccess\nV:1\n");
  EXPECT_EQ(file("tags/uaccess/b7:901"), "");

  run(block_event("remove", devpath));
  EXPECT_FALSE(file("data/b7:901"));
  EXPECT_FALSE(file("tags/seat/b7:901"));
  EXPECT_FALSE(file("tags/uaccess/b7:901"));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// A database another device manager (or korvid before a restart) left:
// prepared before the export is configured, as the initramfs would leave it.
class Handover : public ClientExport {
 protected:
  void SetUp() override { Pipeline::SetUp(); }
  void configure() {
    ASSERT_TRUE(context_.udev.configure(udev_.path().native(), io_.get_executor(), root_.path().native(),
                                        sysfs_.path().native()));
  }
  // data/<id> holding `text` (none when nullopt) and tags/<tag>/<id>.
  void stored(const std::string& id, const std::optional<std::string>& text, const std::vector<std::string>& tags) {
    std::filesystem::create_directories(udev_ / "data");
    if (text) std::ofstream(udev_ / "data" / id) << *text;
    for (const std::string& tag : tags) {
      std::filesystem::create_directories(udev_ / "tags" / tag);
      std::ofstream(udev_ / "tags" / tag / id);
    }
  }
  // The device in sysfs, where korvid looks whether it still exists.
  void present(const std::string& number) {
    std::filesystem::create_directories(sysfs_ / "dev" / "block");
    std::filesystem::create_directory_symlink("../../devices/virtual/block/x", sysfs_ / "dev" / "block" / number);
  }
  void link(const std::string& name, const std::string& target) {
    std::filesystem::create_directories((root_ / name).parent_path());
    std::filesystem::create_symlink(target, root_ / name);
  }
  bool exists(const std::string& name) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(root_ / name, ec));
  }
};

// Another disk got the number of one that went while korvid was down: its
// first event starts from the stored entry, so the old label's links and the
// old tags go (the old links as the other writer made them: relative), what
// another node holds stays, and when the device was initialized is kept.
TEST_F(Handover, TheFirstAddDropsTheStoredLinksAndTagsTheDeviceNoLongerHas) {
  rules(R"([ Rule(when: Match("ACTION", "add"),
                  actions: [Add("SYMLINKS", ["{DEVROOT}/disk/by-label/NEW"]),
                            Add("SYMLINKS", ["{DEVROOT}/disk/by-path/kept"]),
                            Add("TAGS", "seat")]) ])");
  make_device_node("kvx0", S_IFBLK, 7, 901);
  make_device_node("other", S_IFBLK, 7, 1);
  present("7:901");
  link("disk/by-path/kept", "../../kvx0");  // the same link, as the other writer made it
  link("disk/by-label/OLD", "../../kvx0");
  link("disk/by-uuid/1234", (root_ / "kvx0").string());
  link("disk/by-id/shared", "../../other");
  stored("b7:901",
         "S:disk/by-label/OLD\nS:disk/by-uuid/1234\nS:disk/by-id/shared\nL:0\nI:42\nE:ID_FS_LABEL=OLD\n"
         "G:uaccess\nG:seat\nQ:seat\nV:1\n",
         {"uaccess", "seat", "systemd"});  // a tag file the entry does not list too
  configure();

  run(block_event("add", "/devices/virtual/block/kvx0"));

  EXPECT_FALSE(exists("disk/by-label/OLD"));
  EXPECT_FALSE(exists("disk/by-uuid/1234"));
  EXPECT_EQ(link_target("disk/by-id/shared"), "../../other");
  EXPECT_EQ(link_target("disk/by-label/NEW"), (root_ / "kvx0").string());
  EXPECT_EQ(link_target("disk/by-path/kept"), "../../kvx0");
  EXPECT_EQ(file("data/b7:901"), "S:disk/by-label/NEW\nS:disk/by-path/kept\nL:0\nI:42\nG:seat\nQ:seat\nV:1\n");
  EXPECT_EQ(file("tags/seat/b7:901"), "");
  EXPECT_FALSE(file("tags/uaccess/b7:901"));
  EXPECT_FALSE(file("tags/systemd/b7:901"));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// What belongs to a device that is gone goes at start: its entry, its tag
// files (also without an entry) and the links of its entry that now lead
// nowhere; a present device's entry and tags stay untouched until its event.
TEST_F(Handover, GoneDevicesLoseEntryTagsAndDanglingLinksAtStart) {
  present("7:901");
  make_device_node("kvx0", S_IFBLK, 7, 901);
  stored("b7:901", "S:disk/by-label/KEEP\nG:uaccess\nV:1\n", {"uaccess"});
  link("disk/by-label/KEEP", "../../kvx0");
  stored("b7:902", "S:disk/by-label/GONE\nS:disk/by-id/reused\nG:uaccess\nV:1\n", {"uaccess"});
  link("disk/by-label/GONE", "../../kvx-gone");
  link("disk/by-id/reused", "../../kvx0");  // another device's now: stays
  stored("c189:3", std::nullopt, {"uaccess"});
  configure();

  EXPECT_FALSE(file("data/b7:902"));
  EXPECT_FALSE(file("tags/uaccess/b7:902"));
  EXPECT_FALSE(file("tags/uaccess/c189:3"));
  EXPECT_FALSE(exists("disk/by-label/GONE"));
  EXPECT_TRUE(exists("disk/by-id/reused"));
  EXPECT_EQ(file("data/b7:901"), "S:disk/by-label/KEEP\nG:uaccess\nV:1\n");
  EXPECT_EQ(file("tags/uaccess/b7:901"), "");
  EXPECT_TRUE(exists("disk/by-label/KEEP"));
}

// A "remove" of a device korvid has not seen since start still takes its
// entry, tags and links; a "change" continues from the entry's properties
// and when it was initialized, but, as the device's first event, its tags
// and links are this event's.
TEST_F(Handover, RemoveAndChangeOfADeviceNotSeenSinceStartStartFromItsEntry) {
  rules(R"([ Rule(when: Match("ACTION", "change"),
                  actions: [Set("ID_CHANGED", "1"), Add("SYMLINKS", ["{DEVROOT}/disk/by-id/kept"]),
                            Add("TAGS", "uaccess")]) ])");
  present("7:901");
  present("7:902");
  make_device_node("kvx0", S_IFBLK, 7, 901);
  make_device_node("kvx1", S_IFBLK, 7, 902);
  link("disk/by-label/B", "../../kvx1");
  link("disk/by-id/kept", "../../kvx1");
  link("disk/by-label/A", "../../kvx0");
  stored("b7:901", "S:disk/by-label/A\nI:7\nE:ID_FS_LABEL=A\nG:uaccess\nV:1\n", {"uaccess"});
  stored("b7:902", "S:disk/by-label/B\nS:disk/by-id/kept\nI:8\nE:ID_FS_LABEL=B\nG:seat\nV:1\n", {"seat"});
  configure();

  run(block_event("remove", "/devices/virtual/block/kvx0"));
  EXPECT_FALSE(file("data/b7:901"));
  EXPECT_FALSE(file("tags/uaccess/b7:901"));
  EXPECT_FALSE(exists("disk/by-label/A"));

  auto change = block_event("change", "/devices/virtual/block/kvx1");
  for (auto& [key, value] : change) {
    if (key == "MINOR") value = "902";
    if (key == "DEVNAME") value = "kvx1";
  }
  run(change);
  EXPECT_EQ(file("data/b7:902"), "S:disk/by-id/kept\nL:0\nI:8\nE:ID_CHANGED=1\nE:ID_FS_LABEL=B\nG:uaccess\nQ:uaccess\nV:1\n");
  EXPECT_FALSE(file("tags/seat/b7:902"));
  EXPECT_EQ(file("tags/uaccess/b7:902"), "");
  EXPECT_FALSE(exists("disk/by-label/B"));
  EXPECT_TRUE(exists("disk/by-id/kept"));
  ASSERT_TRUE(lookup("/devices/virtual/block/kvx1"));
}

TEST_F(ClientExport, DevicesWithoutANumberHaveAnEntryOnlyWithSomethingToSayAndMoveWithTheirName) {
  rules(R"([ Rule(when: Match("DEVPATH", ".*/told"), actions: [Set("ID_X", "1")]) ])");
  run({{"ACTION", "add"}, {"DEVPATH", "/devices/virtual/misc/quiet"}, {"SUBSYSTEM", "misc"}});
  EXPECT_FALSE(file("data/+misc:quiet"));
  run({{"ACTION", "add"}, {"DEVPATH", "/devices/virtual/misc/told"}, {"SUBSYSTEM", "misc"}});
  EXPECT_TRUE(file("data/+misc:told"));
  run({{"ACTION", "move"},
       {"DEVPATH", "/devices/virtual/misc/renamed"},
       {"DEVPATH_OLD", "/devices/virtual/misc/told"},
       {"SUBSYSTEM", "misc"}});
  EXPECT_FALSE(file("data/+misc:told"));
  EXPECT_TRUE(file("data/+misc:renamed"));
  // A network interface keeps its index-named entry across a rename.
  run({{"ACTION", "add"}, {"DEVPATH", "/devices/virtual/net/kv0"}, {"SUBSYSTEM", "net"}, {"IFINDEX", "4242"}});
  EXPECT_TRUE(file("data/n4242"));
  run({{"ACTION", "move"},
       {"DEVPATH", "/devices/virtual/net/kv1"},
       {"DEVPATH_OLD", "/devices/virtual/net/kv0"},
       {"SUBSYSTEM", "net"},
       {"IFINDEX", "4242"}});
  EXPECT_TRUE(file("data/n4242"));
}

// A device-supplied value with a newline must not forge database lines.
TEST_F(ClientExport, AValueWithANewlineIsLeftOutWithAWarning) {
  rules(R"([ Rule(when: True, actions: [Set("ID_MODEL", ["{MODEL}"]), Set("ID_OK", "1"), Add("TAGS", "a/b")]) ])");
  make_device_node("kvx0", S_IFBLK, 7, 901);
  const std::string devpath = "/devices/virtual/block/kvx0";
  auto event = block_event("add", devpath);
  event.emplace("MODEL", "x\nE:ID_FORGED=1");
  run(event);
  const auto entry = file("data/b7:901");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->find("FORGED"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("E:ID_OK=1\n"), std::string::npos) << *entry;
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "WARN korvid::device: " + devpath +
                    ": leaving tag \"a/b\" out of the libudev database and broadcast: a tag is a non-empty name "
                    "without \"/\", \":\" or a newline",
                "WARN korvid::device: " + devpath +
                    ": leaving ID_MODEL out of the libudev database and broadcast: its value holds a newline",
                "WARN korvid::device: " + devpath +
                    ": leaving MODEL out of the libudev database and broadcast: its value holds a newline"}));
}

// Listens on libudev's group for the message about one DEVPATH.
class GroupTwoListener {
 public:
  GroupTwoListener() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 2;
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~GroupTwoListener() { ::close(fd_); }
  bool bound() const { return bound_; }

  std::optional<std::string> message_about(const std::string& devpath) {
    const std::string wanted = "DEVPATH=" + devpath + '\0';
    std::string buffer(16384, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) return std::nullopt;
      const std::string message(buffer.data(), static_cast<std::size_t>(n));
      if (message.find(wanted) != std::string::npos) return message;
    }
  }

 private:
  int fd_;
  bool bound_ = false;
};

std::uint32_t big_endian_at(const std::string& message, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, message.data() + at, sizeof value);
  return ntohl(value);
}

TEST_F(ClientExport, TheBroadcastCarriesTheDeviceAsClientsKnowIt) {
  GroupTwoListener listener;
  ASSERT_TRUE(listener.bound());
  rules(R"([ Rule(when: True, actions: [Set("ID_FOO", "bar"), Add("SYMLINKS", ["{DEVROOT}/l1"]),
                                        Add("SYMLINKS", ["{DEVROOT}/l2"]),
                                        Add("TAGS", "seat"), Set("MODE", "0o600")]) ])");
  const std::string node = make_device_node("kvx0", S_IFBLK, 7, 901);
  const std::string devpath = "/devices/virtual/block/kvx0-broadcast";
  run(block_event("add", devpath));
  const auto message = listener.message_about(devpath);
  ASSERT_TRUE(message);
  ASSERT_GE(message->size(), 40u);
  EXPECT_EQ(message->substr(0, 8), std::string("libudev\0", 8));
  EXPECT_EQ(big_endian_at(*message, 8), 0xfeedcafeu);
  EXPECT_EQ(big_endian_at(*message, 24), udev_database::murmur_hash2("block"));
  EXPECT_EQ(big_endian_at(*message, 28), udev_database::murmur_hash2("disk"));
  const std::uint64_t bloom = udev_database::tag_bloom({"seat"});
  EXPECT_EQ(big_endian_at(*message, 32), bloom >> 32);
  EXPECT_EQ(big_endian_at(*message, 36), bloom & 0xffffffff);

  std::set<std::string> items;
  for (std::size_t at = 40; at < message->size();) {
    const std::size_t end = message->find('\0', at);
    items.insert(message->substr(at, end - at));
    at = end + 1;
  }
  const std::string root = root_.path().native();
  for (const std::string& expected : std::vector<std::string>{
       "ACTION=add", "SUBSYSTEM=block", "SEQNUM=77", "MAJOR=7", "ID_FOO=bar", "DEVNAME=" + node,
        "DEVLINKS=" + root + "/l1 " + root + "/l2", "TAGS=:seat:", "CURRENT_TAGS=:seat:",
        "USEC_INITIALIZED=" + usec_of(devpath)})
    EXPECT_TRUE(items.contains(expected)) << expected << "\n" << fmt::format("{}", fmt::join(items, "\n"));
  for (const std::string_view key : {"MODE=", "DEVROOT=", "DEVNODE=", "SYMLINKS="})
    EXPECT_TRUE(std::none_of(items.begin(), items.end(), [&](const std::string& i) { return i.starts_with(key); }))
        << key;
}

TEST_F(ClientExport, AnOversizedRulePropertyIsLeftOutOfTheBroadcastNotTheEvent) {
  GroupTwoListener listener;
  ASSERT_TRUE(listener.bound());
  rules(R"([ Rule(when: True, actions: [Set("ID_BIG", ["{BIG}"]), Set("ID_SMALL", "1")]) ])");
  make_device_node("kvx0", S_IFBLK, 7, 901);
  const std::string devpath = "/devices/virtual/block/kvx0-big";
  auto event = block_event("add", devpath);
  event.emplace("BIG", std::string(5000, 'x'));  // twice over: the event's own and the rule's copy
  run(event);
  const auto message = listener.message_about(devpath);
  ASSERT_TRUE(message);
  EXPECT_LT(message->size(), udev_database::kMaxMessageSize);
  EXPECT_NE(message->find(std::string("ID_SMALL=1\0", 11)), std::string::npos);
  EXPECT_EQ(message->find("ID_BIG="), std::string::npos);
  EXPECT_NE(message->find("BIG=xxx"), std::string::npos);  // the kernel's own stays
  ASSERT_EQ(log_.lines().size(), 1u) << fmt::format("{}", fmt::join(log_.lines(), "\n"));
  EXPECT_TRUE(log_.lines()[0].starts_with("WARN korvid::device: " + devpath + ": leaving ID_BIG (5000 bytes) out"))
      << log_.lines()[0];
}

TEST_F(ClientExport, ControlExistsUntilAnOrderlyStop) {
  EXPECT_TRUE(file("control"));
  context_.udev.stop();
  EXPECT_FALSE(file("control"));
  EXPECT_FALSE(file("queue"));
}

// A name can change hands while an event runs: the "add" of one device must
// not give its owner, mode or links to whatever now holds its node's name.
TEST_F(Pipeline, OwnerModeAndLinksGoOnlyToTheEventsOwnDeviceNode) {
  rules(R"([ Rule(when: True, actions: [Set("OWNER", "1234"), Set("MODE", "0o640"),
                                         Add("SYMLINKS", ["{DEVROOT}/by-id/{DEVNAME}"])]) ])");
  struct Case {
    std::string name;
    std::function<std::string(const std::string& name)> occupant;  // what holds the node's path
    std::string described;  // in the WARN line; empty when the node is the event's
  };
  const std::vector<Case> cases = {
      {"the event's own block device",
       [&](const std::string& name) { return make_device_node(name, S_IFBLK, 7, 901); }, ""},
      {"another device number", [&](const std::string& name) { return make_device_node(name, S_IFBLK, 7, 902); },
       "block device 7:902"},
      {"a character device with the same number",
       [&](const std::string& name) { return make_device_node(name, S_IFCHR, 7, 901); }, "character device 7:901"},
      {"a regular file", [&](const std::string& name) { return make_node(name); }, "a regular file"},
      {"a symbolic link to the right device",
       [&](const std::string& name) {
         const std::string target = make_device_node(name + "-real", S_IFBLK, 7, 901);
         std::filesystem::create_symlink(target, root_ / name);
         return target;
       },
       "a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const std::string name = "kvn" + std::to_string(&c - cases.data());
    const std::string inspected = c.occupant(name);  // what the occupant really is
    struct stat before{};
    ASSERT_EQ(::lstat(inspected.c_str(), &before), 0);
    auto event = block_event("add", "/devices/virtual/block/" + name);
    event["DEVNAME"] = name;
    run(event);
    struct stat after{};
    ASSERT_EQ(::lstat(inspected.c_str(), &after), 0);
    if (c.described.empty()) {
      EXPECT_EQ(after.st_uid, 1234u);
      EXPECT_EQ(after.st_mode & 07777, 0640u);
      EXPECT_EQ(link_target("by-id/" + name), (root_ / name).string());
      EXPECT_EQ(log_.lines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(link_target("by-id/" + name), "");
      EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARN korvid::device: " + (root_ / name).string() +
                                                       ": not applying owner, mode or links: it is " + c.described +
                                                       ", not block device 7:901"});
    }
  }
}

// A node that already has the owner and mode the rules give is left alone
// (its inode is not changed), any other gets them, and a chown that clears
// set-id bits is followed by the mode again.
TEST_F(Pipeline, OwnerAndModeAreAppliedOnlyWhereTheNodeDiffers) {
  struct Case {
    std::string name;
    uid_t owner_before;
    mode_t mode_before;
    std::string actions;
    uid_t owner_after;
    mode_t mode_after;
    bool touched;
  };
  const std::vector<Case> cases = {
      {"owner and mode right already", 1234, 0640, R"(Set("OWNER", "1234"), Set("MODE", "0o640"))", 1234, 0640, false},
      {"no owner or mode asked for", 1234, 0640, "", 1234, 0640, false},
      {"only the mode differs", 1234, 0600, R"(Set("OWNER", "1234"), Set("MODE", "0o640"))", 1234, 0640, true},
      {"only the owner differs", 0, 0640, R"(Set("OWNER", "1234"), Set("MODE", "0o640"))", 1234, 0640, true},
      {"set-group-id kept across a chown", 0, 02660, R"(Set("OWNER", "1234"), Set("MODE", "0o2660"))", 1234, 02660,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "kvo" + std::to_string(&c - cases.data());
    rules("[ Rule(when: True, actions: [" + c.actions + "]) ]");
    const std::string node = make_device_node(name, S_IFBLK, 7, 910 + static_cast<unsigned>(&c - cases.data()),
                                              c.mode_before);
    ASSERT_EQ(::chown(node.c_str(), c.owner_before, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(node.c_str(), c.mode_before), 0);  // chown cleared set-id bits
    struct stat before{};
    ASSERT_EQ(::lstat(node.c_str(), &before), 0);
    // A change of the inode shows in its ctime, which needs time to pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto event = block_event("add", "/devices/virtual/block/" + name);
    event["DEVNAME"] = name;
    event["MINOR"] = std::to_string(910 + (&c - cases.data()));
    run(event);
    struct stat after{};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, c.owner_after);
    EXPECT_EQ(after.st_mode & 07777, c.mode_after);
    const bool touched = after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
    EXPECT_EQ(touched, c.touched);
  }
}

// devtmpfs may make a node after its event: a missing one still gets links.
TEST_F(Pipeline, AMissingNodeWarnsAndStillGetsItsLinks) {
  rules(R"([ Rule(when: True, actions: [Add("SYMLINKS", ["{DEVROOT}/by-id/late"])]) ])");
  auto event = block_event("add", "/devices/virtual/block/late");
  event["DEVNAME"] = "late";
  run(event);
  EXPECT_EQ(link_target("by-id/late"), (root_ / "late").string());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARN korvid::device: " + (root_ / "late").string() +
                                                   ": failed to set ownership: No such file or directory (os error 2)"});
}

// The watches the pipeline keeps: after each "add" and "change" exactly
// when its rules ran `watch` and the node is the event's own, gone with
// "remove", re-keyed by "move". A watched node here is a regular file (the
// events name no device number) and a close after writing shows as
// "change" in a fixture sysfs tree's uevent file; "sentinel", watched all
// along, shows by its own "change" that every close before it was handled.
class WatchedNodes : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    for (const char* name : {"kw0", "kw1", "sentinel"}) {
      std::filesystem::create_directories(sysfs_ / "devices/virtual/block" / name);
      std::ofstream(uevent(name)).flush();
      make_node(name);
    }
    std::filesystem::create_directories(sysfs_ / "devices/virtual/block/kw9");
    std::ofstream(uevent("kw9")).flush();
    rules(R"([ Rule(when: All([Match("SUBSYSTEM", "block"), Not(Match("NOWATCH", "1"))]),
                    actions: [UseBuiltin("watch")]) ])");
    context_.node_watch.start(io_.get_executor());
    run(event("add", "sentinel"));
  }
  void TearDown() override {
    // The watch's reader waits for ever: the runtime's stop ends it.
    io_.stop();
    Pipeline::TearDown();
  }

  std::filesystem::path uevent(const std::string& name) const {
    return sysfs_ / "devices/virtual/block" / name / "uevent";
  }
  std::string uevent_text(const std::string& name) const {
    std::ifstream in(uevent(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static KobjectUevent::Properties event(const std::string& action, const std::string& name) {
    return {{"ACTION", action}, {"DEVPATH", "/devices/virtual/block/" + name}, {"SUBSYSTEM", "block"},
            {"DEVTYPE", "disk"}, {"DEVNAME", name}};
  }
  // Closes the node `name` after writing, then the sentinel's, and waits
  // for the sentinel's "change". Which uevent files say "change" then?
  std::set<std::string> changed_after_writing(const std::string& name) {
    for (const char* device : {"kw0", "kw1", "kw9", "sentinel"}) std::ofstream(uevent(device)).flush();
    for (const std::string& node : {name, std::string("sentinel")}) std::ofstream(root_ / node) << "x";
    EXPECT_TRUE(korvid::testing::eventually([&] { return uevent_text("sentinel") == "change"; }));
    std::set<std::string> changed;
    for (const char* device : {"kw0", "kw1", "kw9"}) {
      if (uevent_text(device) == "change") changed.insert(device);
    }
    return changed;
  }
};

TEST_F(WatchedNodes, EachEventWhoseRulesAskWatchesTheNodeAndOthersEndTheWatch) {
  using Changed = std::set<std::string>;
  run(event("add", "kw0"));
  EXPECT_EQ(changed_after_writing("kw0"), Changed{"kw0"});

  // A "change" whose rules do not ask ends the watch; the next that asks
  // makes it again.
  auto unwatched = event("change", "kw0");
  unwatched["NOWATCH"] = "1";
  run(unwatched);
  EXPECT_EQ(changed_after_writing("kw0"), Changed{});
  auto watched = event("change", "kw0");
  watched["NOWATCH"] = "0";
  run(watched);
  EXPECT_EQ(changed_after_writing("kw0"), Changed{"kw0"});

  // "move": the device is asked for under its new DEVPATH.
  run({{"ACTION", "move"}, {"DEVPATH", "/devices/virtual/block/kw9"}, {"DEVPATH_OLD", "/devices/virtual/block/kw0"},
       {"SUBSYSTEM", "block"}, {"DEVNAME", "kw0"}});
  EXPECT_EQ(changed_after_writing("kw0"), Changed{"kw9"});
  run(event("remove", "kw9"));
  EXPECT_EQ(changed_after_writing("kw0"), Changed{});
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// korvid never watches a node it would not touch: one that is not the
// event's device.
TEST_F(WatchedNodes, AnotherDevicesNodeIsNotWatched) {
  for (const char* action : {"add", "change"}) {
    SCOPED_TRACE(action);
    auto claimed = event(action, "kw1");
    // The node is a regular file, not the block device the event names.
    claimed["MAJOR"] = "7";
    claimed["MINOR"] = "911";
    run(claimed);
    EXPECT_EQ(changed_after_writing("kw1"), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace korvid::event_pipeline
