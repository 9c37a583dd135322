#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands.hpp"
#include "devpaths.hpp"
#include "korvid/env.hpp"
#include "session.hpp"

namespace korvidctl {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A DEVPATH pattern of this size, even with every byte escaped in JSON, keeps
// the ListDevices request within one frame; the reply lists at most the
// devices named in it, so it fits as well.
constexpr std::size_t kMaxPatternBytes = 10000;

// Polls the registry until it holds every device that the walk for `scope`
// announced: the daemon registers a device only at the end of its "add"
// processing, and settling does not wait for that.
int wait_for_registrations(Session& session, const std::string& scope, Clock::time_point deadline,
                           double timeout_seconds, std::ostream& err) {
  const auto expected = triggered_devpaths(korvid::sysfs_root(), scope);
  std::vector<std::string> missing = expected;
  while (!missing.empty()) {
    const std::string timeout_message = gave_up(
        timeout_seconds,
        fmt::format("{} of {} triggered devices are still not registered", missing.size(), expected.size()));
    if (Clock::now() >= deadline) {
      say(err, timeout_message);
      return kFailure;
    }
    std::set<std::string> registered;
    for (auto& pattern : devpath_patterns(missing, kMaxPatternBytes)) {
      rule::When condition{rule::Match{rule::TextValue::literal("DEVPATH"),
                                       rule::TextValue::literal(std::move(pattern)), nullptr}};
      const auto devices =
          session.call_expecting_strings(korvid::ipc::ListDevices{std::move(condition)}, deadline, timeout_message);
      if (!devices) return devices.error().status;
      registered.insert(devices->begin(), devices->end());
    }
    std::erase_if(missing, [&](const std::string& devpath) { return registered.contains(devpath); });
    if (missing.empty()) break;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(kPollInterval, std::max<Clock::duration>(deadline - Clock::now(), {})));
  }
  return kSuccess;
}

}  // namespace

int run(const TriggerCommand& command, std::ostream&, std::ostream& err) {
  const auto deadline = Clock::now() + to_duration(command.timeout_seconds);
  // At boot `trigger --settle` runs right after the daemon was started and
  // may come before it has bound its socket.
  auto session = Session::open(err, command.settle ? Deadline(deadline) : std::nullopt);
  if (!session) return session.error().status;
  const int triggered =
      session->call_expecting_null(korvid::ipc::Trigger{command.scope, command.action}, deadline,
                                   gave_up(command.timeout_seconds, "korvid has not finished the trigger walk"));
  if (triggered != kSuccess || !command.settle) return triggered;
  if (command.action == "add") {
    const int registered = wait_for_registrations(*session, command.scope, deadline, command.timeout_seconds, err);
    if (registered != kSuccess) return registered;
  }
  return wait_until_idle(*session, deadline, command.timeout_seconds);
}

}  // namespace korvidctl
