// End-to-end: the feed of handled events, through the Monitor method and
// through a rebroadcast to a netlink group.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "mem_devices.hpp"
#include "test_client.hpp"

namespace korvid::testing {
namespace {

using namespace std::chrono_literals;
using korvid::ipc::testing::Client;

class FeedE2E : public DaemonFixture {
 protected:
  FeedE2E() : DaemonFixture({.log_filter = "warn", .reannounce_mem_devices = true}) {}
};

// Reads frames until one satisfies `wanted` (or the socket's 30 s limit).
std::optional<nlohmann::json> frame_where(Client& client, const std::function<bool(const nlohmann::json&)>& wanted) {
  for (;;) {
    const auto body = client.receive();
    if (!body) return std::nullopt;
    auto frame = nlohmann::json::parse(*body, nullptr, false);
    if (frame.is_object() && wanted(frame)) return frame;
  }
}

TEST_F(FeedE2E, AMonitorSeesEachHandledEventWithWhatWasApplied) {
  rule_file("50-mem.rules", R"([ Rule(when: Match("DEVNAME", "null"),
      actions: [Set("MODE", "0o640"), Set("KIND", "sink"), Add("SYMLINKS", ["{DEVROOT}/feed-test/null"])]) ])");
  auto daemon = start();
  Client monitor(kSocket);
  ASSERT_EQ(monitor.call(request(kMonitor, conditions::match("SUBSYSTEM", "mem"))), "null");
  announce(kMem / "null", "add");
  const auto frame = frame_where(monitor, [](const nlohmann::json& f) {
    return f.value("DEVPATH", "") == "/devices/virtual/mem/null" && f.value("ACTION", "") == "add";
  });
  ASSERT_TRUE(frame);
  EXPECT_FALSE((*frame)["SEQNUM"].get<std::string>().empty());
  EXPECT_EQ((*frame)["properties"]["KIND"], "sink");
  EXPECT_EQ((*frame)["applied"]["mode"], "0o640");
  EXPECT_EQ((*frame)["applied"]["links_made"], nlohmann::json::array({(root_ / "feed-test/null").string()}));
  EXPECT_EQ((*frame)["applied"]["failures"], nlohmann::json::array());
  monitor.close();
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// The condition keeps other events out: an event of another device, handled
// before the wanted one is even sent, never shows up in front of it. A
// condition that is none is refused.
TEST_F(FeedE2E, TheConditionKeepsOtherEventsOut) {
  auto daemon = start();
  EXPECT_EQ(Client(kSocket).call(request(kMonitor, R"("Maybe")")),
            R"({"error":"/Tessaro/BadRequest@TESSARO_LITE_1"})");
  Client monitor(kSocket);
  ASSERT_EQ(monitor.call(request(kMonitor, conditions::match("DEVNAME", "zero"))), "null");
  announce(kMem / "full", "add");
  ASSERT_EQ(settle(), "null");  // handled, so in the feed by now if it got in
  announce(kMem / "zero", "add");
  std::vector<std::string> seen;  // the DEVPATH of every frame, up to zero's "add"
  const auto frame = frame_where(monitor, [&](const nlohmann::json& f) {
    seen.push_back(f.value("DEVPATH", "<none>"));
    return f.value("DEVPATH", "") == "/devices/virtual/mem/zero" && f.value("ACTION", "") == "add";
  });
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["properties"]["DEVNAME"], "zero");
  EXPECT_EQ(seen, std::vector<std::string>(seen.size(), "/devices/virtual/mem/zero"));
  monitor.close();
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// A monitor's feed starts with its reply: a client that acts on the reply at
// once, causing an event, must get that event's frame. Many monitors in a
// row, each announcing an event of its own (told apart by a synthetic
// argument) for the device its condition names, give a subscription made
// only after the reply many chances to show.
TEST_F(FeedE2E, AnEventCausedRightAfterTheReplyReachesTheMonitor) {
  auto daemon = start();
  const auto devices = mem_devices();
  ASSERT_FALSE(devices.empty());
  // Ours alone: other listeners' tests announce the same devices.
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string uuid = fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", static_cast<unsigned>(::getpid()),
                                       (now >> 48) & 0xffff, (now >> 36) & 0xfff, (now >> 24) & 0xfff, now & 0xffffff);
  constexpr int kMonitors = 32;
  std::vector<std::unique_ptr<Client>> monitors;
  for (int i = 0; i < kMonitors; ++i) {
    const std::string& device = devices[static_cast<std::size_t>(i) % devices.size()];
    monitors.push_back(std::make_unique<Client>(kSocket));
    ASSERT_EQ(monitors.back()->call(request(kMonitor, conditions::match("DEVNAME", device))), "null") << i;
    announce(kMem / device, fmt::format("change {} MONITOR={}", uuid, i));
  }
  // Each monitor reads on a thread of its own until its own frame comes, for
  // 20 s at most (other listeners' events may keep its feed busy).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::future<bool>> reached;
  for (int i = 0; i < kMonitors; ++i) {
    reached.push_back(std::async(std::launch::async, [&monitor = *monitors[static_cast<std::size_t>(i)], &uuid, deadline, i] {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        monitor.set_receive_timeout(left);
        const auto body = monitor.receive();
        if (!body) return false;
        const auto frame = nlohmann::json::parse(*body, nullptr, false);
        if (!frame.is_object()) continue;
        const auto properties = frame.value("properties", nlohmann::json::object());
        if (properties.value("SYNTH_UUID", "") == uuid && properties.value("SYNTH_ARG_MONITOR", "") == std::to_string(i))
          return true;
      }
    }));
  }
  std::vector<int> missed;
  for (int i = 0; i < kMonitors; ++i)
    if (!reached[static_cast<std::size_t>(i)].get()) missed.push_back(i);
  EXPECT_EQ(missed, std::vector<int>{}) << "these monitors never got the event announced right after their reply";
  monitors.clear();
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// A monitor that stops reading loses events, with a count, but never slows
// the daemon: every event is still handled and settle answers.
TEST_F(FeedE2E, AReaderThatStopsReadingLosesEventsButStallsNothing) {
  rule_file("50-mem.rules", R"([ Rule(when: Match("SUBSYSTEM", "mem"), actions: [Set("LAST_ACTION", ["{ACTION}"])]) ])");
  auto daemon = start();
  Client stalled(kSocket);
  ASSERT_EQ(stalled.call(request(kMonitor)), "null");
  announce_mem_devices("add");
  constexpr int kEvents = 4000;
  const auto devices = mem_devices();
  for (int i = 0; i < kEvents; ++i) announce(kMem / devices[static_cast<std::size_t>(i) % devices.size()], "change");
  EXPECT_EQ(settle(), "null");
  EXPECT_EQ(list(conditions::match("LAST_ACTION", "change")).size(), devices.size());
  // Now read: somewhere a frame tells how many were lost.
  const auto frame = frame_where(stalled, [](const nlohmann::json& f) { return f.contains("lost"); });
  ASSERT_TRUE(frame);
  EXPECT_GT((*frame)["lost"].get<std::uint64_t>(), 0u);
  stalled.close();
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(FeedE2E, HandledEventsAreRebroadcastToTheChosenGroup) {
  rule_file("50-mem.rules", R"([ Rule(when: Match("DEVNAME", "zero"),
      actions: [Set("KIND", "source"), Add("SYMLINKS", ["{DEVROOT}/feed-test/zero"])]) ])");
  const int listener = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(listener, 0);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1u << (7 - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  timeval limit{10, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  auto daemon = start({{"KORVID_REBROADCAST_GROUP", "7"}});
  announce(kMem / "zero", "add");
  std::string seen;
  for (;;) {
    char buffer[8192];
    const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "no rebroadcast came";
    seen.assign(buffer, static_cast<std::size_t>(n));
    if (seen.starts_with("add@/devices/virtual/mem/zero")) break;
  }
  // The property a rule set travels, and the link existed before it was sent.
  EXPECT_NE(seen.find(std::string("KIND=source\0", 12)), std::string::npos);
  EXPECT_NE(seen.find("SYMLINKS=" + (root_ / "feed-test/zero").string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(root_ / "feed-test/zero"));
  ::close(listener);
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(FeedE2E, TheKernelsOwnGroupIsRefusedAtStart) {
  DaemonProcess daemon(environment({{"KORVID_REBROADCAST_GROUP", "1"}}));
  EXPECT_EQ(daemon.wait_exit(), std::optional<int>(1 << 8));
  EXPECT_TRUE(daemon.wait_for_line(
      "ERROR korvid: KORVID_REBROADCAST_GROUP=1 is the kernel's own uevent group; choose a group from 2 to 32"));
}

}  // namespace
}  // namespace korvid::testing
