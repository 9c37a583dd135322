/*
 * Handles one kernel uevent by its ACTION, working on the per-devpath device environments held in
 * DeviceRegistry. For "add" it builds a fresh environment, runs the current rules with
 * EventBuiltins, applies node attributes and links, then registers the device. For "remove" and
 * "change" it imports the event into the registered environment and reruns the rules; remove then
 * removes the links, and change updates them only if the builtins asked for links. For "move" it
 * registers the device under its new devpath without running rules. Each path can fill a
 * HandledEvent report, which the plain handle_* entry points leave null.
 */
#include "device.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "builtins.hpp"
#include "device_node.hpp"
#include "korvid/env.hpp"
#include "korvid/log.hpp"
#include "rules.hpp"

namespace korvid::device {
namespace {

using kobject_uevent::KobjectUevent;

spdlog::logger& logger() { return log::get(log::Target::device); }

// What "remove" and "change" share: the registered device updated with the
// event and run through the rules.
boost::asio::awaitable<void> run_rules_on_registered(Device& device, const KobjectUevent& uevent,
                                                     EventBuiltins& builtins) {
  // Event properties overwrite entries of the same name; keys the event lacks keep their earlier
  // values.
  import_event(device.environment, uevent);
  // Named, not passed as a temporary: g++ 12 destroys a prvalue argument of
  // a coroutine call inside co_await twice.
  auto rule_set = rules::current_rules();
  co_await rule::run_rules(device.environment, rule_set, nullptr, &builtins);
}

}  // namespace

std::shared_ptr<Device> new_device_environment() {
  auto device = std::make_shared<Device>();
  // DEVROOT is set once at creation from the current dev root; later imports do not reset it.
  device->environment.set("DEVROOT", dev_root());
  return device;
}

std::vector<std::string> take_event_links(const std::optional<std::string>& before, rule::Environment& env) {
  std::string now = env.get("SYMLINKS").value_or("");
  // When SYMLINKS still begins with its value from before the event, that prefix is cut, so only
  // what the rules added after it is kept: for a before value of "X" and a current value of "XY",
  // only the entries of "Y" remain.
  if (before && now.starts_with(*before)) now.erase(0, before->size());
  std::vector<std::string> entries = rule::list_entries(now);
  std::string list;
  for (const std::string& entry : entries) {
    list += entry;
    list += '\0';
  }
  // The entries are written back each followed by a NUL, and an empty list unsets SYMLINKS instead
  // of leaving an empty value.
  if (list.empty())
    env.unset("SYMLINKS");
  else
    env.set("SYMLINKS", std::move(list));
  return entries;
}

void import_event(rule::Environment& env, const KobjectUevent& uevent) {
  for (const auto& [key, value] : uevent.properties()) env.set(key, value);
  // DEVNODE is rebuilt at every import from the dev root and DEVNAME, so "/dev" and "sda" give
  // "/dev/sda"; without DEVNAME an earlier DEVNODE stays.
  if (const auto devname = env.get("DEVNAME")) env.set("DEVNODE", fmt::format("{}/{}", dev_root(), *devname));
}

namespace {

// The properties in key order, for a report.
std::vector<std::pair<std::string, std::string>> sorted_properties(const rule::Environment& env) {
  const auto snapshot = env.snapshot();
  std::vector<std::pair<std::string, std::string>> properties(snapshot.begin(), snapshot.end());
  std::sort(properties.begin(), properties.end());
  return properties;
}

// Events without DEVPATH are ignored. The device is registered last, after the rules, node
// attributes and links.
boost::asio::awaitable<void> add(const KobjectUevent& uevent, HandledEvent* report) {
  const auto devpath = uevent.devpath();
  if (!devpath) co_return;
  auto device = new_device_environment();
  rule::Environment& env = device->environment;
  import_event(env, uevent);
  auto rule_set = rules::current_rules();
  // `links` means nothing here: every link is made below anyway.
  EventBuiltins builtins;
  co_await rule::run_rules(env, rule_set, nullptr, &builtins);
  Applied* applied = report ? &report->applied : nullptr;
  // Node attributes and links are applied only when the rules leave a DEVNODE, and each step reads
  // DEVNODE afresh from the environment.
  if (const auto devnode = env.get("DEVNODE")) apply_node_attributes(*devnode, env, applied);
  if (const auto devnode = env.get("DEVNODE")) create_links(*devnode, env, device, applied);
  if (report) report->properties = sorted_properties(env);
  DeviceRegistry::instance().insert(std::string(*devpath), std::move(device));
}

// A device that was never added, or was already removed, is ignored. The rules run on the
// registered environment before its links are removed and it leaves the registry.
boost::asio::awaitable<void> remove(const KobjectUevent& uevent, HandledEvent* report) {
  const auto devpath = uevent.devpath();
  if (!devpath) co_return;
  const auto device = DeviceRegistry::instance().lookup(*devpath);
  if (!device) co_return;
  EventBuiltins builtins;
  co_await run_rules_on_registered(*device, uevent, builtins);
  remove_links(device->environment, device.get(), report ? &report->applied : nullptr);
  if (report) report->properties = sorted_properties(device->environment);
  DeviceRegistry::instance().remove(*devpath);
}

boost::asio::awaitable<void> change(const KobjectUevent& uevent, HandledEvent* report) {
  const auto devpath = uevent.devpath();
  if (!devpath) co_return;
  const auto device = DeviceRegistry::instance().lookup(*devpath);
  if (!device) co_return;
  // Captured before the rules run, since they may rewrite SYMLINKS. It is both the prefix that
  // take_event_links strips and the old list that update_links compares against.
  const std::optional<std::string> links_before = device->environment.get("SYMLINKS");
  EventBuiltins builtins;
  co_await run_rules_on_registered(*device, uevent, builtins);
  // Without `links` a "change" leaves the device directory alone.
  if (builtins.links_requested()) {
    const std::vector<std::string> now = take_event_links(links_before, device->environment);
    if (const auto devnode = device->environment.get("DEVNODE")) {
      const std::vector<std::string> before = rule::list_entries(links_before.value_or(""));
      update_links(*devnode, before, now, device, report ? &report->applied : nullptr);
    }
  }
  if (report) report->properties = sorted_properties(device->environment);
}

// Events without ACTION are dropped and nothing is reported. The report starts with the event's
// own properties, sorted; add, remove and change replace them with the environment's, unless they
// return early for a missing devpath or an unregistered device.
boost::asio::awaitable<void> handle(KobjectUevent uevent, HandledEvent* report) {
  const auto action = uevent.action();
  if (!action) co_return;
  if (report) {
    const auto& properties = uevent.properties();
    if (auto it = properties.find("SEQNUM"); it != properties.end()) report->seqnum = it->second;
    report->action = std::string(*action);
    report->devpath = std::string(uevent.devpath().value_or(""));
    report->properties.assign(properties.begin(), properties.end());
    std::sort(report->properties.begin(), report->properties.end());
  }
  if (*action == "add") {
    co_await add(uevent, report);
  } else if (*action == "remove") {
    co_await remove(uevent, report);
  } else if (*action == "change") {
    co_await change(uevent, report);
  } else if (*action == "move") {
    // A move reports the environment registered under the new devpath; if there is none, the
    // report keeps the event's properties.
    handle_move(uevent);
    if (report) {
      if (const auto device = DeviceRegistry::instance().lookup(report->devpath))
        report->properties = sorted_properties(device->environment);
    }
  } else {
    // Unknown actions are only logged, and the report keeps the event's properties.
    logger().warn("Unrecognized uevent action \"{}\", should we update korvid?", *action);
  }
}

}  // namespace

// Needs both DEVPATH and DEVPATH_OLD. The device is taken from its old key, updated with the
// event's properties (DEVNODE included) and inserted under the new key. No rules run, and an old
// path that is not registered leaves everything unchanged.
void handle_move(const KobjectUevent& uevent) {
  const auto devpath = uevent.devpath();
  const auto it = uevent.properties().find("DEVPATH_OLD");
  if (!devpath || it == uevent.properties().end()) return;
  auto device = DeviceRegistry::instance().take(it->second);
  if (!device) return;
  import_event(device->environment, uevent);
  DeviceRegistry::instance().insert(std::string(*devpath), std::move(device));
}

// These pass no report, so no properties are copied or sorted.
boost::asio::awaitable<void> handle_add(const KobjectUevent& uevent) { return add(uevent, nullptr); }
boost::asio::awaitable<void> handle_remove(const KobjectUevent& uevent) { return remove(uevent, nullptr); }
boost::asio::awaitable<void> handle_change(const KobjectUevent& uevent) { return change(uevent, nullptr); }

boost::asio::awaitable<void> handle_uevent(KobjectUevent uevent) { return handle(std::move(uevent), nullptr); }

boost::asio::awaitable<void> handle_and_report(KobjectUevent uevent, HandledEvent& report) {
  return handle(std::move(uevent), &report);
}

}  // namespace korvid::device
