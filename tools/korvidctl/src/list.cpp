/*
 * Lists the devices matching a condition. The condition comes from the rule notation, from
 * --json-condition, or defaults to True, and it is checked before any connection is made. Names
 * are printed one per line, or as a single JSON array.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "rule/notation.hpp"
#include "session.hpp"

namespace korvidctl {
namespace {

// The condition to send, True when none is given; nullopt after printing
// why it is invalid.
std::optional<rule::When> condition_of(const ListCommand& command, std::ostream& err) {
  if (command.condition) {
    auto parsed = rule::parse_condition(*command.condition);
    if (!parsed) {
      say(err, fmt::format("invalid condition: {}", parsed.error().text()));
      return std::nullopt;
    }
    return std::move(*parsed);
  }
  if (command.json_condition) {
    // The decoded value is returned as it is: nullopt after the message, or the condition.
    auto decoded = korvid::ipc::decode_condition(*command.json_condition);
    if (!decoded) say(err, "invalid --json-condition: not a condition in the JSON form");
    return decoded;
  }
  return rule::When{rule::True{}};
}

}  // namespace

int run(const ListCommand& command, std::ostream& out, std::ostream& err) {
  auto condition = condition_of(command, err);
  // A bad condition is a usage error, reported before the daemon is contacted.
  if (!condition) return kUsage;
  auto session = Session::open(err);
  if (!session) return session.error().status;
  const auto devices = session->call_expecting_strings(korvid::ipc::ListDevices{std::move(*condition)});
  if (!devices) return devices.error().status;
  if (command.json) {
    out << nlohmann::json(*devices).dump() << '\n';
  } else {
    for (const auto& device : *devices) out << device << '\n';
  }
  // Flushed here so the whole list is out before the status is returned.
  out.flush();
  return kSuccess;
}

}  // namespace korvidctl
