// Watched block devices in a running daemon, on a real loop device with a
// sparse backing file and the shipped storage rules: a new file system
// written onto korvid's node (mkfs, tune2fs -U, wipefs) brings the by-uuid
// and by-label links up to date with no trigger, a read-only open causes no
// event, and the device's removal takes its watch away. The kernel's watches
// are read from the daemon's /proc/<pid>/fdinfo.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "temp_dir.hpp"
#include "test_client.hpp"

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvid::ipc::testing::Client;

class WatchE2E : public DaemonFixture {
 protected:
  WatchE2E() : DaemonFixture({.log_filter = "korvid::device=debug,korvid::builtin=debug"}) {}

  // The shipped block device rules, as installed.
  void shipped_rules() const {
    shipped_rule_files({"storage.rules", "persistent-storage.rules", "persistent-links.rules"});
  }

  // A loop device of a number no other test uses, with its node made.
  std::unique_ptr<LoopDevice> make_loop(int base) const {
    auto loop = std::make_unique<LoopDevice>(base + ::getpid() % 100);
    if (!loop->made()) return loop;
    EXPECT_TRUE(eventually([&] { return lstat_of(loop->name()).has_value(); })) << loop->name();
    return loop;
  }

  // The names in `directory` (below the device root) that are links to
  // `node`.
  std::vector<std::string> links_to(const std::string& directory, const std::string& node) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root_ / directory, error)) {
      std::error_code link_error;
      if (fs::read_symlink(entry.path(), link_error) == node) names.push_back(entry.path().filename().native());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The daemon's inotify watches on the inode of `node`: the "inotify wd:"
  // lines of its inotify descriptor's fdinfo that name the inode. -1 when
  // the daemon has no inotify descriptor.
  static int watches_on(pid_t daemon, ino_t inode) {
    const fs::path fds = fmt::format("/proc/{}/fd", daemon);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
      std::error_code link_error;
      if (fs::read_symlink(entry.path(), link_error).native() != "anon_inode:inotify") continue;
      std::istringstream info(read_text(fmt::format("/proc/{}/fdinfo/{}", daemon, entry.path().filename().native())));
      const std::string wanted = fmt::format(" ino:{:x} ", inode);
      int count = 0;
      for (std::string line; std::getline(info, line);)
        count += line.starts_with("inotify wd:") && line.find(wanted) != std::string::npos;
      return count;
    }
    return -1;
  }

  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  // Asks the kernel for a "change" of the device that carries
  // SYNTH_UUID=mark_uuid(step) and SYNTH_ARG_KORVIDSTEP=<step>, a mark in
  // the device's stream of events. The "change" korvid asks for carries
  // SYNTH_UUID=0.
  static std::string mark_uuid(int step) {
    return fmt::format("5d1b8a3e-7c44-4f0e-9a61-{:06x}{:06x}", ::getpid() & 0xffffff, step);
  }
  static void mark(const std::string& devpath, int step) {
    announce(fs::path("/sys") / devpath.substr(1), fmt::format("change {} KORVIDSTEP={}", mark_uuid(step), step));
  }

  TempDir images_;
};

// Reads frames until one satisfies `wanted`; each frame read on the way goes
// to `seen` too. nullopt when the socket's 30 s limit passes first.
std::optional<nlohmann::json> frame_where(Client& client, const std::function<bool(const nlohmann::json&)>& wanted,
                                          std::vector<nlohmann::json>* seen = nullptr) {
  for (;;) {
    const auto body = client.receive();
    if (!body) return std::nullopt;
    auto frame = nlohmann::json::parse(*body, nullptr, false);
    if (!frame.is_object()) continue;
    if (seen) seen->push_back(frame);
    if (wanted(frame)) return frame;
  }
}

// SYNTH_UUID of the event the frame reports ("" for a kernel's own event:
// the device keeps the value of its last synthetic one).
std::string synth_uuid(const nlohmann::json& frame) {
  const auto& properties = frame["properties"];
  return properties.is_object() ? properties.value("SYNTH_UUID", "") : "";
}

// A "change" korvid asked for after a write.
bool is_asked_change(const nlohmann::json& frame) {
  return frame.value("ACTION", "") == "change" && synth_uuid(frame) == "0";
}

TEST_F(WatchE2E, NewFileSystemsOnTheNodeMoveTheLinksWithoutATrigger) {
  shipped_rules();
  const std::string image = (images_ / "disk.img").native();
  ASSERT_TRUE(run("truncate -s 32M '" + image + "'"));
  auto daemon = start();
  auto loop = make_loop(20400);
  if (!loop->made()) GTEST_SKIP() << "no loop device could be made here (errno " << loop->error() << ")";
  const std::string name = loop->name();
  const std::string node = (root_ / name).native();
  const std::string devpath = "/devices/virtual/block/" + name;
  auto attachment = std::make_unique<LoopAttachment>(node, image);
  ASSERT_TRUE(attachment->attached()) << attachment->error();
  ASSERT_EQ(settle(), "null");

  Client monitor(kSocket);
  ASSERT_EQ(monitor.call(request(kMonitor, conditions::match("DEVPATH", devpath))), "null");
  // At most 16 bytes: ext4 keeps no more.
  const std::string label = fmt::format("kvwatch-{}", ::getpid() % 100000);

  // mkfs on korvid's node: the links appear with no trigger.
  ASSERT_TRUE(run("mkfs.ext4 -q -F -E nodiscard -L " + label + " '" + node + "'"));
  EXPECT_TRUE(eventually([&] { return links_to("disk/by-label", node) == std::vector<std::string>{label}; }, 20s))
      << ::testing::PrintToString(links_to("disk/by-label", node));
  std::vector<std::string> uuids;
  EXPECT_TRUE(eventually([&] { return (uuids = links_to("disk/by-uuid", node)).size() == 1; }, 20s));
  ASSERT_EQ(uuids.size(), 1u);
  // That was the kernel's own event, with its sequence number.
  const auto change = frame_where(monitor, is_asked_change);
  ASSERT_TRUE(change);
  EXPECT_FALSE((*change).value("SEQNUM", "").empty());

  // A new UUID: the by-uuid link moves, the label stays.
  ASSERT_TRUE(run("tune2fs -U random '" + node + "'"));
  std::vector<std::string> moved;
  EXPECT_TRUE(eventually(
      [&] { return (moved = links_to("disk/by-uuid", node)).size() == 1 && moved != uuids; }, 20s))
      << ::testing::PrintToString(moved);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "disk/by-uuid" / uuids.front())));
  EXPECT_EQ(links_to("disk/by-label", node), std::vector<std::string>{label});

  // A read-only open and close causes no event. inotify reports closes in
  // order, so a change korvid asked for because of it would come before
  // the one it asks for after the write-close that follows: between the
  // marks exactly one such "change" is expected.
  mark(devpath, 1);
  ASSERT_TRUE(frame_where(monitor, [](const nlohmann::json& f) { return synth_uuid(f) == mark_uuid(1); }));
  const int reader = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  char block[512];
  EXPECT_EQ(::read(reader, block, sizeof block), static_cast<ssize_t>(sizeof block));
  ::close(reader);
  const int writer = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  std::vector<nlohmann::json> between;
  ASSERT_TRUE(frame_where(monitor, is_asked_change, &between));
  mark(devpath, 2);
  ASSERT_TRUE(frame_where(monitor, [](const nlohmann::json& f) { return synth_uuid(f) == mark_uuid(2); }, &between));
  int changes = 0;
  for (const auto& frame : between) changes += is_asked_change(frame);
  EXPECT_EQ(changes, 1) << ::testing::PrintToString(between.size());

  // Wiped: both links go.
  ASSERT_TRUE(run("wipefs -a '" + node + "'"));
  EXPECT_TRUE(eventually(
      [&] { return links_to("disk/by-uuid", node).empty() && links_to("disk/by-label", node).empty(); }, 20s));

  // One watch through all those changes; the device's removal takes it away.
  struct stat st{};
  ASSERT_EQ(::lstat(node.c_str(), &st), 0);
  EXPECT_EQ(watches_on(daemon->pid(), st.st_ino), 1);
  attachment->detach();
  ASSERT_TRUE(eventually([&] { return loop->remove(); })) << "the loop device stays busy";
  ASSERT_EQ(settle(), "null");
  EXPECT_TRUE(eventually([&] { return watches_on(daemon->pid(), st.st_ino) == 0; }));
  EXPECT_FALSE(lstat_of(name));
  for (const std::string& line : daemon->lines()) {
    if (line.find(name) == std::string::npos) continue;
    EXPECT_EQ(line.find(" WARN "), std::string::npos) << line;
  }
  monitor.close();
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// The watch follows what each event's rules ask: a "change" whose rules do
// not run `watch` ends it, the next that does makes it again.
TEST_F(WatchE2E, AnEventWhoseRulesDoNotAskEndsTheWatch) {
  rule_file("50-watch.rules", R"rules([
    Rule(when: All([Match("SUBSYSTEM", "block"), Match("ACTION", "(add|change)"),
                    Not(Match("SYNTH_ARG_KORVIDSTEP", "1"))]),
         actions: [UseBuiltin("watch")]),
  ])rules");
  auto daemon = start();
  auto loop = make_loop(20500);
  if (!loop->made()) GTEST_SKIP() << "no loop device could be made here (errno " << loop->error() << ")";
  ASSERT_EQ(settle(), "null");
  const std::string devpath = "/devices/virtual/block/" + loop->name();
  const auto st = lstat_of(loop->name());
  ASSERT_TRUE(st);
  EXPECT_TRUE(eventually([&] { return watches_on(daemon->pid(), st->st_ino) == 1; }));

  mark(devpath, 1);
  EXPECT_TRUE(eventually([&] { return watches_on(daemon->pid(), st->st_ino) == 0; }));
  mark(devpath, 2);
  EXPECT_TRUE(eventually([&] { return watches_on(daemon->pid(), st->st_ino) == 1; }));

  loop->remove();
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
