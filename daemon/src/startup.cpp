/*
 * Reads two tunables from the environment and brings up the daemon's subsystems in a fixed order.
 * start() gives the probe pool its timeout, configures the rebroadcast feed and the udev export,
 * starts node watching, the IPC server and the uevent listener, and loads the rules last. The
 * first socket failure returns its error text at once and leaves every later step undone.
 */
#include "startup.hpp"

#include <fmt/format.h>

#include "ipc_methods.hpp"
#include "kobject_uevent/uevent_socket.hpp"
#include "korvid/env.hpp"
#include "korvid/log.hpp"
#include "korvid/number.hpp"
#include "runtime.hpp"
#include "uevent_listener.hpp"

namespace korvid::startup {

std::size_t max_events_in_flight() {
  if (const auto text = env_text("KORVID_MAX_EVENTS_IN_FLIGHT")) {
    // Zero or unparsable text falls back to the default: "0" gives the default, "64" gives 64.
    if (const auto limit = parse_decimal_u32(*text); limit && *limit > 0) return *limit;
  }
  return event_scheduler::EventScheduler::kDefaultMaxInFlight;
}

std::chrono::seconds probe_timeout() {
  if (const auto text = env_text("KORVID_PROBE_TIMEOUT")) {
    // Same rule as above: "abc" or "0" gives 30 s, "5" gives 5 s.
    if (const auto seconds = parse_decimal_u32(*text); seconds && *seconds > 0) return std::chrono::seconds(*seconds);
  }
  return std::chrono::seconds(30);
}

boost::system::result<void, std::string> start(const boost::asio::any_io_executor& executor,
                                               context::DaemonContext& context) {
  // Set before the listener is spawned, so built-ins that events run get the timeout.
  runtime::probe_pool().set_timeout(probe_timeout());
  if (auto configured = context.feed.configure_rebroadcast(); !configured) return configured;
  if (auto configured = context.udev.configure(udev_export::udev_root(), executor, context.settings.dev_root(),
                                               context.settings.sysfs_root());
      !configured)
    return configured;
  if (context.udev.enabled()) {
    // Only with the udev export enabled does the scheduler's busy state reach it.
    context.scheduler.set_busy_listener([&context](bool busy) { context.udev.set_queue(busy); });
    if (context.feed.rebroadcast_group() == udev_export::kLibudevGroup)
      log::get(log::Target::korvid)
          .warn("KORVID_REBROADCAST_GROUP={} is the group of libudev's own messages, which korvid sends there too; "
                "choose another group (4 serves libudev-zero) or set KORVID_UDEV_ROOT=\"\"",
                udev_export::kLibudevGroup);
  }
  // Before any event is handled: an event's rules may ask for a watch.
  context.node_watch.start(executor);
  if (auto started = ipc_methods::start_server(executor, context); !started) return started;

  auto socket = kobject_uevent::UeventSocket::open(executor, 1);
  if (!socket) return fmt::format("Failed to start KOBJECT_UEVENT monitor: {}", socket.error().text());
  // Captures the context by reference, so the context must outlive the listener task.
  auto hand_off = [&context](kobject_uevent::KobjectUevent event) { return context.scheduler.submit(std::move(event)); };
  runtime::spawn_task(executor, uevent_listener::listen(std::move(*socket), hand_off, context.settings),
                      "uevent listener");

  // Synchronously, on the calling thread, while events and requests are
  // already served against the empty initial rule set.
  context.rules.load(context.settings.rule_directories(), context.modules);
  return {};
}

}  // namespace korvid::startup
