#include "event_pipeline.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builtin/device_mapper.hpp"
#include "context.hpp"
#include "event_builtins.hpp"
#include "interface_rename.hpp"
#include "korvid/log.hpp"
#include "korvid/number.hpp"
#include "rule/event.hpp"
#include "runtime.hpp"

namespace korvid::event_pipeline {
namespace {

using context::DaemonContext;
using device_registry::Device;
using handled_feed::HandledEvent;
using kobject_uevent::KobjectUevent;

spdlog::logger& logger() { return log::get(log::Target::device); }

// One event on its way through the pipeline.
struct Event {
  DaemonContext& context;
  const KobjectUevent& uevent;
  const std::string devpath;
  const std::string dev_root;  // read once per event
  HandledEvent* report;        // null when nobody listens

  device_node::Applied* applied() const { return report ? &report->applied : nullptr; }
};

// The event's properties into the device's copy, DEVNODE from DEVNAME; what
// the kernel sent with the device's previous event and not with this one
// goes (see rule::import_event).
void import_event(Device& device, const Event& event) {
  rule::import_event(device.environment, event.dev_root, event.uevent.properties());
}

// CLOCK_MONOTONIC in microseconds, as libudev clients read it.
std::string monotonic_usec() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::to_string(static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000);
}

// The device an "add" builds: default settings and DEVROOT. A device added
// again (a coldplug "add") keeps when it was first handled, its tags, and
// the device-mapper flags of its last cookie (an "add" never has one, and
// libdevmapper means its flags to hold until its next event). `earlier` is
// the registered device, or the device as the database described it at
// start (`registered` false): the tags of that one are not kept, since
// another device may have got its number while korvid was not running.
std::shared_ptr<Device> new_device(const Event& event, const Device* earlier, bool registered) {
  auto device = std::make_shared<Device>();
  rule::Environment& env = device->environment;
  rule::set_device_root(env, event.dev_root);
  std::optional<std::string> initialized;
  if (earlier) {
    initialized = earlier->environment.get("USEC_INITIALIZED");
    if (auto tags = earlier->environment.get("TAGS"); tags && registered) env.set("TAGS", std::move(*tags));
    for (const auto& [key, value] : earlier->environment.properties()) {
      if (key.starts_with("DM_UDEV_") || key.starts_with("DM_SUBSYSTEM_UDEV_FLAG")) env.set(key, value);
    }
  }
  env.set("USEC_INITIALIZED", initialized ? std::move(*initialized) : monotonic_usec());
  return device;
}

// A device korvid has not seen since start, as the libudev database
// described it then (see database_handover.hpp), with the event's
// properties: the state its first event starts from, so that what it no
// longer has (links, tags) goes. Null when the database had nothing.
std::shared_ptr<Device> stored_device(const Event& event) {
  auto stored = event.context.udev.take_stored(event.devpath, event.uevent.properties());
  if (!stored) return nullptr;
  auto device = std::make_shared<Device>();
  rule::Environment& env = device->environment;
  rule::set_device_root(env, event.dev_root);
  for (const auto& [key, value] : stored->entry.properties) {
    // The device-mapper flags of the last cookie hold until the next one.
    if (rule::importable_key(key) || key.starts_with("DM_UDEV_") || key.starts_with("DM_SUBSYSTEM_UDEV_FLAG"))
      env.set(key, value);
  }
  for (const std::string& link : stored->entry.links) env.add("SYMLINKS", event.dev_root + "/" + link);
  std::vector<std::string> tags = stored->tag_files;
  for (const std::string& tag : stored->entry.tags) {
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  for (const std::string& tag : tags) env.add("TAGS", tag);
  if (stored->entry.usec_initialized) env.set("USEC_INITIALIZED", std::to_string(*stored->entry.usec_initialized));
  import_event(*device, event);
  logger().debug("\"{}\": its first event since start begins from its libudev database entry", event.devpath);
  return device;
}

// The event's properties into the device's copy, then its rules; then the
// tags the rules gave.
boost::asio::awaitable<void> run_rules(const Event& event, Device& device,
                                       event_builtins::EventBuiltins& builtins) {
  import_event(device, event);
  const std::optional<std::string> tags_before = device.environment.get("TAGS");
  // Named first (GCC bug 100611, see the README).
  auto rule_set = event.context.rules.current();
  co_await rule::run_rules(device.environment, rule_set, nullptr, &builtins);
  rule::settle_event_tags(tags_before, device.environment);
}

void report_device(const Event& event, const Device& device) {
  if (!event.report) return;
  const auto properties = device.environment.properties();
  event.report->properties.assign(properties.begin(), properties.end());
}

// What an event publishes once its work is done.
struct Commit {
  enum class Kind { Nothing, Insert, Replace, Remove, Move };
  Kind kind = Kind::Nothing;
  std::shared_ptr<Device> device;          // the finished copy (Remove: as its rules left it)
  std::shared_ptr<const Device> previous;  // the device the event started from, if any
  std::string moved_from;                  // Move: DEVPATH_OLD
  std::string renamed_to;                  // Insert: the DEVPATH korvid gave the device, if it renamed it
};

// The one point where an event's work becomes visible: the registry takes the
// finished device, or lets it go, in one step, and libudev clients' view of
// it follows, once per event.
void commit(const Event& event, Commit commit) {
  auto& registry = event.context.registry;
  auto& clients = event.context.udev;
  const auto& kernel = event.uevent.properties();
  switch (commit.kind) {
    case Commit::Kind::Nothing:
      return;
    case Commit::Kind::Insert: {
      const std::string& devpath = commit.renamed_to.empty() ? event.devpath : commit.renamed_to;
      clients.device_updated(devpath, commit.device->environment,
                             commit.previous ? &commit.previous->environment : nullptr, kernel);
      registry.insert(devpath, std::move(commit.device));
      return;
    }
    case Commit::Kind::Replace:
      // A "move" of this device runs under its new DEVPATH and may have taken
      // it away meanwhile; the change then has nothing to update.
      if (!registry.replace(event.devpath, commit.previous, commit.device)) {
        logger().debug("\"{}\" moved while its change ran: the change is dropped", event.devpath);
        return;
      }
      clients.device_updated(event.devpath, commit.device->environment, &commit.previous->environment, kernel);
      return;
    case Commit::Kind::Remove:
      clients.device_removed(event.devpath, commit.device->environment, kernel);
      // Whatever is registered under the path goes.
      registry.remove(event.devpath);
      return;
    case Commit::Kind::Move:
      clients.device_updated(event.devpath, commit.device->environment, &commit.previous->environment, kernel);
      registry.remove(commit.moved_from);
      event.context.link_claims.rename(commit.moved_from, event.devpath);
      event.context.node_watch.rekey(commit.moved_from, event.devpath);
      registry.insert(event.devpath, std::move(commit.device));
      // The kernel announces only the renamed device; its children (a
      // network interface's queues) are below the new path now.
      for (const auto& [old_path, new_path] : registry.move_children(commit.moved_from, event.devpath)) {
        event.context.link_claims.rename(old_path, new_path);
        event.context.node_watch.rekey(old_path, new_path);
      }
      return;
  }
}

// After an "add" or a "change": the node is watched for writes exactly when
// this event's rules ran `watch` and the node is not another device's
// (`check`, when the event has checked it already).
void update_watch(const Event& event, const rule::Environment& env, const event_builtins::EventBuiltins& builtins,
                  std::optional<device_node::NodeCheck> check) {
  auto& watches = event.context.node_watch;
  const std::optional<std::string> devnode = env.get("DEVNODE");
  const bool wanted = builtins.watch_requested() && devnode &&
                      (check ? *check : device_node::check_node(*devnode, env, event.applied())) !=
                          device_node::NodeCheck::Foreign;
  if (wanted) {
    watches.watch(event.devpath, *devnode, env.get("DEVTYPE") == "disk");
  } else {
    watches.unwatch(event.devpath);
  }
}

// OWNER and GROUP as ids. A name the rules gave literally was looked up
// when they loaded; any other name (from a template) is looked up on the
// blocking pool, since the account databases can block.
boost::asio::awaitable<node_attributes::Owners> owners_of(const Event& event, const rule::Environment& env) {
  std::optional<std::string> owner = env.get("OWNER");
  std::optional<std::string> group = env.get("GROUP");
  const auto table = event.context.rules.accounts();
  if (auto owners = node_attributes::resolve_owners(owner, group, *table)) co_return *owners;
  auto job = [owner = std::move(owner), group = std::move(group)] { return node_attributes::look_up_owners(owner, group); };
  co_return co_await runtime::run_blocking(std::move(job));
}

// A network interface whose "add" set NAME is renamed before anybody hears
// of it: the device is then registered, exported and announced under its
// new DEVPATH, with INTERFACE the new name and INTERFACE_OLD the kernel's.
// The kernel's "move" that follows finds it there (see move()). Returns the
// new DEVPATH; empty when the interface keeps its name.
boost::asio::awaitable<std::string> rename_interface(const Event& event, rule::Environment& env) {
  if (env.get("SUBSYSTEM") != "net") co_return std::string();
  const std::optional<std::string> wanted = env.get("NAME");
  const std::size_t slash = event.devpath.rfind('/');
  if (!wanted || slash == std::string::npos) co_return std::string();
  const std::string current = env.get("INTERFACE").value_or(event.devpath.substr(slash + 1));
  if (*wanted == current) co_return std::string();
  const std::optional<std::uint32_t> index = parse_decimal_u32(env.get("IFINDEX").value_or(""));
  auto job = [index = index && *index <= INT32_MAX ? static_cast<int>(*index) : 0, current, wanted = *wanted] {
    return interface_rename::rename(index, current, wanted);
  };
  // Named first (GCC bug 100611, see the README).
  auto renaming = runtime::run_blocking(std::move(job));
  if (const std::optional<std::string> refusal = co_await std::move(renaming)) {
    logger().warn("Network interface \"{}\" keeps its name: renaming it to \"{}\" failed: {}", current, *wanted, *refusal);
    co_return std::string();
  }
  std::string devpath = event.devpath.substr(0, slash + 1) + *wanted;
  logger().info("Renamed network interface \"{}\" to \"{}\"", current, *wanted);
  env.set("INTERFACE_OLD", current);
  env.set("INTERFACE", *wanted);
  env.set("DEVPATH", devpath);
  co_return devpath;
}

boost::asio::awaitable<Commit> add(const Event& event) {
  std::shared_ptr<const Device> earlier = event.context.registry.lookup(event.devpath);
  const bool registered = earlier != nullptr;
  if (!registered) earlier = stored_device(event);
  auto device = new_device(event, earlier.get(), registered);
  // `links` means nothing here: every link is made below anyway.
  event_builtins::EventBuiltins builtins(event.context.settings.sysfs_root(), event.context.modules);
  co_await run_rules(event, *device, builtins);
  std::string renamed_to = co_await rename_interface(event, device->environment);
  const rule::Environment& env = device->environment;
  std::optional<device_node::NodeCheck> check;
  if (const auto devnode = env.get("DEVNODE")) {
    const node_attributes::Owners owners = co_await owners_of(event, env);
    check = device_node::apply_node_attributes(*devnode, env, owners, event.applied());
    // Another device's node under this name gets neither owner, mode nor links.
    if (*check != device_node::NodeCheck::Foreign) {
      if (registered || !earlier) {
        device_node::create_links(event.context.link_claims, event.devpath, *devnode, env, event.applied());
      } else {
        // The stored links the device no longer lists go (those that point
        // at its node).
        device_node::update_links(event.context.link_claims, event.devpath, *devnode,
                                  rule::list_entries(earlier->environment.get("SYMLINKS").value_or("")),
                                  rule::list_entries(env.get("SYMLINKS").value_or("")), event.applied());
      }
    }
  }
  update_watch(event, env, builtins, check);
  report_device(event, *device);
  co_return Commit{Commit::Kind::Insert, std::move(device), std::move(earlier), {}, std::move(renamed_to)};
}

boost::asio::awaitable<Commit> remove(const Event& event) {
  event.context.node_watch.unwatch(event.devpath);
  std::shared_ptr<const Device> registered = event.context.registry.lookup(event.devpath);
  // A device korvid has not seen since start still has its entry, tag files
  // and links to go.
  if (!registered) registered = stored_device(event);
  if (!registered) co_return Commit{};
  auto device = std::make_shared<Device>(*registered);
  event_builtins::EventBuiltins builtins(event.context.settings.sysfs_root(), event.context.modules);
  co_await run_rules(event, *device, builtins);
  device_node::remove_links(event.context.link_claims, event.devpath, device->environment, event.applied());
  report_device(event, *device);
  co_return Commit{Commit::Kind::Remove, std::move(device), std::move(registered), {}};
}

boost::asio::awaitable<Commit> change(const Event& event) {
  std::shared_ptr<const Device> registered = event.context.registry.lookup(event.devpath);
  // A device korvid has not seen since start continues from its entry, but
  // as its first event, like an "add": its tags and links are what this
  // event's rules give, and what the entry held beyond them goes.
  const bool stored = !registered;
  if (stored) registered = stored_device(event);
  if (!registered) co_return Commit{};
  auto device = std::make_shared<Device>(*registered);
  rule::Environment& env = device->environment;
  if (stored) env.unset("TAGS");
  const std::optional<std::string> links_before = env.get("SYMLINKS");
  event_builtins::EventBuiltins builtins(event.context.settings.sysfs_root(), event.context.modules);
  co_await run_rules(event, *device, builtins);
  std::optional<device_node::NodeCheck> check;
  // Without `links` a "change" leaves the device directory alone.
  if (builtins.links_requested() || stored) {
    const std::vector<std::string> now = rule::take_event_links(links_before, env);
    if (const auto devnode = env.get("DEVNODE");
        devnode &&
        (check = device_node::check_node(*devnode, env, event.applied())) != device_node::NodeCheck::Foreign) {
      const std::vector<std::string> before = rule::list_entries(links_before.value_or(""));
      device_node::update_links(event.context.link_claims, event.devpath, *devnode, before, now, event.applied());
    }
  }
  update_watch(event, env, builtins, check);
  report_device(event, *device);
  // Nothing is registered to replace for a stored device: it is inserted.
  co_return Commit{stored ? Commit::Kind::Insert : Commit::Kind::Replace, std::move(device), std::move(registered), {}};
}

// Whether `device`, registered under the move's DEVPATH, is the interface
// korvid renamed from DEVPATH_OLD while handling its "add".
bool renamed_by_korvid(const Device& device, std::string_view old_devpath) {
  const std::size_t slash = old_devpath.rfind('/');
  return slash != std::string_view::npos && device.environment.get("INTERFACE_OLD") == old_devpath.substr(slash + 1);
}

// DEVPATH_OLD's device moves to DEVPATH with the event's properties; the
// device directory is not touched. An interface korvid renamed is under
// DEVPATH already; the move still brings the kernel's properties and the
// interface's children, which the kernel registered under the old name.
Commit move(const Event& event) {
  const auto& properties = event.uevent.properties();
  const auto old = properties.find("DEVPATH_OLD");
  if (old == properties.end()) return {};
  auto registered = event.context.registry.lookup(old->second);
  if (!registered) {
    registered = event.context.registry.lookup(event.devpath);
    if (!registered || !renamed_by_korvid(*registered, old->second)) return {};
  }
  auto device = std::make_shared<Device>(*registered);
  import_event(*device, event);
  return Commit{Commit::Kind::Move, std::move(device), registered, old->second};
}

boost::asio::awaitable<void> handle(DaemonContext& context, const KobjectUevent& uevent, HandledEvent* report) {
  const auto action = uevent.action();
  if (!action) co_return;
  const auto devpath = uevent.devpath();
  if (report) {
    const auto& properties = uevent.properties();
    if (auto it = properties.find("SEQNUM"); it != properties.end()) report->seqnum = it->second;
    report->action = std::string(*action);
    report->devpath = std::string(devpath.value_or(""));
    report->properties.assign(properties.begin(), properties.end());
    std::sort(report->properties.begin(), report->properties.end());
  }
  const bool known = *action == "add" || *action == "remove" || *action == "change" || *action == "move";
  if (!known) {
    logger().warn("Unrecognized uevent action \"{}\", should we update korvid?", *action);
    co_return;
  }
  if (!devpath) co_return;
  const Event event{context, uevent, std::string(*devpath), context.settings.dev_root(), report};
  Commit done;
  if (*action == "add") {
    done = co_await add(event);
    if (report && !done.renamed_to.empty()) report->devpath = done.renamed_to;
  } else if (*action == "remove") {
    done = co_await remove(event);
  } else if (*action == "change") {
    done = co_await change(event);
  } else {
    done = move(event);
  }
  commit(event, std::move(done));
  // A move reports the device now under DEVPATH, whichever it is.
  if (*action == "move" && report) {
    if (const auto device = context.registry.lookup(event.devpath)) report_device(event, *device);
  }
}

// A tool of libdevmapper's waits on the cookie of its event (DM_COOKIE)
// until the event is done: completed once the event has been committed, or
// however else its handling ends (the rules failed, the event was dropped,
// an exception, korvid stopping), so no caller waits for its timeout.
class CookieCompletion {
 public:
  explicit CookieCompletion(const KobjectUevent& uevent) {
    const auto& properties = uevent.properties();
    if (const auto it = properties.find("DM_COOKIE"); it != properties.end()) {
      cookie_ = it->second;
      if (const auto devpath = uevent.devpath()) devpath_ = *devpath;
    }
  }
  CookieCompletion(const CookieCompletion&) = delete;
  CookieCompletion& operator=(const CookieCompletion&) = delete;
  ~CookieCompletion() {
    if (cookie_.empty()) return;
    try {
      if (auto done = builtin::complete_dm_cookie(cookie_); !done)
        logger().warn("Cannot complete the cookie of \"{}\": {}", devpath_, done.error().text);
    } catch (...) {
      // Logging failed; the cookie's fate is told by the tool's own timeout.
    }
  }

 private:
  std::string cookie_;
  std::string devpath_;
};

}  // namespace

void abandon(const KobjectUevent& uevent) {
  const CookieCompletion cookie(uevent);
  logger().debug("\"{}\" is not handled: korvid stops", uevent.devpath().value_or(""));
}

boost::asio::awaitable<void> handle_and_publish(DaemonContext& context, KobjectUevent uevent) {
  const CookieCompletion cookie(uevent);
  if (!context.feed.wanted()) {
    co_await handle(context, uevent, nullptr);
    co_return;
  }
  auto report = std::make_shared<HandledEvent>();
  co_await handle(context, uevent, report.get());
  context.feed.publish(report);
}

}  // namespace korvid::event_pipeline
