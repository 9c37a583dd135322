#include "context.hpp"

#include "event_pipeline.hpp"
#include "korvid/env.hpp"
#include "rule/loading.hpp"

namespace korvid::context {

std::string Settings::dev_root() const { return fixed_.dev_root ? *fixed_.dev_root : korvid::dev_root(); }

std::string Settings::sysfs_root() const { return fixed_.sysfs_root ? *fixed_.sysfs_root : korvid::sysfs_root(); }

bool Settings::has_devtmpfs() const { return korvid::has_devtmpfs(); }

std::vector<std::filesystem::path> Settings::rule_directories() const {
  return fixed_.rule_directories ? *fixed_.rule_directories : rule::rule_directories();
}

DaemonContext::DaemonContext(const boost::asio::any_io_executor& executor, Settings settings,
                             std::size_t max_events_in_flight)
    : settings(std::move(settings)),
      // A device waiting for a link is still alive while it is registered or
      // while an event of its own (its "add", say) is under way.
      link_claims([this](std::string_view devpath) { return registry.contains(devpath) || scheduler.busy(devpath); }),
      node_watch([this] { return this->settings.sysfs_root(); }),
      scheduler(
          executor,
          [this](kobject_uevent::KobjectUevent event) { return event_pipeline::handle_and_publish(*this, std::move(event)); },
          max_events_in_flight) {
  scheduler.set_discard_listener(event_pipeline::abandon);
}

}  // namespace korvid::context
