/*
 * Sends each finished event to every live monitor's queue and, when configured, to a netlink
 * multicast group as a kernel-style datagram. publish() rebroadcasts first, then pushes the same
 * shared event into each Subscription under the feed's lock. Each push trims the oldest entries to
 * fit the count and byte budgets, then rings a one-slot channel; the monitor's task waits on it in
 * wait() and drains with take(). The wanted_ flag is raised by subscribe() and
 * configure_rebroadcast() and recomputed on unsubscribe(). publish() reads rebroadcast_fd_ outside
 * the lock, so configure_rebroadcast() belongs before the first publish.
 */
#include "handled_feed.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "korvid/env.hpp"
#include "korvid/error_text.hpp"
#include "korvid/number.hpp"

namespace korvid::handled_feed {

// A channel of one slot used as a bell: a push rings it (without waiting
// when it rings already), the monitor's task waits for it.
struct Subscription::Doorbell {
  // Capacity 1 means a try_send while a ring is already pending just fails, so many pushes
  // collapse into one wake-up, and take() collects all of them.
  explicit Doorbell(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

namespace {

// About what `event` holds in memory.
std::size_t size_of(const HandledEvent& event) {
  // This is an estimate: the struct itself plus the characters of each string, not string capacity
  // or container overhead. With seqnum "42", action "add", devpath "/devices/x" and nothing else,
  // it counts sizeof(HandledEvent) + 2 + 3 + 10.
  std::size_t size = sizeof event + event.seqnum.size() + event.action.size() + event.devpath.size();
  for (const auto& [key, value] : event.properties) size += sizeof(std::string) * 2 + key.size() + value.size();
  for (const auto* texts : {&event.applied.links_made, &event.applied.links_removed, &event.applied.failures}) {
    for (const std::string& text : *texts) size += sizeof text + text.size();
  }
  return size;
}

}  // namespace

Subscription::Subscription(boost::asio::any_io_executor executor)
    : doorbell_(std::make_unique<Doorbell>(executor)) {}

Subscription::~Subscription() = default;

// The swap hands over the whole deque in constant time under the lock, and clearing sizes_ and
// bytes_ keeps them in step with the empty queue. The doorbell is not drained, so a ring left from
// these events makes the next wait() resume with an empty batch.
Subscription::Batch Subscription::take() {
  std::lock_guard lock(mutex_);
  Batch batch;
  batch.events.swap(events_);
  sizes_.clear();
  bytes_ = 0;
  batch.lost = std::exchange(lost_, 0);
  return batch;
}

boost::asio::awaitable<void> Subscription::wait() {
  // as_tuple turns a channel error into a value instead of an exception; the value is dropped, so
  // wait() simply returns.
  co_await doorbell_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

void Subscription::push(std::shared_ptr<const HandledEvent> event) {
  {
    std::lock_guard lock(mutex_);
    const std::size_t size = size_of(*event);
    // The oldest go first; an event larger than the whole budget still
    // comes, alone.
    while (!events_.empty() && (events_.size() >= kCapacity || bytes_ + size > kByteCapacity)) {
      // sizes_ holds one entry per element of events_, so popping both fronts together keeps
      // bytes_ exact. With 1000 events queued, a push drops one and lost_ grows by 1.
      bytes_ -= sizes_.front();
      sizes_.pop_front();
      events_.pop_front();
      ++lost_;
    }
    bytes_ += size;
    sizes_.push_back(size);
    events_.push_back(std::move(event));
  }
  // The ring comes after the lock is released, and try_send never waits, so push() never blocks
  // the publisher.
  doorbell_->channel.try_send(boost::system::error_code{});
}

boost::system::result<void, std::string> HandledFeed::configure_rebroadcast() {
  const auto text = env_text("KORVID_REBROADCAST_GROUP");
  // An unset or empty variable leaves rebroadcast off, and that counts as success.
  if (!text || text->empty()) return {};
  const auto group = parse_decimal_u32(*text);
  // Example: "5" selects group 5, while "0", "33" or "x" return the quoted error text. On any
  // failure rebroadcast_fd_ stays unset and wanted_ is untouched.
  if (!group || *group < 2 || *group > 32) {
    if (group && *group == 1)
      return std::string("KORVID_REBROADCAST_GROUP=1 is the kernel's own uevent group; choose a group from 2 to 32");
    return fmt::format("KORVID_REBROADCAST_GROUP=\"{}\" is not a netlink group from 2 to 32", *text);
  }
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return fmt::format("Failed to open the rebroadcast socket: {}", os_error_text(errno));
  rebroadcast_fd_.reset(fd);
  rebroadcast_group_ = *group;
  wanted_ = true;
  return {};
}

bool HandledFeed::wanted() const { return wanted_.load(std::memory_order_relaxed); }

void HandledFeed::publish(const std::shared_ptr<const HandledEvent>& event) {
  // The rebroadcast happens outside the feed's lock, before any monitor sees the event.
  if (rebroadcast_fd_) rebroadcast(*event);
  std::lock_guard lock(mutex_);
  for (const auto& subscription : subscriptions_) subscription->push(event);
}

std::shared_ptr<Subscription> HandledFeed::subscribe(const boost::asio::any_io_executor& executor) {
  auto subscription = std::make_shared<Subscription>(executor);
  std::lock_guard lock(mutex_);
  subscriptions_.push_back(subscription);
  wanted_ = true;
  return subscription;
}

void HandledFeed::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard lock(mutex_);
  std::erase(subscriptions_, subscription);
  // An open rebroadcast socket keeps wanted_ true even with no monitors left.
  wanted_ = !subscriptions_.empty() || static_cast<bool>(rebroadcast_fd_);
}

namespace {

// The kernel's datagram for `event`: "ACTION@DEVPATH", then KEY=VALUE items,
// each NUL-terminated.
std::string kernel_datagram(const HandledEvent& event) {
  // Example: action "add", devpath "/devices/x" and properties A=1 and SYMLINKS="a\0b\0" give
  // "add@/devices/x\0A=1\0SYMLINKS=a b\0".
  std::string datagram = event.action + "@" + event.devpath;
  datagram += '\0';
  for (const auto& [key, value] : event.properties) {
    datagram += key;
    datagram += '=';
    // A list property (SYMLINKS) ends its entries with NUL, which would end
    // the item here: entries are separated by spaces instead.
    std::string_view text = value;
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    for (char c : text) datagram += c == '\0' ? ' ' : c;
    datagram += '\0';
  }
  return datagram;
}

}  // namespace

void HandledFeed::rebroadcast(const HandledEvent& event) const {
  const std::string datagram = kernel_datagram(event);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  // Group g is bit g-1, so group 2 is 0x2 and group 32 is 0x80000000. The 2..32 check in
  // configure_rebroadcast keeps the shift between 1 and 31.
  to.nl_groups = 1u << (rebroadcast_group_ - 1);
  // Best effort: nobody listening, or a full receiver, is not korvid's fault.
  (void)::sendto(rebroadcast_fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace korvid::handled_feed
