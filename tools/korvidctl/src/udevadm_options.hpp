#pragma once
// korvidctl run under the name "udevadm": the command line of the classic
// tool, parsed into one command of its own. Pure functions; no I/O. The
// commands run over korvid's IPC methods and korvidctl's own plumbing
// (udevadm_commands.cpp, udevadm_info.cpp, udevadm_trigger.cpp).

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "options.hpp"

namespace korvidctl::udevadm {

// What `udevadm --version` prints: the libudev version scripts compare with.
inline constexpr int kVersion = 252;

struct SettleCommand {
  double timeout_seconds = kDefaultTimeoutSeconds;  // 0: do not wait, only tell
  std::optional<std::string> exit_if_exists;
  bool operator==(const SettleCommand&) const = default;
};

// NAME or NAME=VALUE; VALUE is a glob.
struct AttributeMatch {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const AttributeMatch&) const = default;
};

struct TriggerCommand {
  std::string type = "devices";  // or "subsystems"
  std::string action = "change";
  std::vector<std::string> subsystem_match, subsystem_nomatch;  // globs
  std::vector<AttributeMatch> attr_match, attr_nomatch;
  std::vector<std::pair<std::string, std::string>> property_match;  // KEY, glob
  std::vector<std::string> tag_match;
  std::vector<std::string> sysname_match;  // globs
  std::vector<std::string> parent_match;   // devpaths or /sys paths
  // Named devices (--name-match and the arguments): /dev/NODE, /sys/... or a
  // devpath. When there are any, they are triggered instead of the walk.
  std::vector<std::string> devices;
  bool settle = false;
  bool dry_run = false;
  bool verbose = false;
  bool operator==(const TriggerCommand&) const = default;
};

struct ControlCommand {
  bool reload = false;
  bool exit = false;
  bool ping = false;
  bool queue_switch = false;  // --stop-exec-queue / --start-exec-queue: accepted, nothing to do
  std::optional<std::string> log_filter;  // the level mapped onto korvid's filter syntax
  double timeout_seconds = 60;
  bool operator==(const ControlCommand&) const = default;
};

enum class Query { all, property, name, symlink, path };

struct InfoCommand {
  Query query = Query::all;
  bool root = false;
  bool export_quoted = false;  // -x
  std::string export_prefix;   // -P
  std::vector<std::string> properties;  // --property=A,B; empty: all
  bool value_only = false;
  bool export_db = false;
  // As given: -n NODE, -p DEVPATH and the arguments, in that order.
  std::vector<std::string> devices;
  bool operator==(const InfoCommand&) const = default;
};

using Command = std::variant<SettleCommand, TriggerCommand, ControlCommand, InfoCommand>;

// Help and --version (stdout, exit 0) and usage errors (stderr, exit 2) are
// korvidctl's own types.
using ParsedArguments = std::variant<Command, HelpRequest, UsageError>;

// `arguments` without the program name.
ParsedArguments parse_arguments(std::span<const std::string_view> arguments);

// The korvid log filter for a level as the classic tool names it (err,
// info, debug, ... or 0..7); nullopt for anything else.
std::optional<std::string> log_filter_of_level(std::string_view level);

// Runs a parsed command; the exit status.
int run_command(const Command& command, std::ostream& out, std::ostream& err);

int run(const SettleCommand& command, std::ostream& out, std::ostream& err);
int run(const TriggerCommand& command, std::ostream& out, std::ostream& err);
int run(const ControlCommand& command, std::ostream& out, std::ostream& err);
int run(const InfoCommand& command, std::ostream& out, std::ostream& err);

}  // namespace korvidctl::udevadm
