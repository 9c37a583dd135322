// NodeWatch over regular files that stand in for device nodes, with a
// fixture sysfs tree whose uevent files are regular files: what a close
// after writing asks for is read back from them. inotify reports events of
// one instance in order, so a write to a second watched node, once its
// "change" is seen, shows that an earlier close asked for nothing. The
// kernel's own watches are counted in /proc/self/fdinfo.

#include "node_watch.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "child_report.hpp"
#include "file_text.hpp"
#include "log_capture.hpp"
#include "korvid/error_text.hpp"
#include "temp_dir.hpp"

namespace korvid::node_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvid::testing::read_text;

const std::string kDisk = "/devices/virtual/block/loop7";
const std::string kOther = "/devices/virtual/block/loop8";
const std::string kThird = "/devices/virtual/block/loop9";

class NodeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // loop7 has two partitions; "holders" holds a uevent file but no
    // "partition" entry, and "loop7p3" is a link to a partition elsewhere:
    // neither is a partition of the disk.
    for (const std::string& devpath : {kDisk, kDisk + "/loop7p1", kDisk + "/loop7p2", kDisk + "/holders", kOther,
                                       kOther + "/loop8p1", kThird, std::string("/devices/elsewhere/loop7p3")}) {
      fs::create_directories(sysfs(devpath));
      std::ofstream(sysfs(devpath) / "uevent").flush();
    }
    for (const std::string& partition :
         {kDisk + "/loop7p1", kDisk + "/loop7p2", kOther + "/loop8p1", std::string("/devices/elsewhere/loop7p3")})
      std::ofstream(sysfs(partition) / "partition") << "1\n";
    fs::create_directory_symlink(sysfs("/devices/elsewhere/loop7p3"), sysfs(kDisk + "/loop7p3"));
    fs::create_directories(dir_ / "dev");
    for (const char* name : {"loop7", "loop8", "loop9"}) std::ofstream(node(name)).flush();
    watch_.start(io_.get_executor());
  }

  fs::path sysfs(const std::string& devpath) const { return dir_ / "sys" / devpath.substr(1); }
  std::string node(const std::string& name) const { return (dir_ / "dev" / name).native(); }
  std::string uevent(const std::string& devpath) const { return read_text(sysfs(devpath) / "uevent"); }
  void clear_uevents() const {
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "sys")) {
      if (entry.path().filename() == "uevent" && !entry.is_symlink()) std::ofstream(entry.path()).flush();
    }
  }

  // Opens the node for writing, writes a byte, closes it.
  static void write_node(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  // Opens the node for reading only, reads, closes it.
  static void read_node(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    char byte = 0;
    ASSERT_GE(::read(fd, &byte, 1), 0);
    ::close(fd);
  }

  // Runs the reader until `done` holds; false when it does not within 10 s.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_one_for(20ms);
    }
    return true;
  }
  // Writes `sentinel` (a watched node of kThird) and waits for its
  // "change": every close before it has been handled by then.
  void sync_through(const std::string& sentinel) {
    std::ofstream(sysfs(kThird) / "uevent").flush();
    write_node(sentinel);
    ASSERT_TRUE(run_until([&] { return uevent(kThird) == "change"; }));
  }

  // The kernel's watches on the instance: "inotify wd:" lines in the
  // fdinfo of this process's inotify descriptor.
  static int kernel_watches() {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error).native() != "anon_inode:inotify") continue;
      std::istringstream info(read_text(fs::path("/proc/self/fdinfo") / entry.path().filename()));
      int count = 0;
      for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
      return count;
    }
    return -1;
  }

  korvid::testing::TempDir dir_;
  korvid::testing::LogCapture log_{"korvid::device=debug"};
  NodeWatch watch_{[this] { return (dir_ / "sys").native(); }};
  // After watch_: the reader task goes with it, before watch_ does.
  boost::asio::io_context io_;
};

TEST_F(NodeWatchTest, ACloseAfterWritingAsksForAChangeOfTheDeviceAndOfAWholeDisksPartitions) {
  struct Case {
    std::string devpath, node;
    bool whole_disk;
    std::vector<std::string> changed;  // every other uevent file stays empty
  };
  const std::vector<Case> cases = {
      {kDisk, "loop7", true, {kDisk, kDisk + "/loop7p1", kDisk + "/loop7p2"}},
      // Not a whole disk (a partition's own node): only the device itself.
      {kOther, "loop8", false, {kOther}},
  };
  const std::vector<std::string> every = {kDisk,  kDisk + "/loop7p1", kDisk + "/loop7p2", kDisk + "/holders",
                                          kOther, kOther + "/loop8p1", kThird, "/devices/elsewhere/loop7p3"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devpath);
    clear_uevents();
    watch_.watch(c.devpath, node(c.node), c.whole_disk);
    write_node(node(c.node));
    ASSERT_TRUE(run_until([&] { return uevent(c.devpath) == "change"; }));
    for (const std::string& devpath : every) {
      const bool changed = std::find(c.changed.begin(), c.changed.end(), devpath) != c.changed.end();
      EXPECT_EQ(uevent(devpath), changed ? "change" : "") << devpath;
    }
    watch_.unwatch(c.devpath);
  }
  EXPECT_EQ(log_.lines_of("korvid::device"),
            (std::vector<std::string>{
                "DEBUG " + node("loop7") + ": closed after writing: asking for a \"change\" of " + kDisk + ", " +
                    kDisk + "/loop7p1, " + kDisk + "/loop7p2",
                "DEBUG " + node("loop8") + ": closed after writing: asking for a \"change\" of " + kOther,
            }));
}

TEST_F(NodeWatchTest, AReadOnlyOpenAsksForNothing) {
  watch_.watch(kDisk, node("loop7"), true);
  watch_.watch(kThird, node("loop9"), false);
  read_node(node("loop7"));
  sync_through(node("loop9"));
  EXPECT_EQ(uevent(kDisk), "");
  EXPECT_EQ(uevent(kDisk + "/loop7p1"), "");
}

TEST_F(NodeWatchTest, ADeviceHasOneWatchAndUnwatchingEndsIt) {
  watch_.watch(kThird, node("loop9"), false);
  ASSERT_EQ(kernel_watches(), 1);
  // Watched again on the same node: still one watch.
  watch_.watch(kDisk, node("loop7"), true);
  watch_.watch(kDisk, node("loop7"), true);
  EXPECT_EQ(kernel_watches(), 2);
  write_node(node("loop7"));
  ASSERT_TRUE(run_until([&] { return uevent(kDisk) == "change"; }));

  // Watched again on another node: the watch moves there.
  clear_uevents();
  watch_.watch(kDisk, node("loop8"), true);
  EXPECT_EQ(kernel_watches(), 2);
  write_node(node("loop7"));
  sync_through(node("loop9"));
  EXPECT_EQ(uevent(kDisk), "");
  write_node(node("loop8"));
  ASSERT_TRUE(run_until([&] { return uevent(kDisk) == "change"; }));

  clear_uevents();
  watch_.unwatch(kDisk);
  EXPECT_EQ(kernel_watches(), 1);
  write_node(node("loop8"));
  sync_through(node("loop9"));
  EXPECT_EQ(uevent(kDisk), "");
  // Unwatching a device that is not watched changes nothing.
  watch_.unwatch(kDisk);
  watch_.unwatch(kOther);
  EXPECT_EQ(kernel_watches(), 1);
}

// inotify gives two devices whose nodes are one inode the same watch: each
// keeps it until both let go.
TEST_F(NodeWatchTest, DevicesSharingANodeEachKeepTheWatchUntilBothLetGo) {
  watch_.watch(kThird, node("loop9"), false);
  watch_.watch(kDisk, node("loop7"), false);
  watch_.watch(kOther, node("loop7"), false);
  EXPECT_EQ(kernel_watches(), 2);
  write_node(node("loop7"));
  ASSERT_TRUE(run_until([&] { return uevent(kDisk) == "change" && uevent(kOther) == "change"; }));

  clear_uevents();
  watch_.unwatch(kDisk);
  EXPECT_EQ(kernel_watches(), 2);
  write_node(node("loop7"));
  ASSERT_TRUE(run_until([&] { return uevent(kOther) == "change"; }));
  sync_through(node("loop9"));
  EXPECT_EQ(uevent(kDisk), "");

  watch_.unwatch(kOther);
  EXPECT_EQ(kernel_watches(), 1);
}

TEST_F(NodeWatchTest, ARekeyedDeviceIsAnnouncedUnderItsNewPath) {
  watch_.watch(kDisk, node("loop7"), false);
  watch_.rekey(kDisk, kOther);
  write_node(node("loop7"));
  ASSERT_TRUE(run_until([&] { return uevent(kOther) == "change"; }));
  EXPECT_EQ(uevent(kDisk), "");
  // The old path holds nothing any more; the new one lets go.
  watch_.unwatch(kDisk);
  EXPECT_EQ(kernel_watches(), 1);
  watch_.unwatch(kOther);
  EXPECT_EQ(kernel_watches(), 0);
}

// The node is deleted: the kernel drops the watch, and so does korvid, so
// that a later unwatch has no watch left to remove.
TEST_F(NodeWatchTest, ADeletedNodeIsWatchedNoMore) {
  watch_.watch(kDisk, node("loop7"), true);
  ASSERT_EQ(::unlink(node("loop7").c_str()), 0);
  const std::string gone = "DEBUG " + node("loop7") + ": the node went away: " + kDisk + " is no longer watched";
  ASSERT_TRUE(run_until([&] { return log_.lines_of("korvid::device") == std::vector<std::string>{gone}; }))
      << ::testing::PrintToString(log_.lines_of("korvid::device"));
  EXPECT_EQ(kernel_watches(), 0);
  watch_.unwatch(kDisk);
  // A new node under the name is another inode, which nobody watches.
  std::ofstream(node("loop7")).flush();
  watch_.watch(kThird, node("loop9"), false);
  write_node(node("loop7"));
  sync_through(node("loop9"));
  EXPECT_EQ(uevent(kDisk), "");
  EXPECT_EQ(log_.lines_of("korvid::device"),
            (std::vector<std::string>{
                gone, "DEBUG " + node("loop9") + ": closed after writing: asking for a \"change\" of " + kThird}));
}

TEST_F(NodeWatchTest, ANodeThatCannotBeWatchedLeavesTheDeviceUnwatched) {
  watch_.watch(kDisk, node("loop7"), false);
  ASSERT_EQ(kernel_watches(), 1);
  // The device's node name now names nothing: its old watch goes too.
  watch_.watch(kDisk, node("missing"), false);
  EXPECT_EQ(kernel_watches(), 0);
  watch_.watch(kThird, node("loop9"), false);
  write_node(node("loop7"));
  sync_through(node("loop9"));
  EXPECT_EQ(uevent(kDisk), "");
  const std::vector<std::string> lines = log_.lines_of("korvid::device");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "DEBUG " + node("missing") + ": not watching for writes: No such file or directory (os error 2)");
}

// A uevent file that cannot be written (here: none, and a directory in its
// place) is a WARN line for that device; the others are still asked.
TEST_F(NodeWatchTest, AUeventFileThatCannotBeWrittenIsAWarning) {
  fs::remove(sysfs(kDisk + "/loop7p1") / "uevent");
  fs::create_directory(sysfs(kDisk + "/loop7p1") / "uevent");
  fs::remove(sysfs(kDisk) / "uevent");
  watch_.watch(kDisk, node("loop7"), true);
  write_node(node("loop7"));
  ASSERT_TRUE(run_until([&] { return uevent(kDisk + "/loop7p2") == "change"; }));
  EXPECT_EQ(log_.lines_of("korvid::device"),
            (std::vector<std::string>{
                "DEBUG " + node("loop7") + ": closed after writing: asking for a \"change\" of " + kDisk + ", " +
                    kDisk + "/loop7p1, " + kDisk + "/loop7p2",
                "DEBUG " + kDisk + ": no \"change\": cannot open \"" + kDisk +
                    "/uevent\": No such file or directory (os error 2)",
                "WARN " + kDisk + "/loop7p1: asking for a \"change\" after a write failed: cannot open \"" + kDisk +
                    "/loop7p1/uevent\": Is a directory (os error 21)",
            }));
}

// The kernel's limit on inotify watches, lowered to two in a user namespace
// of a child process of its own (the limit counts per user namespace, so
// nothing else on the machine notices): the first refusal is a WARN line,
// later ones DEBUG lines, and once a watch is let go there is room again.
TEST_F(NodeWatchTest, AtTheLimitOfWatchesOneWarningAndTheRestGoUnwatched) {
  const std::string kFourth = "/devices/virtual/block/loop10";
  std::ofstream(node("loop10")).flush();
  const std::string report = korvid::testing::report_from_child([&]() -> std::string {
    if (::unshare(CLONE_NEWUSER) != 0) return "skip: no user namespace: " + os_error_text(errno);
    const auto write = [](const char* path, const std::string& text) {
      std::ofstream file(path);
      file << text;
      file.flush();
      return file.good();
    };
    if (!write("/proc/self/uid_map", "0 0 1") || !write("/proc/self/setgroups", "deny") ||
        !write("/proc/self/gid_map", "0 0 1") || !write("/proc/sys/user/max_inotify_watches", "2"))
      return "skip: cannot lower the limit of inotify watches in a user namespace";
    boost::asio::io_context io;
    NodeWatch limited([this] { return (dir_ / "sys").native(); });
    limited.start(io.get_executor());
    log_.clear();
    limited.watch(kDisk, node("loop7"), false);
    limited.watch(kOther, node("loop8"), false);
    limited.watch(kThird, node("loop9"), false);
    limited.watch(kFourth, node("loop10"), false);
    limited.unwatch(kOther);
    limited.watch(kThird, node("loop9"), false);
    const int fd = ::open(node("loop9").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (uevent(kThird) != "change" && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    std::string text;
    for (const std::string& line : log_.lines_of("korvid::device")) text += line + "\n";
    return text + "loop9's uevent: " + uevent(kThird);
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "WARN " + node("loop9") +
                        ": not watching for writes: the limit of inotify watches is reached "
                        "(fs.inotify.max_user_watches); devices beyond it are not watched\n"
                        "DEBUG " + node("loop10") +
                        ": not watching for writes: the limit of inotify watches is reached\n"
                        "DEBUG " + node("loop9") + ": closed after writing: asking for a \"change\" of " + kThird +
                        "\nloop9's uevent: change");
}

}  // namespace
}  // namespace korvid::node_watch
