#pragma once
// korvidctl's command line: what each subcommand accepts, its help text, and
// the parsing of argv into one command. Pure functions; no I/O.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvidctl {

// Exit statuses, also listed in the program's help.
enum ExitStatus : int { kSuccess = 0, kFailure = 1, kUsage = 2, kNoDaemon = 3 };

inline constexpr double kDefaultTimeoutSeconds = 120;

struct TriggerCommand {
  std::string scope = "devices";
  std::string action = "add";
  bool settle = false;
  double timeout_seconds = kDefaultTimeoutSeconds;
  std::vector<std::string> subsystems;  // --subsystem, repeatable; none: every subsystem
  bool operator==(const TriggerCommand&) const = default;
};

struct SettleCommand {
  double timeout_seconds = kDefaultTimeoutSeconds;
  bool operator==(const SettleCommand&) const = default;
};

struct ListCommand {
  std::optional<std::string> condition;       // rule-file notation
  std::optional<std::string> json_condition;  // wire JSON form
  bool json = false;
  bool operator==(const ListCommand&) const = default;
};

struct ReloadCommand {
  bool operator==(const ReloadCommand&) const = default;
};

struct InfoCommand {
  std::string device;  // a DEVPATH or a node path
  bool json = false;
  bool operator==(const InfoCommand&) const = default;
};

struct LogLevelCommand {
  std::optional<std::string> filter;  // KORVID_LOG syntax
  bool operator==(const LogLevelCommand&) const = default;
};

struct MonitorCommand {
  std::optional<std::string> condition;  // rule-file notation; every event without
  bool kernel = false;                   // also the kernel's own events
  bool json = false;
  bool operator==(const MonitorCommand&) const = default;
};

struct VerifyCommand {
  std::vector<std::string> paths;
  bool verbose = false;
  bool strict = false;  // a warning fails the file as an error does
  bool operator==(const VerifyCommand&) const = default;
};

// A dry run of the rules over one device of the sysfs tree.
struct TestCommand {
  std::string devpath;
  std::string action = "add";
  std::vector<std::string> rule_dirs;  // empty: the daemon's directories
  bool run = false;                    // really run the commands
  bool json = false;
  bool operator==(const TestCommand&) const = default;
};

using Command = std::variant<TriggerCommand, SettleCommand, ListCommand, ReloadCommand, InfoCommand, LogLevelCommand,
                             MonitorCommand, VerifyCommand, TestCommand>;

// --help: the text goes to stdout and the exit status is 0.
struct HelpRequest {
  std::string text;
  bool operator==(const HelpRequest&) const = default;
};

// The text goes to stderr (message, usage line, pointer to --help); exit 2.
struct UsageError {
  std::string text;
  bool operator==(const UsageError&) const = default;
};

using ParsedArguments = std::variant<Command, HelpRequest, UsageError>;

// `arguments` without the program name.
ParsedArguments parse_arguments(std::span<const std::string_view> arguments);

// A positive, finite number of seconds ("120", "0.5").
std::optional<double> parse_seconds(std::string_view text);

std::chrono::milliseconds to_duration(double seconds);

}  // namespace korvidctl
