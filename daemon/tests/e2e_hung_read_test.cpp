// Devices that never answer, as they are met in the field: loop devices
// backed by files on a FUSE mount (bindfs) whose server is stopped, and a
// sysfs tree on such a mount. The daemon must go on receiving events,
// answering requests and serving other disks while reads hang, and fail the
// hanging built-ins at their deadline (KORVID_PROBE_TIMEOUT, 2 s here).
//
// The mount lives in a mount namespace of this test process's own, and its
// server is always resumed before the loop devices are detached: a loop
// device cannot be detached while its reads hang.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "korvid/unique_fd.hpp"
#include "loop_device.hpp"
#include "stalled_mount.hpp"
#include "temp_dir.hpp"
#include "test_client.hpp"

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvid::ipc::testing::Client;

// Loop devices that are removed for certain: a device stays busy for a
// moment after its reads come back (this daemon's, or another listener's on
// the machine), so removal is retried for a while.
class Loops {
 public:
  Loops() = default;
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;
  ~Loops() { remove(); }

  // The device `number`, or null when it cannot be made.
  LoopDevice* make(int number) {
    auto& loop = devices_.emplace_back(std::make_unique<LoopDevice>(number));
    return loop->made() ? loop.get() : nullptr;
  }
  LoopDevice& operator[](std::size_t i) { return *devices_[i]; }
  std::size_t size() const { return devices_.size(); }
  bool remove() {
    bool removed = true;
    for (auto& loop : devices_) removed = eventually([&] { return loop->remove(); }) && removed;
    return removed;
  }

 private:
  std::vector<std::unique_ptr<LoopDevice>> devices_;
};

// What entering the private mount namespace said; empty once inside.
std::string namespace_problem = "not tried";

class HungReadE2E : public DaemonFixture {
 protected:
  HungReadE2E()
      : DaemonFixture({.log_filter = "korvid::builtin=info,rule::engine=debug",
                       .environment = {{"KORVID_PROBE_TIMEOUT", "2"}}}) {}

  static void SetUpTestSuite() {
    // Before any thread exists: unshare refuses a process with several.
    if (namespace_problem == "not tried") namespace_problem = enter_private_mount_namespace();
  }

  void SetUp() override {
    if (!namespace_problem.empty()) GTEST_SKIP() << "no private mount namespace: " << namespace_problem;
    if (find_program("bindfs").empty()) GTEST_SKIP() << "bindfs is not installed (scripts/install-deps.sh)";
    fs::create_directories(served_.path());
    fs::create_directories(mountpoint_.path());
  }

  // The reply to `body` within `limit`, or nullopt; meant to be asked while
  // reads hang, so a daemon that cannot answer fails the test instead of
  // hanging it.
  static std::optional<std::string> call_within(const std::string& body, std::chrono::milliseconds limit,
                                                double* seconds = nullptr) {
    Client client(kSocket);
    client.set_receive_timeout(limit);
    const auto start = std::chrono::steady_clock::now();
    if (!client.send(body)) return std::nullopt;
    auto reply = client.receive();
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return reply;
  }

  // Announces a "change" that carries PROBE=1 (SYNTH_ARG_PROBE), the only
  // event the test rules probe on.
  static bool ask_for_probe(const std::string& loop_name) {
    std::ofstream uevent("/sys/devices/virtual/block/" + loop_name + "/uevent");
    uevent << "change 6d3a1b2c-0f4e-4c1a-9b7d-5e8f00c0ffee PROBE=1";
    uevent.flush();
    return uevent.good();
  }

  bool make_image(const fs::path& path, const std::string& uuid) const {
    const std::string command =
        fmt::format("truncate -s 4M '{}' && mkfs.ext4 -q -F -U {} '{}' >/dev/null 2>&1", path.native(), uuid,
                    path.native());
    return std::system(command.c_str()) == 0;
  }

  // Whether `link` below the device root points at the node of `loop`.
  bool links_to(const std::string& link, const LoopDevice& loop) const {
    std::error_code error;
    return fs::read_symlink(root_ / link, error) == root_ / loop.name();
  }

  bool registered(Loops& loops) const {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (list(conditions::match("DEVNAME", loops[i].name())).size() != 1) return false;
    }
    return true;
  }

  static std::size_t count_lines(const DaemonProcess& daemon, const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : daemon.lines()) count += line.find(text) != std::string::npos;
    return count;
  }

  TempDir served_, mountpoint_, images_;
};

// Five disks whose reads hang (more than there used to be threads for
// blocking work): requests are answered, a healthy disk gets its link, the
// hanging probes fail at the deadline, and once the disks answer again they
// are probed as usual.
TEST_F(HungReadE2E, HangingProbesHoldUpNeitherRequestsNorOtherDisks) {
  constexpr int kHung = 5;
  std::vector<std::string> uuids;
  for (int i = 0; i <= kHung; ++i) uuids.push_back(fmt::format("5f0c2d4e-7a1b-4c3d-8e9f-0000000000{:02}", i));
  for (int i = 0; i < kHung; ++i) {
    if (!make_image(served_ / fmt::format("disk{}.img", i), uuids[i])) GTEST_SKIP() << "cannot run mkfs.ext4";
  }
  ASSERT_TRUE(make_image(images_ / "healthy.img", uuids[kHung]));

  StalledMount mount(served_.path(), mountpoint_.path());
  ASSERT_TRUE(mount.mounted()) << mount.error();

  const int base = 9100 + (::getpid() % 50) * 8;
  std::string names;
  for (int i = 0; i <= kHung; ++i) names += fmt::format("{}loop{}", names.empty() ? "" : "|", base + i);
  rule_file("50-probe.rules", fmt::format(R"rules([
    Rule(when: All([Match("SUBSYSTEM", "block"), Match("DEVNAME", "({})"), Match("SYNTH_ARG_PROBE", "1")]),
         do: [UseBuiltin("blkid"), Set("PROBED", "1"), Add("SYMLINKS", ["{{DEVROOT}}/by-uuid/{{ID_FS_UUID}}"]),
              UseBuiltin("links")]),
  ])rules",
                                          names));
  auto daemon = start();
  Loops loops;
  for (int i = 0; i <= kHung; ++i) {
    if (!loops.make(base + i)) GTEST_SKIP() << "no loop device could be made here";
  }
  ASSERT_TRUE(eventually([&] { return registered(loops); }));

  std::vector<std::unique_ptr<LoopAttachment>> attachments;
  std::vector<UniqueFd> backing;  // to drop the files' cached pages later
  for (int i = 0; i <= kHung; ++i) {
    const fs::path image = i < kHung ? mountpoint_ / fmt::format("disk{}.img", i) : images_ / "healthy.img";
    attachments.push_back(std::make_unique<LoopAttachment>((root_ / loops[i].name()).native(), image.native()));
    ASSERT_TRUE(attachments.back()->attached()) << image << ": " << attachments.back()->error();
    backing.emplace_back(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  }
  ASSERT_EQ(settle(), "null");

  auto stopped = mount.stop();
  // Whatever another reader on the machine read of these disks is cached:
  // drop it, so that the probes go down to the stopped server.
  for (int i = 0; i < kHung; ++i) {
    ::posix_fadvise(backing[i].get(), 0, 0, POSIX_FADV_DONTNEED);
    const UniqueFd node(::open((root_ / loops[i].name()).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(node);
    ::ioctl(node.get(), BLKFLSBUF, 0);
    ::posix_fadvise(node.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  for (int i = 0; i < kHung; ++i) ASSERT_TRUE(ask_for_probe(loops[i].name()));
  // Each probe has started once its rule matched.
  ASSERT_TRUE(eventually([&] { return count_lines(*daemon, "50-probe.rules\":2 matched") >= kHung; }));

  // Requests that share no thread with the probes answer at once.
  const std::string hung_devpath = "/devices/virtual/block/" + loops[0].name();
  double list_seconds = 0;
  const auto listed = call_within(request(kList, R"("True")"), 10s, &list_seconds);
  ASSERT_TRUE(listed) << "ListDevices gave no answer while probes hang";
  EXPECT_NE(listed->find(hung_devpath), std::string::npos) << *listed;
  const auto device = call_within(request(kGetDevice, quoted(hung_devpath)), 10s);
  ASSERT_TRUE(device) << "GetDevice gave no answer while probes hang";
  EXPECT_EQ(nlohmann::json::parse(*device).value("DEVNAME", ""), loops[0].name()) << *device;
  EXPECT_EQ(call_within(request(kReload), 10s), "null") << "ReloadRules gave no answer while probes hang";

  // A healthy disk is probed and linked while the others hang.
  ASSERT_TRUE(ask_for_probe(loops[kHung].name()));
  EXPECT_TRUE(eventually([&] { return links_to("by-uuid/" + uuids[kHung], loops[kHung]); }));

  // The hanging probes fail at their deadline, and the events finish.
  double settle_seconds = 0;
  EXPECT_EQ(call_within(request(kSettle), 20s, &settle_seconds), "null") << "Settle gave no answer";
  std::printf("with %d probes hanging: ListDevices answered in %.3f s, Settle in %.3f s\n", kHung, list_seconds,
              settle_seconds);
  // The log lines were written before Settle answered; the test reads them
  // from the daemon's output a moment later.
  const std::string failed = "failed: Built-in \"blkid\" failed: no answer within 2 s";
  EXPECT_TRUE(eventually([&] { return count_lines(*daemon, failed) >= static_cast<std::size_t>(kHung); }));
  EXPECT_EQ(count_lines(*daemon, failed), static_cast<std::size_t>(kHung));
  for (int i = 0; i < kHung; ++i) {
    EXPECT_EQ(count_lines(*daemon, fmt::format("WARN korvid::builtin: \"blkid\" of {} gave no answer within 2 s: the "
                                               "read cannot be abandoned, its thread is written off",
                                               (root_ / loops[i].name()).native())),
              1u)
        << loops[i].name();
  }
  EXPECT_EQ(list(conditions::match("PROBED", "1")),
            std::vector<std::string>{"/devices/virtual/block/" + loops[kHung].name()});
  for (int i = 0; i < kHung; ++i) EXPECT_FALSE(links_to("by-uuid/" + uuids[i], loops[i])) << loops[i].name();

  // The disks answer again: the hung reads come back and a new probe links.
  stopped.resume();
  EXPECT_TRUE(eventually([&] { return count_lines(*daemon, " came back after ") == kHung; }));
  ASSERT_TRUE(ask_for_probe(loops[0].name()));
  EXPECT_TRUE(eventually([&] { return links_to("by-uuid/" + uuids[0], loops[0]); }));

  attachments.clear();
  backing.clear();
  EXPECT_TRUE(loops.remove());
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// A built-in's sysfs read that hangs (KORVID_SYSFS_ROOT on the stopped
// mount) holds up neither the reception nor the handling of another
// device's "add", and fails at its deadline.
TEST_F(HungReadE2E, AHangingSysfsReadHoldsUpNoOtherEvent) {
  const int base = 9100 + (::getpid() % 50) * 8;
  const std::string stuck_name = fmt::format("loop{}", base + 6), other_name = fmt::format("loop{}", base + 7);
  const fs::path stuck_dir = served_ / "devices/virtual/block" / stuck_name;
  fs::create_directories(stuck_dir);
  std::ofstream(stuck_dir / "hang") << "never read\n";
  rule_file("50-sysfs.rules", fmt::format(R"rules([
    Rule(when: All([Match("ACTION", "add"), Match("DEVNAME", "{}")]),
         do: [UseBuiltin("attr STUCK hang"), Set("READ_DONE", "1")]),
    Rule(when: All([Match("ACTION", "add"), Match("DEVNAME", "{}")]),
         do: [Add("SYMLINKS", ["{{DEVROOT}}/by-test/{}"])]),
  ])rules",
                                          stuck_name, other_name, other_name));

  StalledMount mount(served_.path(), mountpoint_.path());
  ASSERT_TRUE(mount.mounted()) << mount.error();
  auto daemon = start({{"KORVID_SYSFS_ROOT", mountpoint_.path().string()}});

  Loops loops;
  auto stopped = mount.stop();
  LoopDevice* stuck = loops.make(base + 6);
  if (!stuck) GTEST_SKIP() << "no loop device could be made here";
  ASSERT_TRUE(eventually([&] { return count_lines(*daemon, "50-sysfs.rules\":2 matched") >= 1; }));
  LoopDevice* other = loops.make(base + 7);
  ASSERT_TRUE(other);
  EXPECT_TRUE(eventually([&] { return links_to("by-test/" + other->name(), *other); }, 10s))
      << "the other device's \"add\" was not handled while a sysfs read hangs";

  EXPECT_EQ(call_within(request(kSettle), 20s), "null") << "Settle gave no answer";
  const std::string failed = "failed: Built-in \"attr STUCK hang\" failed: no answer within 2 s";
  EXPECT_TRUE(eventually([&] { return count_lines(*daemon, failed) >= 1; }));
  EXPECT_EQ(count_lines(*daemon, failed), 1u);
  EXPECT_EQ(list(conditions::match("DEVNAME", stuck->name())),
            std::vector<std::string>{"/devices/virtual/block/" + stuck->name()});
  EXPECT_EQ(list(conditions::match("READ_DONE", "1")), std::vector<std::string>{});

  stopped.resume();
  EXPECT_TRUE(eventually([&] { return count_lines(*daemon, " came back after ") == 1; }));
  EXPECT_TRUE(loops.remove());
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
