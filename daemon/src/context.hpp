#pragma once
// DaemonContext: the state one running korvid shares between its event tasks
// and its IPC methods: the settings, the table of devices, the feed of
// handled events, the rule set, the link claims, the module loader, the
// export to libudev clients, the watches on device nodes and the event
// scheduler. main builds one at start; tests build their own.
//
// Every member is safe from any thread (each guards itself). The context must
// outlive the io_context's run: event tasks, requests and pool jobs refer to
// it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "builtin/kmod.hpp"
#include "device_node.hpp"
#include "device_registry.hpp"
#include "event_scheduler.hpp"
#include "handled_feed.hpp"
#include "node_watch.hpp"
#include "rule_set.hpp"
#include "udev_export.hpp"

namespace korvid::context {

// The roots and rule directories. Each is read from the environment at every
// use (a changed variable takes effect at the next event or load), unless it
// was fixed when the settings were made.
class Settings {
 public:
  struct Fixed {
    std::optional<std::string> dev_root;     // else KORVID_DEV_ROOT
    std::optional<std::string> sysfs_root;   // else KORVID_SYSFS_ROOT
    std::optional<std::vector<std::filesystem::path>> rule_directories;  // else the standard list
  };

  Settings() = default;
  explicit Settings(Fixed fixed) : fixed_(std::move(fixed)) {}

  std::string dev_root() const;
  std::string sysfs_root() const;
  // KORVID_HAS_DEVTMPFS, always read at use.
  bool has_devtmpfs() const;
  std::vector<std::filesystem::path> rule_directories() const;

 private:
  Fixed fixed_;
};

class DaemonContext {
 public:
  // Events go to the scheduler, which runs them through the event pipeline
  // against this context.
  DaemonContext(const boost::asio::any_io_executor& executor, Settings settings,
                std::size_t max_events_in_flight = event_scheduler::EventScheduler::kDefaultMaxInFlight);
  DaemonContext(const DaemonContext&) = delete;
  DaemonContext& operator=(const DaemonContext&) = delete;

  const Settings settings;
  device_registry::DeviceRegistry registry;
  handled_feed::HandledFeed feed;
  // Read at the first rule load, reloaded with every later one.
  builtin::ModuleLoader modules{builtin::ModuleLoader::kDeferred};
  rule_set::RuleSetHolder rules;
  device_node::LinkClaims link_claims;
  // Off until startup configures it.
  udev_export::UdevExport udev;
  // Watches nothing until startup starts it.
  node_watch::NodeWatch node_watch;
  event_scheduler::EventScheduler scheduler;
};

}  // namespace korvid::context
