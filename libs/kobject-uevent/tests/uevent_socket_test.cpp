#include "kobject_uevent/uevent_socket.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kobject_uevent {
namespace {

using namespace std::chrono_literals;

// Runs one recv() on a fresh context and returns its result (or nothing on
// time-out, so a missing datagram fails the test instead of hanging it).
std::optional<UeventResult<KobjectUevent>> receive_one(boost::asio::io_context& io, UeventSocket& socket) {
  auto future = boost::asio::co_spawn(io, socket.recv(), boost::asio::use_future);
  io.restart();
  io.run_for(10s);
  if (future.wait_for(0s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The descriptors of this process that are kernel-uevent netlink sockets
// bound to `port_id`. UeventSocket does not hand out its descriptor; the
// kernel's port id names it.
std::vector<int> uevent_sockets_with_port(std::uint32_t port_id) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int protocol = 0;
    socklen_t protocol_length = sizeof protocol;
    sockaddr_nl bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocol_length) != 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) continue;
    if (bound.nl_family == AF_NETLINK && protocol == NETLINK_KOBJECT_UEVENT && bound.nl_pid == port_id)
      found.push_back(fd);
  }
  return found;
}

// Checked right after open(), before any operation could change the flags:
// the socket must be born with them.
TEST(UeventSocket, OpensCloseOnExecAndNonBlocking) {
  boost::asio::io_context io;
  auto socket = UeventSocket::open(io.get_executor(), 1);
  ASSERT_TRUE(socket.has_value()) << socket.error().text();
  ASSERT_NE(socket->port_id(), 0u);
  const std::vector<int> fds = uevent_sockets_with_port(socket->port_id());
  ASSERT_EQ(fds.size(), 1u);
  const int fd_flags = ::fcntl(fds[0], F_GETFD);
  const int status_flags = ::fcntl(fds[0], F_GETFL);
  ASSERT_GE(fd_flags, 0);
  ASSERT_GE(status_flags, 0);
  EXPECT_TRUE(fd_flags & FD_CLOEXEC);
  EXPECT_TRUE(status_flags & O_NONBLOCK);
}

TEST(UeventSocket, DatagramFromUserSpaceIsPermissionDenied) {
  boost::asio::io_context io;
  auto socket = UeventSocket::open(io.get_executor(), 1);
  ASSERT_TRUE(socket.has_value());

  const int sender = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(sender, 0);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = socket->port_id();
  const std::string forged = std::string("add@/x\0ACTION=add\0DEVPATH=/x\0", 28);
  ASSERT_EQ(::sendto(sender, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(forged.size()));
  ::close(sender);

  auto result = receive_one(io, *socket);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "permission denied");
}

TEST(UeventSocket, ReceivesKernelEventWhole) {
  boost::asio::io_context io;
  auto socket = UeventSocket::open(io.get_executor(), 1);
  ASSERT_TRUE(socket.has_value());
  {
    std::ofstream("/sys/devices/virtual/mem/null/uevent") << "change";
  }
  // Other activity on the machine may interleave events: skip until ours.
  for (int i = 0; i < 100; ++i) {
    auto result = receive_one(io, *socket);
    ASSERT_TRUE(result.has_value()) << "no kernel uevent arrived";
    ASSERT_TRUE(result->has_value()) << result->error().text();
    const KobjectUevent& event = **result;
    if (event.devpath() != "/devices/virtual/mem/null" || event.action() != "change") continue;
    EXPECT_EQ(event.devname(), "null");
    EXPECT_EQ(event.major(), 1u);
    EXPECT_EQ(event.minor(), 3u);
    EXPECT_EQ(event.devmode(), 0666);
    EXPECT_TRUE(event.properties().contains("SEQNUM"));
    return;
  }
  FAIL() << "our change event never arrived";
}

// A burst longer than one batch arrives whole and in the kernel's order.
TEST(UeventSocket, ABurstLongerThanABatchArrivesInOrder) {
  boost::asio::io_context io;
  auto socket = UeventSocket::open(io.get_executor(), 1);
  ASSERT_TRUE(socket.has_value());
  const std::vector<std::string> devices = {"null", "zero", "full", "random", "urandom"};
  // Our events carry this SYNTH_UUID; any other writer's do not.
  std::random_device random;
  const std::string uuid = fmt::format("{:08x}-0000-4000-8000-{:012x}", random(), (std::uint64_t{random()} << 16) | 1);
  std::vector<std::string> written;
  for (std::size_t i = 0; written.size() < UeventSocket::kBatch * 2 + 3; ++i) {
    const std::string& name = devices[i % devices.size()];
    std::ofstream("/sys/devices/virtual/mem/" + name + "/uevent") << "change " << uuid;
    written.push_back("/devices/virtual/mem/" + name);
  }
  std::vector<std::string> received;
  std::uint64_t last_seqnum = 0;
  // Other activity on the machine may interleave events: they are skipped.
  for (int i = 0; i < 1000 && received.size() < written.size(); ++i) {
    auto result = receive_one(io, *socket);
    ASSERT_TRUE(result.has_value()) << "only " << received.size() << " of our events arrived";
    ASSERT_TRUE(result->has_value()) << result->error().text();
    const KobjectUevent& event = **result;
    const auto seqnum = std::stoull(std::string(event.properties().at("SEQNUM")));
    EXPECT_GT(seqnum, last_seqnum);
    last_seqnum = seqnum;
    const auto synth = event.properties().find("SYNTH_UUID");
    if (synth != event.properties().end() && synth->second == uuid)
      received.emplace_back(event.devpath().value_or(""));
  }
  EXPECT_EQ(received, written);
}

}  // namespace
}  // namespace kobject_uevent
