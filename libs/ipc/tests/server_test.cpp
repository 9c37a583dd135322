#include "ipc/server.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "korvid/error_text.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

namespace {

using namespace korvid::ipc::testing;
using korvid::ipc::bind_server;
using korvid::ipc::ServerLimits;
using korvid::ipc::kBadReplyFallback;

class ServerTest : public ::testing::Test {
 protected:
  TestServer server_;
};

TEST_F(ServerTest, AnswersEachFrameInOrderAndSurvivesBadRequests) {
  Client client(server_.name());
  ASSERT_TRUE(client.connected()) << std::strerror(client.connect_errno());
  EXPECT_EQ(client.call(""), kBadRequestReply);  // a zero-length frame
  EXPECT_EQ(client.call("echo:after empty"), "\"after empty\"");
  EXPECT_EQ(client.call("nonsense"), kBadRequestReply);
  EXPECT_EQ(client.call("echo:a\"b\n"), "\"a\\\"b\\n\"");

  // Two frames in one write, no waiting between them.
  ASSERT_TRUE(client.send_raw(frame("echo:one") + frame("echo:two")));
  EXPECT_EQ(client.receive(), "\"one\"");
  EXPECT_EQ(client.receive(), "\"two\"");
}

TEST_F(ServerTest, ReplyThatCannotBeFramedGetsFallbackAndConnectionStays) {
  Client client(server_.name());
  ASSERT_TRUE(client.connected());
  const auto largest = client.call("big:65533");
  EXPECT_EQ(largest.size(), 65535u);
  EXPECT_EQ(largest, "\"" + std::string(65533, 'x') + "\"");
  EXPECT_EQ(client.call("big:65534"), kBadReplyFallback);
  EXPECT_EQ(client.call("big:200000"), kBadReplyFallback);
  EXPECT_EQ(client.call("bad-utf8"), kBadReplyFallback);
  EXPECT_EQ(client.call("echo:still here"), "\"still here\"");
}

TEST_F(ServerTest, LargeRequestBodyIsReadWhole) {
  Client client(server_.name());
  ASSERT_TRUE(client.connected());
  const std::string text(65535 - 5, 'y');
  EXPECT_EQ(client.call("echo:" + text), "\"" + text + "\"");
  EXPECT_EQ(client.call("echo:short"), "\"short\"");  // the buffer shrinks back
}

TEST_F(ServerTest, PartialFramesEndOnlyTheirConnection) {
  const int baseline = open_descriptor_count();
  {
    Client one_length_byte(server_.name());
    ASSERT_TRUE(one_length_byte.send_raw(std::string(1, '\x05')));
    Client half_body(server_.name());
    ASSERT_TRUE(half_body.send_raw(frame("echo:xyz").substr(0, 5)));
    Client silent(server_.name());
    ASSERT_TRUE(silent.connected());
    Client other(server_.name());
    EXPECT_EQ(other.call("echo:served"), "\"served\"");
  }
  // The server closed its side of all four.
  EXPECT_EQ(wait_for_descriptor_count(baseline), baseline);
  Client later(server_.name());
  EXPECT_EQ(later.call("echo:later"), "\"later\"");
}

TEST_F(ServerTest, WaitingRequestDoesNotHoldUpOtherConnections) {
  Client waiter(server_.name());
  ASSERT_TRUE(waiter.send("wait"));
  for (int i = 0; i < 2000 && !server_.handler().waiting_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server_.handler().waiting_);

  Client other(server_.name());
  EXPECT_EQ(other.call("echo:meanwhile"), "\"meanwhile\"");
  EXPECT_EQ(other.call("release"), "\"ok\"");
  EXPECT_EQ(waiter.receive(), "\"released\"");
}

TEST_F(ServerTest, HandlerExceptionEndsOnlyThatConnection) {
  Client failing(server_.name());
  ASSERT_TRUE(failing.send("throw"));
  EXPECT_TRUE(failing.sees_end_of_stream());
  Client other(server_.name());
  EXPECT_EQ(other.call("echo:fine"), "\"fine\"");
}

TEST_F(ServerTest, ReportsPeerCredentials) {
  Client client(server_.name());
  // A reply means the connection was accepted and reported.
  ASSERT_EQ(client.call("echo:x"), "\"x\"");
  const auto peers = server_.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].uid, ::getuid());
  EXPECT_EQ(peers[0].gid, ::getgid());
  EXPECT_EQ(peers[0].pid, static_cast<std::uint32_t>(::getpid()));
}

// A frame that has begun must complete in time; a quiet connection may wait.
TEST(ServerLimitsTest, AnIncompleteFrameIsClosedAfterTheFrameTimeout) {
  TestServer server(2, ServerLimits{64, std::chrono::milliseconds(300)});
  Client header_only(server.name());
  ASSERT_TRUE(header_only.send_raw(std::string(1, '\x05')));
  Client half_body(server.name());
  ASSERT_TRUE(half_body.send_raw(frame("echo:xyz").substr(0, 5)));
  Client quiet(server.name());
  ASSERT_TRUE(quiet.connected());
  EXPECT_TRUE(header_only.sees_end_of_stream());
  EXPECT_TRUE(half_body.sees_end_of_stream());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(quiet.call("echo:still here"), "\"still here\"");
}

// Runs `body` in a child process as uid and gid 65534 and returns its exit
// status (fork is safe here: glibc's malloc survives it).
int as_nobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServerLimitsTest, AUserOtherThanRootHoldsAtMostTheLimitOfConnections) {
  TestServer server(2, ServerLimits{3, std::chrono::milliseconds(10000)});
  // The child's exit status: how many of its five connections were served.
  const int served = as_nobody([&] {
    std::vector<std::unique_ptr<Client>> clients;
    int count = 0;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<Client>(server.name()));
      if (clients.back()->call("echo:x") == "\"x\"") ++count;
    }
    // Closing one gives its place back.
    clients.front()->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client again(server.name());
    if (again.call("echo:y") == "\"y\"") count += 10;
    return count;
  });
  EXPECT_EQ(served, 13);
  EXPECT_EQ(server.refused().size(), 2u);
  for (const auto& peer : server.refused()) EXPECT_EQ(peer.uid, 65534u);
  // Root is not limited.
  std::vector<std::unique_ptr<Client>> mine;
  for (int i = 0; i < 6; ++i) {
    mine.push_back(std::make_unique<Client>(server.name()));
    EXPECT_EQ(mine.back()->call("echo:root"), "\"root\"");
  }
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

TEST(ServerDescriptors, EveryNewDescriptorIsCloseOnExec) {
  // Descriptors inherited from whoever started the test are not ours to judge.
  const std::set<int> inherited = open_descriptors();
  TestServer server;
  Client client(server.name());
  ASSERT_EQ(client.call("echo:x"), "\"x\"");
  int checked = 0;
  for (int fd : open_descriptors()) {
    if (inherited.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor, already closed
    ++checked;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
  }
  // At least the listener, the accepted stream and the client's socket.
  EXPECT_GE(checked, 3);
}

TEST(BindServer, BindsTheExactAbstractName) {
  boost::asio::io_context context;
  const std::string name = TestServer::next_name();
  auto listener = bind_server(context.get_executor(), name);
  ASSERT_TRUE(listener) << korvid::error_text(listener.error());

  sockaddr_un bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(listener->native_handle(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  // Spelt out by hand, not by korvid::abstract_address, which the server uses:
  // a leading 0 byte, then the name, and no terminating 0 counted.
  ASSERT_EQ(length, offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_EQ(bound.sun_family, AF_UNIX);
  EXPECT_EQ(bound.sun_path[0], '\0');
  EXPECT_EQ(std::string(bound.sun_path + 1, name.size()), name);

  const int fd = listener->native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);

  // The same name with a trailing 0 byte is a different abstract name.
  Client with_nul(name + std::string(1, '\0'));
  EXPECT_EQ(with_nul.connect_errno(), ECONNREFUSED);
}

TEST(BindServer, SecondBindOfTheSameNameFails) {
  boost::asio::io_context context;
  const std::string name = TestServer::next_name();
  auto first = bind_server(context.get_executor(), name);
  ASSERT_TRUE(first);
  const int before = open_descriptor_count();
  auto second = bind_server(context.get_executor(), name);
  ASSERT_FALSE(second);
  EXPECT_EQ(korvid::error_text(second.error()), "Address already in use (os error 98)");
  EXPECT_EQ(open_descriptor_count(), before);  // the failed socket was closed
}

TEST(BindServer, NameTooLongForTheAddressFails) {
  boost::asio::io_context context;
  auto listener = bind_server(context.get_executor(), std::string(200, 'n'));
  ASSERT_FALSE(listener);
  EXPECT_EQ(korvid::error_text(listener.error()), "File name too long (os error 36)");
}

}  // namespace
