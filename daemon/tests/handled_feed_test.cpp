// A monitor's queue when its reader does not keep up.
#include "handled_feed.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace korvid::handled_feed {
namespace {

std::shared_ptr<const HandledEvent> event(int seqnum, std::size_t property_bytes) {
  auto handled = std::make_shared<HandledEvent>();
  handled->seqnum = std::to_string(seqnum);
  handled->action = "change";
  handled->devpath = "/devices/virtual/test/big";
  handled->properties = {{"BIG", std::string(property_bytes, 'x')}};
  return handled;
}

// Events with large properties are bounded by their bytes, not only by
// their number; the newest stay and the rest are counted as lost.
TEST(Subscription, AQueueOfLargeEventsStaysWithinItsBytes) {
  boost::asio::io_context io;
  Subscription subscription(io.get_executor());
  constexpr int kEvents = 300;
  for (int n = 1; n <= kEvents; ++n) subscription.push(event(n, 60 << 10));
  const auto batch = subscription.take();
  std::size_t bytes = 0;
  for (const auto& kept : batch.events) bytes += kept->properties.front().second.size();
  EXPECT_LE(bytes, Subscription::kByteCapacity);
  EXPECT_GE(batch.events.size(), 60u);  // about 4 MiB of 60 KiB events
  EXPECT_EQ(batch.events.size() + batch.lost, static_cast<std::size_t>(kEvents));
  ASSERT_FALSE(batch.events.empty());
  EXPECT_EQ(batch.events.back()->seqnum, std::to_string(kEvents));
  EXPECT_EQ(batch.events.front()->seqnum, std::to_string(kEvents - static_cast<int>(batch.events.size()) + 1));
}

TEST(Subscription, SmallEventsAreBoundedByTheirNumberAndAHugeOneStillComes) {
  boost::asio::io_context io;
  Subscription subscription(io.get_executor());
  for (int n = 1; n <= 1500; ++n) subscription.push(event(n, 10));
  auto batch = subscription.take();
  EXPECT_EQ(batch.events.size(), Subscription::kCapacity);
  EXPECT_EQ(batch.lost, 500u);
  // Larger than the whole budget: it replaces what is queued, but comes.
  subscription.push(event(1, 10));
  subscription.push(event(2, Subscription::kByteCapacity + 1));
  batch = subscription.take();
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events.front()->seqnum, "2");
  EXPECT_EQ(batch.lost, 1u);
}

}  // namespace
}  // namespace korvid::handled_feed
