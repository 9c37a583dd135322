// End-to-end: how the built daemon schedules real kernel events: one device's
// events in kernel order, "move" re-keys, a burst beyond the in-flight limit
// loses nothing, and Settle answers once every event sent before it is
// handled.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "test_client.hpp"

namespace korvid::testing {
namespace {

using namespace std::chrono_literals;
using korvid::ipc::testing::Client;

const std::filesystem::path kMem = "/sys/devices/virtual/mem";
const std::string kSocket = "verified:quennetos/korvid";
const std::string kList = "/quennetos/Korvid/ListDevices@KORVID_0.1.0";
const std::string kSettle = "/quennetos/Korvid/Settle@KORVID_0.1.0";
const std::string kUuid = "3f8c1f0e-2d3b-4a51-9c6e-7e2a1b0c9d11";

std::string request(const std::string& method, const std::string& params = "null") {
  return R"({"method":")" + method + R"(","params":)" + params + "}";
}

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// A synthetic event carrying SYNTH_ARG_N=n.
void announce_numbered(const std::filesystem::path& device_dir, const std::string& action, int n) {
  std::ofstream(device_dir / "uevent") << fmt::format("{} {} N={}", action, kUuid, n);
}

std::vector<std::string> mem_devices() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kMem))
    if (std::filesystem::exists(entry.path() / "uevent")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A loop block device made for the test; removed on destruction.
class LoopDevice {
 public:
  explicit LoopDevice(int number) : control_(::open("/dev/loop-control", O_RDWR | O_CLOEXEC)) {
    if (control_ >= 0 && ::ioctl(control_, LOOP_CTL_ADD, number) == number) number_ = number;
  }
  ~LoopDevice() {
    remove();
    if (control_ >= 0) ::close(control_);
  }
  bool made() const { return number_ >= 0; }
  std::string name() const { return "loop" + std::to_string(number_); }
  void remove() {
    if (number_ >= 0 && ::ioctl(control_, LOOP_CTL_REMOVE, number_) == 0) number_ = -1;
  }

 private:
  int control_;
  int number_ = -1;
};

class EventPathE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave the mem devices known to every listener on the machine.
    for (const auto& name : mem_devices()) announce(kMem / name, "add");
  }

  std::unique_ptr<DaemonProcess> start(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("KORVID_DEV_ROOT", root_.path().string());
    env.emplace("KORVID_EXTRA_RULE_DIRS", rules_.path().string());
    env.emplace("KORVID_LOG", "warn");
    env.emplace("KORVID_HAS_DEVTMPFS", std::nullopt);
    env.emplace("KORVID_SYSFS_ROOT", std::nullopt);
    auto daemon = std::make_unique<DaemonProcess>(env);
    EXPECT_TRUE(eventually([&] { return daemon->catches_sigint(); })) << daemon->stderr_text();
    EXPECT_TRUE(eventually([&] { return Client(kSocket).connected(); }));
    return daemon;
  }

  void rule_file(const std::string& text) { std::ofstream(rules_ / "50-test.rules") << text; }

  std::string settle() { return Client(kSocket).call(request(kSettle)); }

  std::vector<std::string> list(const std::string& condition) {
    const std::string reply = Client(kSocket).call(request(kList, condition));
    auto json = nlohmann::json::parse(reply, nullptr, false);
    if (!json.is_array()) return {reply};
    return json.get<std::vector<std::string>>();
  }
  static std::string match(const std::string& key, const std::string& pattern) {
    return R"({"Match":[)" + quoted(key) + "," + quoted(pattern) + "]}";
  }
  static std::string all(const std::vector<std::string>& conditions) {
    std::string items;
    for (const auto& c : conditions) items += (items.empty() ? "" : ",") + c;
    return R"({"All":[)" + items + "]}";
  }

  TempDir root_, rules_;
};

TEST_F(EventPathE2E, QuickRemovalDuringASlowAddLeavesNoDeviceAndNoLink) {
  rule_file(R"([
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
  rule_file(R"([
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
  rule_file(R"([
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

// Far more events than may be in flight: the backlog waits in the kernel's
// buffer and every event is still handled, in order per device.
TEST_F(EventPathE2E, ABurstFarBeyondTheInFlightLimitIsHandledCompletely) {
  rule_file(R"([
    Rule(when: All([Match("ACTION", "change"), Match("SUBSYSTEM", "mem")]), actions: [Set("LAST_N", ["{SYNTH_ARG_N}"])]),
  ])");
  auto daemon = start({{"KORVID_MAX_EVENTS_IN_FLIGHT", "4"}});
  const auto devices = mem_devices();
  for (const auto& name : devices) announce(kMem / name, "add");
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
