#include "trigger.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace korvid::trigger {
namespace {

namespace fs = std::filesystem;
using korvid::testing::TempDir;
using Subsystems = std::optional<std::vector<std::string>>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TriggerTest : public ::testing::Test {
 protected:
  fs::path dir(const std::string& relative) {
    const fs::path path = root_ / relative;
    fs::create_directories(path);
    return path;
  }

  // A device directory below `sys` with an empty uevent file.
  static void device(const fs::path& sys, const std::string& devpath) {
    fs::create_directories(sys / devpath);
    write_file(sys / devpath / "uevent", "");
  }

  // The link `link` below `sys` to `target`, written exactly as given.
  static void link(const fs::path& sys, const std::string& link, const std::string& target) {
    fs::create_directories((sys / link).parent_path());
    fs::create_symlink(target, sys / link);
  }

  // A link in class/<subsystem> to devices/<devpath>, relative as the kernel
  // makes them.
  static void class_link(const fs::path& sys, const std::string& subsystem, const std::string& devpath) {
    link(sys, "class/" + subsystem + "/" + fs::path(devpath).filename().native(), "../../devices/" + devpath);
  }
  static void bus_link(const fs::path& sys, const std::string& bus, const std::string& devpath) {
    link(sys, "bus/" + bus + "/devices/" + fs::path(devpath).filename().native(), "../../../devices/" + devpath);
  }

  void run_trigger(const fs::path& sys, const std::string& action, Scope scope = Scope::all,
                   Subsystems subsystems = std::nullopt) {
    boost::asio::io_context io;
    Request request{sys.native(), action, scope, std::move(subsystems)};
    auto done = boost::asio::co_spawn(io, run(std::move(request)), boost::asio::use_future);
    io.run();
    done.get();
  }

  // "LEVEL message" per logged line, in order; clears the capture.
  std::vector<std::string> lines() {
    auto result = log_.lines_of("korvid::trigger");
    log_.clear();
    return result;
  }

  static std::string triggered(const std::string& action, const fs::path& file) {
    return "DEBUG Triggering uevent \"" + action + "\" for \"" + file.native() + "\".";
  }

  static std::string inaccessible(const fs::path& path) {
    return "WARN \"" + path.native() + "\" is inaccessible. Check your system configuration.";
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  korvid::testing::LogCapture log_{"korvid::trigger=debug"};
  TempDir root_;
};

// ---- The walk of the rest of the tree (scope all) ----
// These trees have an empty class directory, so that the device part finds
// nothing and has nothing to warn about: only the walk acts.

TEST_F(TriggerTest, WritesEachActionIntoEveryUeventOnceWithoutFollowingLinks) {
  const fs::path d = dir("d");
  dir("d/class");
  dir("d/sub/deeper");
  dir("d/empty");
  dir("outside");
  // Empty, as sysfs shows them; each action is at least as long as the one
  // before, so the file holds exactly the last one written.
  for (const char* file : {"d/uevent", "d/sub/uevent", "d/sub/deeper/uevent"}) write_file(root_ / file, "");
  write_file(root_ / "outside/uevent", "stale text longer than any action\n");
  write_file(root_ / "d/other", "untouched");
  fs::create_directory_symlink(root_ / "d/sub", root_ / "d/link");
  fs::create_directory_symlink(root_ / "outside", root_ / "d/out");
  fs::create_symlink(root_ / "outside/uevent", root_ / "d/sub/uevent-link");

  const std::vector<fs::path> written = {d / "uevent", d / "sub/uevent", d / "sub/deeper/uevent"};
  for (const std::string action : {"add", "change", "remove"}) {
    SCOPED_TRACE(action);
    run_trigger(d, action);
    std::vector<std::string> expected;
    for (const auto& file : written) {
      EXPECT_EQ(read_file(file), action) << file;
      expected.push_back(triggered(action, file));
    }
    // Each file exactly once: the links to d/sub and to outside are not walked.
    EXPECT_EQ(sorted(lines()), sorted(expected));
    EXPECT_EQ(read_file(root_ / "outside/uevent"), "stale text longer than any action\n");
    EXPECT_EQ(read_file(root_ / "d/other"), "untouched");
    EXPECT_FALSE(fs::exists(root_ / "d/empty/uevent"));
  }
}

// A link named "uevent" could point anywhere: root would write the action
// into it. It is reported with its error and the target stays as it was,
// whether the walk or the device part comes across it.
TEST_F(TriggerTest, AUeventThatIsASymbolicLinkIsNotWrittenThrough) {
  write_file(root_ / "precious", "keep");
  const fs::path sys = dir("sys");
  dir("sys/class");
  fs::create_directories(sys / "module/m");
  fs::create_symlink(root_ / "precious", sys / "module/m/uevent");
  fs::create_directories(sys / "devices/virtual/mem/null");
  fs::create_symlink(root_ / "precious", sys / "devices/virtual/mem/null/uevent");
  class_link(sys, "mem", "virtual/mem/null");

  run_trigger(sys, "add");
  EXPECT_EQ(read_file(root_ / "precious"), "keep");
  const std::string loop = "\": Too many levels of symbolic links (os error 40)";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN Failed to trigger uevent \"add\" for \"" +
                             (sys / "devices/virtual/mem/null/uevent").native() + loop,
                         "WARN Failed to trigger uevent \"add\" for \"" + (sys / "module/m/uevent").native() + loop,
                     }));
}

// File systems mounted below the root (cgroup, debugfs below /sys) are
// neither walked nor written through from the device part.
TEST_F(TriggerTest, TheTriggerStaysOnTheFileSystemItStartedOn) {
  const fs::path d = dir("d");
  dir("d/class");
  const fs::path mounted = dir("d/mounted");
  write_file(d / "uevent", "");
  const fs::path mounted_device = dir("d/devices/mounted");
  if (::mount("korvid-test", mounted.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(::mount("korvid-test", mounted_device.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  write_file(mounted / "uevent", "below the mount");
  fs::create_directories(mounted / "deeper");
  write_file(mounted / "deeper/uevent", "below the mount");
  fs::create_directories(mounted_device / "dev");
  write_file(mounted_device / "dev/uevent", "below the mount");
  class_link(d, "foo", "mounted/dev");

  run_trigger(d, "add");
  EXPECT_EQ(read_file(d / "uevent"), "add");
  EXPECT_EQ(read_file(mounted / "uevent"), "below the mount");
  EXPECT_EQ(read_file(mounted / "deeper/uevent"), "below the mount");
  EXPECT_EQ(read_file(mounted_device / "dev/uevent"), "below the mount");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN Failed to trigger uevent \"add\" for \"" + (d / "devices/mounted/dev/uevent").native() +
                             "\": Invalid cross-device link (os error 18)",
                         triggered("add", d / "uevent"),
                     }));
  ::umount2(mounted.c_str(), MNT_DETACH);
  ::umount2(mounted_device.c_str(), MNT_DETACH);
}

TEST_F(TriggerTest, WalksEachSubtreeCompletelyBeforeTheNextEntryAndEachParentFirst) {
  const fs::path d = dir("d");
  dir("d/class");
  const std::vector<std::string> tops = {"a", "b", "c", "e"};
  for (const auto& top : tops) {
    // Subdirectories made first, so that some listings may name them before
    // the parent's own uevent.
    dir("d/" + top + "/x/y");
    dir("d/" + top + "/z");
    for (const char* below : {"/x/y/uevent", "/x/uevent", "/z/uevent", "/uevent"}) {
      write_file(d / (top + below), "");
    }
  }
  run_trigger(d, "add");
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 4 * tops.size());

  // The subtree of each top-level directory forms one block of lines, and the
  // blocks come in the order the directory lists its entries; each block
  // starts with the top directory's own uevent, and x's comes before x/y's.
  std::vector<std::string> listing_order;
  for (const auto& entry : fs::directory_iterator(d)) {
    if (std::find(tops.begin(), tops.end(), entry.path().filename()) != tops.end())
      listing_order.push_back(entry.path().filename());
  }
  ASSERT_EQ(listing_order.size(), tops.size());
  for (std::size_t block = 0; block < listing_order.size(); ++block) {
    const fs::path top = d / listing_order[block];
    const std::string prefix = "DEBUG Triggering uevent \"add\" for \"" + top.native() + "/";
    for (std::size_t i = 4 * block; i < 4 * block + 4; ++i) {
      EXPECT_TRUE(logged[i].starts_with(prefix)) << logged[i] << " should start with " << prefix;
    }
    EXPECT_EQ(logged[4 * block], triggered("add", top / "uevent"));
    const auto at = [&](const fs::path& file) {
      return std::find(logged.begin(), logged.end(), triggered("add", file)) - logged.begin();
    };
    EXPECT_LT(at(top / "x/uevent"), at(top / "x/y/uevent"));
  }
}

TEST_F(TriggerTest, UnwritableUeventWarnsAndTheWalkGoesOn) {
  const fs::path d = dir("d");
  dir("d/class");
  // An entry called "uevent" that cannot be opened for writing, even by
  // root; it is written to, never walked.
  dir("d/a/uevent");
  write_file(d / "a/uevent/uevent", "inside");
  dir("d/b");
  write_file(d / "b/uevent", "");

  run_trigger(d, "change");

  EXPECT_EQ(sorted(lines()),
            sorted({"WARN Failed to trigger uevent \"change\" for \"" + (d / "a/uevent").native() +
                        "\": Is a directory (os error 21)",
                    triggered("change", d / "b/uevent")}));
  EXPECT_EQ(read_file(d / "b/uevent"), "change");
  EXPECT_EQ(read_file(d / "a/uevent/uevent"), "inside");
}

TEST_F(TriggerTest, RootThatCannotBeOpenedGivesOneWarning) {
  write_file(root_ / "plain-file", "");
  for (const Scope scope : {Scope::devices, Scope::all}) {
    for (const fs::path& start : {root_ / "missing", root_ / "plain-file", fs::path("")}) {
      SCOPED_TRACE(start.native());
      run_trigger(start, "add", scope);
      EXPECT_EQ(lines(), std::vector<std::string>{inaccessible(start)});
    }
  }
}

TEST_F(TriggerTest, SubdirectoryThatCannotBeListedIsSkippedSilently) {
  // A directory whose path is longer than PATH_MAX cannot be opened by path,
  // not even by root. Its parent, with a shorter path, lists it.
  const fs::path d = dir("d");
  dir("d/class");
  dir("d/before");
  dir("d/after");
  write_file(d / "before/uevent", "");
  write_file(d / "after/uevent", "");
  dir("d/deep");
  const std::string component(200, 'n');
  int fd = ::open((d / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::path deepest = d / "deep";
  while (deepest.native().size() <= PATH_MAX) {
    ASSERT_EQ(::mkdirat(fd, component.c_str(), 0755), 0);
    const int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deepest /= component;
  }
  const int uevent = ::openat(fd, "uevent", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(uevent, 0);
  ::close(uevent);
  ::close(fd);
  // TempDir removes the tree, deep as it is.

  // As the root, it cannot be opened either.
  run_trigger(deepest, "add");
  EXPECT_EQ(lines(), std::vector<std::string>{inaccessible(deepest)});

  run_trigger(d, "add");
  EXPECT_EQ(sorted(lines()), sorted({triggered("add", d / "before/uevent"), triggered("add", d / "after/uevent")}));
}

// ---- The devices, through their subsystems ----

// A small sysfs tree: devices on a bus, in classes, one in both, one in
// none, and a module.
class SubsystemTree : public TriggerTest {
 protected:
  void SetUp() override {
    for (const char* devpath : {"devices/pci0000:00", "devices/pci0000:00/0000:00:01.0",
                                "devices/pci0000:00/0000:00:01.0/host0/target0/0:0:0:0/block/sda",
                                "devices/pci0000:00/0000:00:01.0/host0/target0/0:0:0:0/block/sda/sda1",
                                "devices/virtual/mem/null", "devices/platform/serial8250",
                                "devices/platform/serial8250/tty/ttyS0", "devices/system/cpu"}) {
      device(sys_, devpath);
    }
    bus_link(sys_, "pci", "pci0000:00/0000:00:01.0");
    bus_link(sys_, "platform", "platform/serial8250");
    // Listed under a bus and a class alike.
    class_link(sys_, "platformish", "platform/serial8250");
    class_link(sys_, "block", "pci0000:00/0000:00:01.0/host0/target0/0:0:0:0/block/sda");
    class_link(sys_, "block", "pci0000:00/0000:00:01.0/host0/target0/0:0:0:0/block/sda/sda1");
    class_link(sys_, "mem", "virtual/mem/null");
    class_link(sys_, "tty", "platform/serial8250/tty/ttyS0");
    fs::create_directories(sys_ / "bus/empty/devices");
    fs::create_directories(sys_ / "bus/pci/drivers/ahci");
    write_file(sys_ / "bus/pci/uevent", "");
    write_file(sys_ / "bus/pci/drivers/ahci/uevent", "");
    fs::create_directories(sys_ / "module/x");
    write_file(sys_ / "module/x/uevent", "");
  }

  std::vector<std::string> triggered_devices(const std::string& action, const std::vector<std::string>& devpaths) {
    std::vector<std::string> expected;
    for (const auto& devpath : devpaths) expected.push_back(triggered(action, sys_ / devpath / "uevent"));
    return expected;
  }

  const fs::path sys_ = root_ / "sys";
  const std::string pci_ = "devices/pci0000:00/0000:00:01.0";
  const std::string sda_ = "devices/pci0000:00/0000:00:01.0/host0/target0/0:0:0:0/block/sda";
  const std::string sda1_ = sda_ + "/sda1";
  const std::string null_ = "devices/virtual/mem/null";
  const std::string serial_ = "devices/platform/serial8250";
  const std::string tty_ = "devices/platform/serial8250/tty/ttyS0";
};

TEST_F(SubsystemTree, EveryDeviceWithASubsystemOnceParentsFirst) {
  run_trigger(sys_, "add", Scope::devices);
  // Component order puts each device after its parents: the PCI device
  // before its disk, the disk before its partition, the platform device
  // before its tty.
  EXPECT_EQ(lines(), triggered_devices("add", {pci_, sda_, sda1_, serial_, tty_, null_}));
  for (const auto& devpath : {pci_, sda_, sda1_, serial_, tty_, null_}) EXPECT_EQ(read_file(sys_ / devpath / "uevent"), "add");
  // No subsystem lists them, and devices are not walked.
  EXPECT_EQ(read_file(sys_ / "devices/pci0000:00/uevent"), "");
  EXPECT_EQ(read_file(sys_ / "devices/system/cpu/uevent"), "");
  EXPECT_EQ(read_file(sys_ / "module/x/uevent"), "");
}

TEST_F(SubsystemTree, ScopeAllAddsTheRestOfTheTreeButNotTheDevicesDirectory) {
  run_trigger(sys_, "change", Scope::all);
  auto expected = triggered_devices("change", {pci_, sda_, sda1_, serial_, tty_, null_});
  const auto logged = lines();
  ASSERT_GE(logged.size(), expected.size());
  // The devices first, in their order, then the walk.
  EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + static_cast<long>(expected.size())), expected);
  for (const char* file : {"bus/pci/uevent", "bus/pci/drivers/ahci/uevent", "module/x/uevent"})
    expected.push_back(triggered("change", sys_ / file));
  EXPECT_EQ(sorted(logged), sorted(expected));
  EXPECT_EQ(read_file(sys_ / "module/x/uevent"), "change");
  EXPECT_EQ(read_file(sys_ / "devices/pci0000:00/uevent"), "");
}

TEST_F(SubsystemTree, OnlyTheListedSubsystems) {
  struct Case {
    std::vector<std::string> subsystems;
    std::vector<std::string> devpaths;
  };
  const std::vector<Case> cases = {
      {{"block"}, {sda_, sda1_}},
      {{"mem", "pci"}, {pci_, null_}},
      // Under a bus and a class: either name finds it, and once.
      {{"platform", "platformish"}, {serial_}},
      {{"platformish"}, {serial_}},
      {{"tty", "tty"}, {tty_}},
      {{"empty"}, {}},
      {{"no-such-subsystem", "../devices", "", "class/mem"}, {}},
      {{}, {}},
  };
  for (const Scope scope : {Scope::devices, Scope::all}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.subsystems));
      run_trigger(sys_, "add", scope, c.subsystems);
      // With a filter, scope all is devices only: module/x is not reached.
      EXPECT_EQ(lines(), triggered_devices("add", c.devpaths));
    }
  }
  EXPECT_EQ(read_file(sys_ / "module/x/uevent"), "");
  EXPECT_EQ(read_file(sys_ / "devices/system/cpu/uevent"), "");
}

TEST_F(TriggerTest, ParentsComeBeforeTheirChildrenWhateverTheListingOrder) {
  struct Case {
    const char* name;
    // class name and devpath below devices/, in the order the links are made
    std::vector<std::pair<std::string, std::string>> links;
  };
  const std::vector<Case> cases = {
      {"parent linked after its child", {{"c", "p/child"}, {"c", "p"}}},
      {"parent linked before its child", {{"c", "p"}, {"c", "p/child"}}},
      {"parent and child in different classes",
       {{"z", "p/q/r"}, {"a", "p/q/r/s"}, {"m", "p/q"}, {"b", "p"}}},
      {"deep nesting",
       {{"c", "a/b/c/d/e/f"}, {"c", "a/b/c/d/e"}, {"c", "a/b/c/d"}, {"c", "a/b/c"}, {"c", "a/b"}, {"c", "a"}}},
      {"names sharing a prefix",
       {{"c", "a/b-c/d"}, {"c", "a/b/x"}, {"c", "a/b.c/y"}, {"c", "a/b0"}, {"c", "a/b-c"}, {"c", "a/b.c"},
        {"c", "a/b"}, {"c", "a/b/x/z"}}},
      {"siblings with children",
       {{"c", "x/2/c"}, {"c", "x/1/c"}, {"c", "x/10"}, {"c", "x/1"}, {"c", "x/2"}, {"c", "x/10/c"}}},
  };
  int tree = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sys = dir("sys" + std::to_string(tree++));
    std::map<std::string, int> link_number;
    for (const auto& [subsystem, devpath] : c.links) {
      device(sys, "devices/" + devpath);
      // Link names made unique within a class, since the trees reuse leaf names.
      link(sys, "class/" + subsystem + "/l" + std::to_string(link_number[subsystem]++), "../../devices/" + devpath);
    }
    run_trigger(sys, "add", Scope::devices);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), c.links.size());
    std::vector<std::string> order;
    const std::string prefix = "DEBUG Triggering uevent \"add\" for \"" + (sys / "devices").native() + "/";
    for (const auto& line : logged) {
      ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("/uevent\".")) << line;
      order.push_back(line.substr(prefix.size(), line.size() - prefix.size() - std::string("/uevent\".").size()));
    }
    std::vector<std::string> all;
    for (const auto& made : c.links) all.push_back(made.second);
    EXPECT_EQ(sorted(order), sorted(all));
    // Every device after each of its ancestors.
    for (std::size_t i = 0; i < order.size(); ++i) {
      for (std::size_t j = i + 1; j < order.size(); ++j) {
        EXPECT_FALSE(order[i].starts_with(order[j] + "/")) << order[j] << " came after its descendant " << order[i];
      }
    }
  }
}

// Links are resolved from their text, and the uevent is opened below the
// root through no link: nothing outside <root>/devices is written.
TEST_F(TriggerTest, LinksThatLeaveTheDevicesDirectoryAreNotWrittenThrough) {
  const fs::path sys = dir("sys");
  device(sys, "devices/real/dev");
  device(sys, "kernel/k");
  device(root_.path(), "outside/devices/x");
  write_file(root_ / "outside/uevent", "untouched");
  write_file(root_ / "outside/devices/x/uevent", "untouched");
  // Out of the root by text.
  link(sys, "class/evil/root", "../../../outside");
  link(sys, "class/evil/root-devices", "../../../outside/devices/x");
  link(sys, "class/evil/etc", "../../../../etc");
  link(sys, "class/evil/far", "../../../../../../../../../../etc/passwd");
  link(sys, "class/evil/absolute", (root_ / "outside").native());
  link(sys, "class/evil/absolute-devices", (sys / "devices/real/dev").native());
  // Inside the root but outside devices, or devices itself.
  link(sys, "class/evil/kernel", "../../kernel/k");
  link(sys, "class/evil/back-out", "../../devices/../kernel/k");
  link(sys, "class/evil/devices", "../../devices");
  link(sys, "class/evil/devices-dot", "../../devices/.");
  link(sys, "bus/evil/devices/up", "../../devices/real/dev");
  // A file named like a link target, not a link: skipped.
  write_file(sys / "class/evil/plain", "../../devices/real/dev");

  run_trigger(sys, "add", Scope::devices);
  EXPECT_EQ(lines(), std::vector<std::string>{});
  EXPECT_EQ(read_file(root_ / "outside/uevent"), "untouched");
  EXPECT_EQ(read_file(root_ / "outside/devices/x/uevent"), "untouched");
  EXPECT_EQ(read_file(sys / "kernel/k/uevent"), "");
  EXPECT_EQ(read_file(sys / "devices/real/dev/uevent"), "");

  // Redundant components that stay inside devices are fine.
  link(sys, "class/fine/dev", "../.././/devices/./real/../real/dev");
  run_trigger(sys, "add", Scope::devices);
  EXPECT_EQ(lines(), std::vector<std::string>{triggered("add", sys / "devices/real/dev/uevent")});
}

// A link as a component of the devpath would lead wherever it points; the
// kernel refuses to resolve through it.
TEST_F(TriggerTest, ALinkInsideTheDevicePathIsRefused) {
  const fs::path sys = dir("sys");
  device(sys, "devices/real/dev");
  device(root_.path(), "elsewhere/dev");
  fs::create_directory_symlink("real", sys / "devices/linked");
  fs::create_directory_symlink(root_ / "elsewhere", sys / "devices/away");
  class_link(sys, "c", "linked/dev");
  link(sys, "class/d/dev", "../../devices/away/dev");

  run_trigger(sys, "add", Scope::devices);
  const std::string loop = "\": Too many levels of symbolic links (os error 40)";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN Failed to trigger uevent \"add\" for \"" + (sys / "devices/away/dev/uevent").native() + loop,
                         "WARN Failed to trigger uevent \"add\" for \"" + (sys / "devices/linked/dev/uevent").native() +
                             loop,
                     }));
  EXPECT_EQ(read_file(sys / "devices/real/dev/uevent"), "");
  EXPECT_EQ(read_file(root_ / "elsewhere/dev/uevent"), "");
}

// The uevent file is opened, never made: a device directory without one is
// reported.
TEST_F(TriggerTest, AMissingUeventIsReportedNotCreated) {
  const fs::path sys = dir("sys");
  fs::create_directories(sys / "devices/virtual/c/gone");
  class_link(sys, "c", "virtual/c/gone");
  run_trigger(sys, "add", Scope::devices);
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN Failed to trigger uevent \"add\" for \"" +
                                              (sys / "devices/virtual/c/gone/uevent").native() +
                                              "\": No such file or directory (os error 2)"});
  EXPECT_FALSE(fs::exists(sys / "devices/virtual/c/gone/uevent"));
}

// Kernels with the old layout list block devices in <root>/block only; it is
// read when there is no class/block, and not otherwise.
TEST_F(TriggerTest, TheBlockDirectoryStandsInForAMissingBlockClass) {
  const fs::path sys = dir("sys");
  device(sys, "devices/virtual/block/loop0");
  device(sys, "devices/virtual/block/ram0");
  device(sys, "devices/virtual/mem/null");
  link(sys, "block/loop0", "../devices/virtual/block/loop0");
  class_link(sys, "mem", "virtual/mem/null");

  run_trigger(sys, "add", Scope::devices);
  EXPECT_EQ(lines(), (std::vector<std::string>{triggered("add", sys / "devices/virtual/block/loop0/uevent"),
                                               triggered("add", sys / "devices/virtual/mem/null/uevent")}));
  run_trigger(sys, "add", Scope::devices, Subsystems{{"block"}});
  EXPECT_EQ(lines(), std::vector<std::string>{triggered("add", sys / "devices/virtual/block/loop0/uevent")});
  run_trigger(sys, "add", Scope::devices, Subsystems{{"mem"}});
  EXPECT_EQ(lines(), std::vector<std::string>{triggered("add", sys / "devices/virtual/mem/null/uevent")});

  class_link(sys, "block", "virtual/block/ram0");
  run_trigger(sys, "add", Scope::devices, Subsystems{{"block"}});
  EXPECT_EQ(lines(), std::vector<std::string>{triggered("add", sys / "devices/virtual/block/ram0/uevent")});
}

// A root without bus and class: one warning; scope all still walks the rest
// (as for a KORVID_SYSFS_ROOT that names a part of sysfs).
TEST_F(TriggerTest, ARootWithoutBusOrClassWarnsOnce) {
  const fs::path sys = dir("sys");
  device(sys, "null");
  device(sys, "devices/x");
  device(sys, "module/m");
  run_trigger(sys, "add", Scope::devices);
  EXPECT_EQ(lines(), std::vector<std::string>{inaccessible(sys / "class")});
  run_trigger(sys, "add", Scope::devices, Subsystems{{"block"}});
  EXPECT_EQ(lines(), std::vector<std::string>{inaccessible(sys / "class")});
  run_trigger(sys, "add", Scope::all);
  const auto logged = lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], inaccessible(sys / "class"));
  EXPECT_EQ(sorted(std::vector<std::string>(logged.begin() + 1, logged.end())),
            sorted({triggered("add", sys / "null/uevent"), triggered("add", sys / "module/m/uevent")}));
  EXPECT_EQ(read_file(sys / "devices/x/uevent"), "");

  // A bus directory alone is enough.
  fs::create_directories(sys / "bus");
  run_trigger(sys, "add", Scope::devices);
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvid::trigger
