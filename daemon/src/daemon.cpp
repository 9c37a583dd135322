#include "daemon.hpp"

#include <fmt/format.h>

#include "device.hpp"
#include "event_feed.hpp"
#include "event_scheduler.hpp"
#include "korvid/env.hpp"
#include "korvid/number.hpp"
#include "ipc.hpp"
#include "kobject_uevent/uevent_socket.hpp"
#include "rules.hpp"
#include "runtime.hpp"
#include "uevent.hpp"

namespace korvid {

namespace {

// KORVID_MAX_EVENTS_IN_FLIGHT, a positive number, replaces the default limit.
std::size_t max_events_in_flight() {
  if (const auto text = env_text("KORVID_MAX_EVENTS_IN_FLIGHT")) {
    if (const auto limit = parse_decimal_u32(*text); limit && *limit > 0) return *limit;
  }
  return events::EventScheduler::kDefaultMaxInFlight;
}

// Handles one event and, when anybody listens, reports it to the feed.
boost::asio::awaitable<void> handle_and_publish(kobject_uevent::KobjectUevent event) {
  auto& feed = feed::EventFeed::instance();
  if (!feed.wanted()) {
    co_await device::handle_uevent(std::move(event));
    co_return;
  }
  auto report = std::make_shared<device::HandledEvent>();
  co_await device::handle_and_report(std::move(event), *report);
  feed.publish(report);
}

}  // namespace

std::optional<std::string> start_daemon(const boost::asio::any_io_executor& executor) {
  if (auto failure = feed::EventFeed::instance().configure_rebroadcast()) return failure;
  // Lives as long as the process: event tasks and requests refer to it.
  static events::EventScheduler* const scheduler =
      new events::EventScheduler(executor, &handle_and_publish, max_events_in_flight());
  if (auto failure = ipc::start_ipc_server(executor, *scheduler)) return failure;

  auto socket = kobject_uevent::UeventSocket::open(executor, 1);
  if (!socket) return fmt::format("Failed to start KOBJECT_UEVENT monitor: {}", socket.error().text());
  auto hand_off = [](kobject_uevent::KobjectUevent event) { return scheduler->submit(std::move(event)); };
  spawn_task(executor, uevent::run_monitor(std::move(*socket), hand_off), "monitor");

  // Synchronously, on the calling thread, while events and requests are
  // already served against the empty initial rule set.
  rules::load_rules();
  return std::nullopt;
}

}  // namespace korvid
