/*
 * Tests the step that turns a kernel uevent's properties into a device node under a root
 * directory, or removes that node. Each test builds a KobjectUevent from ACTION, DEVNAME, MAJOR
 * and MINOR, plus SUBSYSTEM and DEVMODE where needed, and runs the step against a fresh temporary
 * directory. Results are read back with lstat on the same directory, so each test sees only the
 * nodes it made. Expected modes are masked by the process umask, since node creation is subject to
 * it.
 */
#include "device_node.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "umask.hpp"

namespace korvid::device_node {
namespace {

using kobject_uevent::KobjectUevent;
using korvid::testing::TempDir;

class NodeStep : public ::testing::Test {
 protected:
  // Converts the properties into a uevent and runs the step with the fixture's directory as the
  // root.
  void run(KobjectUevent::Properties properties) {
    create_or_remove_node(KobjectUevent(std::move(properties)), root_.path().native());
  }

  // lstat reports a link at the name as itself; nullopt when nothing is there, which the tests use
  // to check absence.
  std::optional<struct stat> lstat_of(const std::string& name) {
    struct stat st{};
    if (::lstat((root_.path() / name).c_str(), &st) != 0) return std::nullopt;
    return st;
  }

  TempDir root_;
};

// The root and DEVNAME are joined by path rules: no doubled separator, and an
// absolute DEVNAME replaces the root.
TEST_F(NodeStep, TheNodePathJoinsRootAndDevnameByPathRules) {
  // A second directory, so that an absolute DEVNAME points outside root_; the last check shows
  // nothing named "abs" appeared under root_.
  TempDir elsewhere;
  const struct {
    std::string root, devname;
    std::filesystem::path expected;
  } cases[] = {
      {root_.path().native(), "sda", root_ / "sda"},
      {root_.path().native() + "/", "sdb", root_ / "sdb"},
      {root_.path().native(), "bus/usb/001/002", root_ / "bus/usb/001/002"},
      {root_.path().native(), (elsewhere / "abs").native(), elsewhere / "abs"},
  };
  for (const auto& c : cases) {
    create_or_remove_node(KobjectUevent({{"ACTION", "add"}, {"DEVNAME", c.devname}, {"MAJOR", "1"}, {"MINOR", "3"}}),
                          c.root);
    struct stat st{};
    EXPECT_EQ(::lstat(c.expected.c_str(), &st), 0) << c.expected.native();
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "abs"));
}

TEST_F(NodeStep, AddCreatesCharacterNodeWithDefaultMode) {
  run({{"ACTION", "add"}, {"DEVNAME", "ttyX"}, {"MAJOR", "4"}, {"MINOR", "64"}});
  const auto st = lstat_of("ttyX");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISCHR(st->st_mode));
  EXPECT_EQ(st->st_mode & 07777, 0600 & ~korvid::testing::current_umask());
  EXPECT_EQ(st->st_rdev, makedev(4, 64));
}

// The kernel's numbers go up to 12 bits of major and 20 of minor.
TEST_F(NodeStep, TheNodeCarriesTheDeviceNumberBeyondSixteenBits) {
  const struct {
    const char *major, *minor;
    unsigned major_number, minor_number;
  } cases[] = {{"4095", "255", 4095, 255}, {"256", "256", 256, 256}, {"4095", "1048575", 4095, 1048575}};
  for (const auto& c : cases) {
    const std::string name = std::string("n") + c.major + "_" + c.minor;
    run({{"ACTION", "add"}, {"DEVNAME", name}, {"MAJOR", c.major}, {"MINOR", c.minor}});
    const auto st = lstat_of(name);
    ASSERT_TRUE(st) << name;
    EXPECT_EQ(major(st->st_rdev), c.major_number) << name;
    EXPECT_EQ(minor(st->st_rdev), c.minor_number) << name;
  }
}

TEST_F(NodeStep, BlockSubsystemAndDevmodeAndParents) {
  run({{"ACTION", "add"}, {"DEVNAME", "bus/usb/001/002"}, {"MAJOR", "8"}, {"MINOR", "1"},
       {"SUBSYSTEM", "block"}, {"DEVMODE", "0640"}});
  const auto st = lstat_of("bus/usb/001/002");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISBLK(st->st_mode));
  // Masking keeps the check valid under any umask: with umask 022, 0640 stays 0640; with 077 it
  // becomes 0600.
  EXPECT_EQ(st->st_mode & 07777, 0640 & ~korvid::testing::current_umask());
}

// With no MINOR there is no node, yet the parent directory for DEVNAME is still made.
TEST_F(NodeStep, MissingMinorMakesParentsButNoNode) {
  run({{"ACTION", "add"}, {"DEVNAME", "dri/card0"}, {"MAJOR", "226"}});
  EXPECT_TRUE(lstat_of("dri"));
  EXPECT_FALSE(lstat_of("dri/card0"));
}

TEST_F(NodeStep, ExistingFileIsLeftUnchanged) {
  { std::ofstream(root_ / "null") << "keep"; }
  run({{"ACTION", "add"}, {"DEVNAME", "null"}, {"MAJOR", "1"}, {"MINOR", "3"}});
  const auto st = lstat_of("null");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
}

TEST_F(NodeStep, RemoveUnlinksAndOtherActionsDoNothing) {
  korvid::testing::LogCapture log("trace");
  run({{"ACTION", "add"}, {"DEVNAME", "zero"}, {"MAJOR", "1"}, {"MINOR", "5"}});
  ASSERT_TRUE(lstat_of("zero"));
  // "change" does nothing, "ADD" shows actions match case-sensitively, and an add without DEVNAME
  // makes nothing.
  run({{"ACTION", "change"}, {"DEVNAME", "zero"}});
  run({{"ACTION", "ADD"}, {"DEVNAME", "other"}, {"MAJOR", "1"}, {"MINOR", "7"}});
  run({{"ACTION", "add"}, {"MAJOR", "1"}, {"MINOR", "9"}});
  EXPECT_TRUE(lstat_of("zero"));
  EXPECT_FALSE(lstat_of("other"));
  run({{"ACTION", "remove"}, {"DEVNAME", "zero"}});
  EXPECT_FALSE(lstat_of("zero"));
  run({{"ACTION", "remove"}, {"DEVNAME", "zero"}});  // already gone: silent
  EXPECT_FALSE(lstat_of("zero"));
  // An empty root shows that the ignored actions left no files or directories behind either.
  EXPECT_TRUE(std::filesystem::is_empty(root_.path()));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace korvid::device_node
