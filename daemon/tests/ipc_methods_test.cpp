// The daemon's IPC methods against a context of their own.
#include "ipc_methods.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/frame.hpp"

namespace korvid::ipc_methods {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Methods : public ::testing::Test {
 protected:
  ipc::MethodResult call(ipc::Request request, ipc::PeerCredentials peer = {}) {
    // MethodResult has no empty state, which a future needs.
    auto method = [&]() -> asio::awaitable<std::optional<ipc::MethodResult>> {
      co_return co_await handle_request(context_, std::move(request), peer);
    };
    auto done = asio::co_spawn(io_, method(), asio::use_future);
    io_.restart();
    io_.run();
    return *done.get();
  }

  static std::shared_ptr<handled_feed::HandledEvent> handled(std::string seqnum) {
    auto event = std::make_shared<handled_feed::HandledEvent>();
    event->seqnum = std::move(seqnum);
    event->action = "change";
    event->devpath = "/devices/virtual/test/monitored";
    event->properties = {{"ACTION", "change"}, {"DEVPATH", "/devices/virtual/test/monitored"}};
    return event;
  }

  asio::io_context io_;
  context::DaemonContext context_{io_.get_executor(), context::Settings({"/dev", std::nullopt, {{}}})};
};

// A client acts on Monitor's reply at once: an event handled between the
// reply and the start of the feed must still reach it.
TEST_F(Methods, MonitorIsSubscribedWhenItsReplyIsWritten) {
  ASSERT_FALSE(context_.feed.wanted());
  ipc::MethodResult result = call(ipc::Monitor{});
  ASSERT_FALSE(result.has_error());
  EXPECT_TRUE(result.value().is_null());
  ASSERT_TRUE(result.follow_up());
  EXPECT_TRUE(context_.feed.wanted());

  context_.feed.publish(handled("17"));  // before the follow-up has started

  ipc::Stream server(io_), client(io_);
  asio::local::connect_pair(server, client);
  auto feed = result.follow_up();
  auto served = asio::co_spawn(io_, feed->serve(server), asio::use_future);
  auto read = [&client]() -> asio::awaitable<std::string> {
    std::vector<std::uint8_t> body;
    const ipc::FrameRead outcome = co_await ipc::read_frame(client, body);
    client.close();  // ends the feed
    co_return outcome == ipc::FrameRead::Body ? std::string(body.begin(), body.end()) : std::string("no frame");
  };
  auto frame = asio::co_spawn(io_, read(), asio::use_future);
  io_.restart();
  io_.run_for(20s);
  ASSERT_EQ(frame.wait_for(0s), std::future_status::ready);
  const auto json = nlohmann::json::parse(frame.get());
  EXPECT_EQ(json.at("SEQNUM"), "17");
  EXPECT_EQ(json.at("DEVPATH"), "/devices/virtual/test/monitored");
  ASSERT_EQ(served.wait_for(0s), std::future_status::ready);

  // The subscription ends with the feed.
  result = ipc::MethodResult(nullptr);
  feed.reset();
  EXPECT_FALSE(context_.feed.wanted());
}

// Only root may watch the feed; a refused Monitor leaves no subscription.
TEST_F(Methods, MonitorOfAnotherUserIsRefusedWithoutASubscription) {
  const ipc::MethodResult result = call(ipc::Monitor{}, ipc::PeerCredentials{1000, 1000, 1});
  EXPECT_EQ(result.error(), ipc::RpcError::PermissionDenied);
  EXPECT_FALSE(result.follow_up());
  EXPECT_FALSE(context_.feed.wanted());
}

// What a request of a user other than root may cost is bounded: a condition
// that needs more compilations than its budget pays for is a bad request.
// Root's requests are not counted, and a simple condition is answered.
TEST_F(Methods, ListDevicesOfAnotherUserStopsAtItsWorkBudget) {
  for (int i = 0; i < 20; ++i) {
    auto device = std::make_shared<device_registry::Device>();
    device->environment.set("DEVNAME", "dev" + std::to_string(i));
    context_.registry.insert("/devices/test/dev" + std::to_string(i), std::move(device));
  }
  // Template patterns compile at each new text, so 300 of them are 300
  // compilations; the cheap one below is one.
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 300; ++i) items.push_back({{"Match", {"DEVNAME", {"x" + std::to_string(i)}}}});
  const auto expensive = ipc::decode_condition(nlohmann::json({{"Any", items}}).dump());
  ASSERT_TRUE(expensive);
  const auto cheap = ipc::decode_condition(R"({"Match":["DEVNAME","dev1[0-9]?"]})");
  ASSERT_TRUE(cheap);
  const ipc::PeerCredentials user{1000, 1000, 1};

  EXPECT_EQ(call(ipc::ListDevices{*expensive}, user).error(), ipc::RpcError::BadRequest);
  const ipc::MethodResult of_root = call(ipc::ListDevices{*expensive});
  ASSERT_FALSE(of_root.has_error());
  EXPECT_EQ(of_root.value(), nlohmann::json::array());
  const ipc::MethodResult listed = call(ipc::ListDevices{*cheap}, user);
  ASSERT_FALSE(listed.has_error());
  EXPECT_EQ(listed.value().size(), 11u);
}

}  // namespace
}  // namespace korvid::ipc_methods
