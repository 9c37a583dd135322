#include "uevent_listener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "device_node.hpp"
#include "korvid/log.hpp"

namespace korvid::uevent_listener {

boost::asio::awaitable<void> listen(kobject_uevent::UeventSocket socket, EventHandOff hand_off,
                                    const context::Settings& settings) {
  auto& logger = log::get(log::Target::uevent);
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto received = co_await socket.recv();
    if (!received) {
      logger.warn("Failed to receive KOBJECT_UEVENT: {}", received.error().text());
      continue;
    }
    kobject_uevent::KobjectUevent& uevent = *received;
    logger.debug("Received KOBJECT_UEVENT: {}", uevent);
    if (!settings.has_devtmpfs()) device_node::create_or_remove_node(uevent, settings.dev_root());
    // Named first (GCC bug 100611, see the README).
    auto accepted = hand_off(std::move(uevent));
    co_await std::move(accepted);
    // What the event left queued (its task's end, clients' requests) runs
    // before the next event: in a burst the socket never runs dry, and all
    // of it would otherwise wait, and hold its memory, until the burst ends.
    auto yielded = boost::asio::post(executor, boost::asio::use_awaitable);
    co_await std::move(yielded);
  }
}

}  // namespace korvid::uevent_listener
