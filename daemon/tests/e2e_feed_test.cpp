// End-to-end: the feed of handled events, through the Monitor method and
// through a rebroadcast to a netlink group.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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
