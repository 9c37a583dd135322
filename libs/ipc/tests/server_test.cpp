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
using korvid::ipc::ConnectionEvent;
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

// A child process running as `uid` that opens `count` connections, asks one
// request on each, and keeps them open until it is destroyed; served() is
// how many were answered.
class ConnectionsOfUser {
 public:
  ConnectionsOfUser(std::uint32_t uid, const std::string& name, int count) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
      std::vector<std::unique_ptr<Client>> held;
      char served = 0;
      for (int i = 0; i < count; ++i) {
        held.push_back(std::make_unique<Client>(name));
        if (held.back()->call("echo:x") == "\"x\"") ++served;
      }
      (void)!::write(fds[1], &served, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    report_ = fds[0];
  }
  ~ConnectionsOfUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  int served() {
    char count = -1;
    return ::read(report_, &count, 1) == 1 ? count : -1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

// Users other than root share one bound, root has another: neither crowd
// takes the other's places, and a place comes back when its connection ends.
TEST(ServerLimitsTest, UsersTogetherAndRootEachHoldAtMostTheirOwnLimit) {
  ServerLimits limits{3, std::chrono::milliseconds(10000)};
  limits.max_connections_of_others = 4;
  limits.max_root_connections = 2;
  TestServer server(2, limits);

  auto first = std::make_unique<ConnectionsOfUser>(20001, server.name(), 3);
  EXPECT_EQ(first->served(), 3);
  ConnectionsOfUser second(20002, server.name(), 3);
  EXPECT_EQ(second.served(), 1);  // four in all
  ConnectionsOfUser third(20003, server.name(), 1);
  EXPECT_EQ(third.served(), 0);

  // Root still gets its own two, and no more.
  Client root_one(server.name()), root_two(server.name());
  EXPECT_EQ(root_one.call("echo:r1"), "\"r1\"");
  EXPECT_EQ(root_two.call("echo:r2"), "\"r2\"");
  Client root_three(server.name());
  EXPECT_TRUE(root_three.sees_end_of_stream());

  EXPECT_EQ(server.refusals(), (std::vector<ConnectionEvent>{ConnectionEvent::RefusedTooManyOfOthers,
                                                  ConnectionEvent::RefusedTooManyOfOthers,
                                                  ConnectionEvent::RefusedTooManyOfOthers,
                                                  ConnectionEvent::RefusedTooManyOfRoot}));

  // Places come back as connections end: the first user's three for others,
  // one of root's for root.
  first.reset();
  root_one.close();
  bool served_again = false;
  for (int i = 0; i < 100 && !served_again; ++i) {
    served_again = ConnectionsOfUser(20004, server.name(), 1).served() == 1;
    if (!served_again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served_again);
  Client root_again(server.name());
  EXPECT_EQ(root_again.call("echo:again"), "\"again\"");
}

TEST(ServerLimitsTest, DescriptorLimitIsSplitBetweenOthersRootAndTheRest) {
  struct Row {
    std::uint64_t descriptors;
    std::size_t others, root;
  };
  for (const Row& row : {Row{1024, 512, 256}, Row{256, 128, 64}, Row{65536, 32768, 16384}, Row{7, 3, 1}}) {
    const ServerLimits limits = ServerLimits::for_descriptor_limit(row.descriptors);
    EXPECT_EQ(limits.max_connections_of_others, row.others) << row.descriptors;
    EXPECT_EQ(limits.max_root_connections, row.root) << row.descriptors;
    EXPECT_EQ(limits.max_connections_per_user, ServerLimits{}.max_connections_per_user) << row.descriptors;
    EXPECT_EQ(limits.frame_timeout, ServerLimits{}.frame_timeout) << row.descriptors;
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
