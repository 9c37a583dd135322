#pragma once
// The feed of handled events: every event whose handling finished goes to the
// live monitors (IPC Monitor) and, when KORVID_REBROADCAST_GROUP is set, to
// that netlink group in the kernel's own datagram format, with the properties
// after the rules.
//
// Publishing never waits: each monitor has a bounded queue, and when it is
// full the oldest events are dropped and counted, so a slow reader never
// slows event handling. Safe from any thread; the feed lives as long as the
// process.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "device.hpp"

namespace korvid::feed {

// One monitor's queue. The monitor's task waits for `wait()` and takes what
// came with `take()`.
class Subscription {
 public:
  static constexpr std::size_t kCapacity = 1000;

  explicit Subscription(boost::asio::any_io_executor executor);
  ~Subscription();

  struct Batch {
    std::deque<std::shared_ptr<const device::HandledEvent>> events;
    std::uint64_t lost = 0;  // dropped since the last batch
  };
  Batch take();
  // Resumes once an event has come since the last take(), or at once.
  boost::asio::awaitable<void> wait();

  void push(std::shared_ptr<const device::HandledEvent> event);

 private:
  struct Doorbell;
  std::mutex mutex_;
  std::deque<std::shared_ptr<const device::HandledEvent>> events_;
  std::uint64_t lost_ = 0;
  std::unique_ptr<Doorbell> doorbell_;
};

class EventFeed {
 public:
  static EventFeed& instance();

  // Reads KORVID_REBROADCAST_GROUP and opens the socket; the ERROR line to
  // log when the setting is bad or the socket cannot be made.
  std::optional<std::string> configure_rebroadcast();

  // Whether anybody listens: without, the pipeline skips building reports.
  bool wanted() const;
  void publish(const std::shared_ptr<const device::HandledEvent>& event);

  std::shared_ptr<Subscription> subscribe(const boost::asio::any_io_executor& executor);
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);

 private:
  void rebroadcast(const device::HandledEvent& event) const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  std::atomic<bool> wanted_{false};
  int rebroadcast_fd_ = -1;
  std::uint32_t rebroadcast_group_ = 0;
};

// The kernel's datagram for `event`: "ACTION@DEVPATH", then KEY=VALUE items,
// each NUL-terminated.
std::string kernel_datagram(const device::HandledEvent& event);

}  // namespace korvid::feed
