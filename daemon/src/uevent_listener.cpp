#include "uevent_listener.hpp"

#include "device_node.hpp"
#include "korvid/log.hpp"

namespace korvid::uevent_listener {

boost::asio::awaitable<void> listen(kobject_uevent::UeventSocket socket, EventHandOff hand_off,
                                    const context::Settings& settings) {
  auto& logger = log::get(log::Target::uevent);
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
  }
}

}  // namespace korvid::uevent_listener
