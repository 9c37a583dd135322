#pragma once
// The feed of handled events: every event whose handling finished goes to the
// live monitors (IPC Monitor) and, when KORVID_REBROADCAST_GROUP is set, to
// that netlink group in the kernel's own datagram format, with the properties
// after the rules.
//
// Publishing never waits: each monitor has a bounded queue, and when it is
// full the oldest events are dropped and counted, so a slow reader never
// slows event handling. Safe from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "device_node.hpp"
#include "korvid/unique_fd.hpp"

namespace korvid::handled_feed {

// One event as handled: its identity, the properties after the rules (the
// committed device's, or the event's own when no device is registered under
// its DEVPATH) in key order, and what was applied to the device directory.
struct HandledEvent {
  std::string seqnum, action, devpath;
  std::vector<std::pair<std::string, std::string>> properties;
  device_node::Applied applied;
};

// One monitor's queue. The monitor's task waits for `wait()` and takes what
// came with `take()`. The queue holds at most kCapacity events and at most
// kByteCapacity bytes of them: events with large properties count by size.
class Subscription {
 public:
  static constexpr std::size_t kCapacity = 1000;
  static constexpr std::size_t kByteCapacity = 4 << 20;

  explicit Subscription(boost::asio::any_io_executor executor);
  ~Subscription();

  struct Batch {
    std::deque<std::shared_ptr<const HandledEvent>> events;
    std::uint64_t lost = 0;  // dropped since the last batch
  };
  Batch take();
  // Resumes once an event has come since the last take(), or at once.
  boost::asio::awaitable<void> wait();

  void push(std::shared_ptr<const HandledEvent> event);

 private:
  struct Doorbell;
  std::mutex mutex_;
  std::deque<std::shared_ptr<const HandledEvent>> events_;
  std::deque<std::size_t> sizes_;  // of events_, one each
  std::size_t bytes_ = 0;          // their sum
  std::uint64_t lost_ = 0;
  std::unique_ptr<Doorbell> doorbell_;
};

class HandledFeed {
 public:
  HandledFeed() = default;
  HandledFeed(const HandledFeed&) = delete;
  HandledFeed& operator=(const HandledFeed&) = delete;

  // Reads KORVID_REBROADCAST_GROUP and opens the socket; fails with the
  // ERROR line to log when the setting is bad or the socket cannot be made.
  boost::system::result<void, std::string> configure_rebroadcast();

  // The group of KORVID_REBROADCAST_GROUP, 0 when off.
  std::uint32_t rebroadcast_group() const { return rebroadcast_group_; }

  // Whether anybody listens: without, the pipeline skips building reports.
  bool wanted() const;
  void publish(const std::shared_ptr<const HandledEvent>& event);

  std::shared_ptr<Subscription> subscribe(const boost::asio::any_io_executor& executor);
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);

 private:
  void rebroadcast(const HandledEvent& event) const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  std::atomic<bool> wanted_{false};
  UniqueFd rebroadcast_fd_;
  std::uint32_t rebroadcast_group_ = 0;
};

}  // namespace korvid::handled_feed
