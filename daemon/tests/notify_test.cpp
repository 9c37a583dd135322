// The readiness notice never holds korvid up, whatever the socket does.
#include "notify.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "korvid/abstract_socket.hpp"
#include "korvid/unique_fd.hpp"
#include "log_capture.hpp"

namespace korvid::notify {
namespace {

using namespace std::chrono_literals;

// A service manager that stopped reading: its queue is full.
class FullListener {
 public:
  explicit FullListener(const std::string& name) : address_(*abstract_address(name)) {
    receiver_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    bound_ = receiver_ && ::bind(receiver_.get(), address_.get(), address_.length) == 0;
    UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    while (bound_ && ::sendto(sender.get(), "FILL", 4, MSG_DONTWAIT, address_.get(), address_.length) == 4) {
    }
  }
  bool bound() const { return bound_; }
  // Empties the queue; the datagrams that were not ours are dropped.
  std::vector<std::string> drain() {
    std::vector<std::string> received;
    char buffer[64];
    for (ssize_t n; (n = ::recv(receiver_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      std::string datagram(buffer, static_cast<std::size_t>(n));
      if (datagram != "FILL") received.push_back(std::move(datagram));
    }
    return received;
  }

 private:
  AbstractAddress address_;
  UniqueFd receiver_;
  bool bound_ = false;
};

TEST(Notify, AFullSocketNeitherBlocksNorWarnsTwice) {
  const std::string name = "korvid-test-notify/" + std::to_string(::getpid());
  FullListener listener(name);
  ASSERT_TRUE(listener.bound());
  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  korvid::testing::LogCapture log("korvid=warn");

  for (const char* state : {"READY=1", "STOPPING=1"}) {
    auto sent = std::async(std::launch::async, [state] { notify_service_manager(state); });
    const bool prompt = sent.wait_for(20s) == std::future_status::ready;
    if (!prompt) (void)listener.drain();  // lets a blocked send end, so the test fails instead of hanging
    ASSERT_TRUE(prompt) << state << " waited for the full socket";
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN korvid: Failed to notify the service manager at \"@" + name +
                                                  "\": Resource temporarily unavailable (os error 11)"});

  // Once there is room, the notice arrives.
  EXPECT_EQ(listener.drain(), std::vector<std::string>{});
  notify_service_manager("READY=1");
  EXPECT_EQ(listener.drain(), std::vector<std::string>{"READY=1"});
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace korvid::notify
