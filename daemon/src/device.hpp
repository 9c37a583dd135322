#pragma once
// The device event pipeline: what one kernel uevent means for a device.
//
// The scheduler runs the events of one DEVPATH one after another, so a
// handler here never races another event of its own device. "add" works on a
// private environment and publishes the device at its end; "remove" and
// "change" update the registered device; "move" re-keys it. Failures are
// logged, never returned.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "device_node.hpp"
#include "device_registry.hpp"
#include "kobject_uevent/kobject_uevent.hpp"

namespace korvid::device {

boost::asio::awaitable<void> handle_uevent(kobject_uevent::KobjectUevent uevent);

// One event as handled, for the live feed: its identity, the properties
// after the rules (the registered device's, or the event's own when no
// device is registered under its DEVPATH) in key order, and what the
// pipeline applied to the device directory.
struct HandledEvent {
  std::string seqnum, action, devpath;
  std::vector<std::pair<std::string, std::string>> properties;
  Applied applied;
};

// handle_uevent that also fills `report`.
boost::asio::awaitable<void> handle_and_report(kobject_uevent::KobjectUevent uevent, HandledEvent& report);

boost::asio::awaitable<void> handle_add(const kobject_uevent::KobjectUevent& uevent);
boost::asio::awaitable<void> handle_remove(const kobject_uevent::KobjectUevent& uevent);
boost::asio::awaitable<void> handle_change(const kobject_uevent::KobjectUevent& uevent);
// DEVPATH_OLD's device moves to DEVPATH with the event's properties; the
// device directory is not touched.
void handle_move(const kobject_uevent::KobjectUevent& uevent);

// A device not yet registered: default settings, DEVROOT set.
std::shared_ptr<Device> new_device_environment();

// After the rules of a "change" that ran `links`: the links the event's rules
// listed, which are the entries added to the stored list `before`, or the
// whole list when a rule replaced it (Set or Unset). SYMLINKS keeps just
// these.
std::vector<std::string> take_event_links(const std::optional<std::string>& before, rule::Environment& env);

// Copies every property of the event into env, then sets DEVNODE to
// "{dev_root}/{DEVNAME}" when DEVNAME is present.
void import_event(rule::Environment& env, const kobject_uevent::KobjectUevent& uevent);

}  // namespace korvid::device
