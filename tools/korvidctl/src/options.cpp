/*
 * Turns korvidctl's arguments, without the program name, into exactly one result: a Command to
 * run, a HelpRequest or a UsageError. parse_arguments handles the program-level words (--help,
 * --version, help) and then looks the first argument up in kSubcommands. It hands the rest to that
 * entry's parse function, which is parse_subcommand instantiated on the subcommand's Grammar. A
 * Grammar joins a table of Option entries with a positional handler and a final check; each of
 * these writes into a default-constructed command struct or returns a Problem. The first Problem
 * ends parsing as a UsageError that names the subcommand. Every table is constexpr, and no state
 * survives between calls.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "ipc/request.hpp"

#ifndef KORVIDCTL_VERSION
// The macro is joined to other literals by string concatenation in the --version reply, so a
// build-time definition must itself be a string literal.
#define KORVIDCTL_VERSION "unknown"
#endif

namespace korvidctl {
namespace {

// Printed for "-h" or "--help" as the first argument and for "help" alone; the exit statuses
// listed match ExitStatus in options.hpp.
constexpr std::string_view kProgramHelp = R"(Usage: korvidctl COMMAND [OPTIONS]

Controls the korvid device manager over its local socket.

Commands:
  trigger   make the kernel announce existing devices again (coldplug)
  settle    wait until every event the kernel has sent is handled
  list      print the registered devices that satisfy a condition
  reload    make the daemon read its rule files again
  info      print the properties of a registered device
  log-level change the daemon's log filter while it runs
  monitor   print each event as korvid finishes it
  verify    check rule files offline; needs no running daemon
  test      show what the rules would do to a device; needs no daemon

Options:
  -h, --help     show this help, or a command's help after the command
  --version      show the version

Run 'korvidctl COMMAND --help' for the options of a command.

Run through a link named udevadm, korvidctl takes udevadm's command line
(settle, trigger, control, info); see 'udevadm --help' and korvidctl(1).

Exit status:
  0  success
  1  failure: an error reply, a time-out, a rule file with errors, or a
     rule that failed in a test
  2  usage error
  3  no daemon is listening
)";

// What is wrong with an argument, for the first line of the usage error.
using Problem = std::optional<std::string>;

// One option of a subcommand whose command struct is C.
template <typename C>
struct Option {
  // Includes the leading dashes ("--scope"). It is compared with the whole argument, or with the
  // part before '=' for a long option, and apply returns std::nullopt on success.
  std::string_view name;
  bool takes_value;  // as "--name value" or "--name=value"; a flag otherwise
  Problem (*apply)(C& command, std::string_view value);  // value: empty for a flag
};

// The defaults of a Grammar: no positional arguments, nothing to check at the end.
template <typename C>
Problem no_positional(C&, std::string_view argument) {
  // The default positional handler: any argument that is not an option is a usage error, so the
  // subcommand takes no operands.
  return fmt::format("unexpected argument '{}'", argument);
}

template <typename C>
Problem no_check(const C&) {
  // The default final check accepts every command.
  return std::nullopt;
}

// How one subcommand reads its arguments into a C.
template <typename C>
struct Grammar {
  using Target = C;
  // Searched in order by exact name; the first matching entry wins, so a duplicated name would
  // hide the later entry.
  std::span<const Option<C>> options;
  // Returns a Problem to reject the argument. It may be called several times, so handlers that
  // accept a single operand must reject a second one themselves.
  Problem (*positional)(C& command, std::string_view argument) = no_positional<C>;
  // Sees the command only after every argument has been read. It is the place for rules that
  // depend on argument order or on a required operand being present.
  Problem (*check)(const C& command) = no_check<C>;  // after the last argument
};

// One entry of kSubcommands. parse is a plain function pointer, so grammars of different command
// types can share this one struct type.
struct Subcommand {
  std::string_view name;
  std::string_view usage;
  std::string_view help;  // after the usage line
  // Receives only the arguments after the subcommand's name.
  ParsedArguments (*parse)(const Subcommand& sub, std::span<const std::string_view> arguments);
};

// Each help literal starts with a newline, so the usage line and the body are separated by a blank
// line.
std::string help_text(const Subcommand& sub) { return fmt::format("Usage: {}\n{}", sub.usage, sub.help); }

// Three lines for stderr: the problem, the subcommand's usage line and a pointer to its --help.
// Example: "korvidctl: option '--timeout' needs a value".
UsageError usage_error(const Subcommand& sub, std::string_view message) {
  return {fmt::format("korvidctl: {}\nUsage: {}\nRun 'korvidctl {} --help' for details.\n", message, sub.usage,
                      sub.name)};
}

// The same shape as usage_error, for problems found before any subcommand is known.
UsageError program_usage_error(std::string_view message) {
  return {fmt::format("korvidctl: {}\nUsage: korvidctl COMMAND [OPTIONS]\nRun 'korvidctl --help' for the commands.\n",
                      message)};
}

// Reads the arguments of `sub` by its grammar: options with their values,
// positional arguments, and "--", after which every argument is positional.
// The grammar is a template argument so that every subcommand's parser has
// the same type and fits in Subcommand.
template <const auto& grammar>
ParsedArguments parse_subcommand(const Subcommand& sub, std::span<const std::string_view> arguments) {
  using C = typename std::remove_cvref_t<decltype(grammar)>::Target;
  // Default-constructed, so options that are not given keep the struct's defaults: for trigger,
  // action "add", scope "devices" and a 120-second timeout.
  C command;
  bool options_ended = false;
  // next is advanced inside the body because an option that takes a separate value also consumes
  // the following argument.
  for (std::size_t next = 0; next < arguments.size();) {
    const std::string_view argument = arguments[next++];
    Problem problem;
    // A lone "-" and anything not starting with '-' are positional, as is every argument after
    // "--". Example: "korvidctl info -" stores "-" as the device.
    if (options_ended || argument.size() < 2 || !argument.starts_with('-')) {
      problem = grammar.positional(command, argument);
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "-h" || argument == "--help") {
      // Help is returned where it appears. Arguments after it are never examined, but a problem in
      // an earlier argument has already produced a UsageError.
      return HelpRequest{help_text(sub)};
    } else {
      // Only long options take an inline value; "-x=1" is the name of an unknown option.
      const auto equals = argument.starts_with("--") ? argument.find('=') : std::string_view::npos;
      const std::string_view name = argument.substr(0, equals);
      // A linear search that compares each Option's name member with name through a projection.
      const auto option = std::ranges::find(grammar.options, name, &Option<C>::name);
      if (option == grammar.options.end()) {
        problem = fmt::format("unknown option '{}' for '{}'", name, sub.name);
      } else if (equals != std::string_view::npos) {
        // The inline value may be empty. "--timeout=" passes "" to set_timeout, which rejects it.
        // "--json-condition=" stores an empty string.
        problem = option->takes_value ? option->apply(command, argument.substr(equals + 1))
                                      : fmt::format("option '{}' takes no value", name);
      } else if (!option->takes_value) {
        problem = option->apply(command, {});
      } else if (next < arguments.size()) {
        // The next argument is taken as the value even when it starts with '-'. Example:
        // "--timeout --settle" gives set_timeout the value "--settle", which it rejects as a
        // time-out.
        problem = option->apply(command, arguments[next++]);
      } else {
        problem = fmt::format("option '{}' needs a value", name);
      }
    }
    // Parsing stops at the first problem, so only one error is ever reported.
    if (problem) return usage_error(sub, *problem);
  }
  // Runs only if every argument was accepted, so it sees the command exactly as it will be
  // returned.
  if (auto problem = grammar.check(command)) return usage_error(sub, *problem);
  // The concrete command struct becomes the matching alternative of Command, which in turn becomes
  // the Command alternative of ParsedArguments.
  return Command{std::move(command)};
}

// --timeout, the same wherever it is accepted.
template <typename C>
Problem set_timeout(C& command, std::string_view value) {
  // C must have a double member timeout_seconds; TriggerCommand and SettleCommand do.
  const auto seconds = parse_seconds(value);
  if (!seconds) return fmt::format("invalid time-out '{}' (a number of seconds above 0)", value);
  command.timeout_seconds = *seconds;
  return std::nullopt;
}
// One constant per command type, so trigger and settle share one definition of --timeout, and its
// check, in their tables.
template <typename C>
constexpr Option<C> kTimeoutOption{"--timeout", true, set_timeout<C>};

// A flag: sets its member of the command.
template <typename C, bool C::*flag>
Problem set_flag(C& command, std::string_view) {
  // flag is a pointer to a bool member, so one template serves every flag. Repeating a flag sets
  // it true again and has no other effect.
  command.*flag = true;
  return std::nullopt;
}

// --action, the same wherever it is accepted.
template <typename C>
Problem set_action(C& command, std::string_view value) {
  // Only the exact lowercase words are accepted; "Add" is rejected.
  if (value != "add" && value != "change" && value != "remove")
    return fmt::format("invalid action '{}' (use add, change or remove)", value);
  command.action = value;
  return std::nullopt;
}

// Every trigger option may be repeated. For scope, action and timeout the last value wins, while
// --subsystem accumulates.
constexpr Option<TriggerCommand> kTriggerOptions[] = {
    {"--scope", true,
     [](TriggerCommand& command, std::string_view value) -> Problem {
       // Only the exact words "devices" and "all" are accepted.
       if (value != "devices" && value != "all") return fmt::format("invalid scope '{}' (use devices or all)", value);
       command.scope = value;
       return std::nullopt;
     }},
    {"--action", true, set_action<TriggerCommand>},
    {"--subsystem", true,
     [](TriggerCommand& command, std::string_view value) -> Problem {
       // The length is checked against the IPC layer's limit, so an oversized name is reported
       // here as a usage error.
       if (value.empty() || value.size() > korvid::ipc::kMaxSubsystemNameBytes)
         return fmt::format("invalid subsystem '{}' (a name of 1 to {} bytes)", value,
                            korvid::ipc::kMaxSubsystemNameBytes);
       // The count is checked before the name is appended, so at most kMaxTriggerSubsystems names
       // are kept. Repeated names are neither merged nor skipped, so each one counts.
       if (command.subsystems.size() >= korvid::ipc::kMaxTriggerSubsystems)
         return fmt::format("too many subsystems (at most {})", korvid::ipc::kMaxTriggerSubsystems);
       command.subsystems.emplace_back(value);
       return std::nullopt;
     }},
    {"--settle", false, set_flag<TriggerCommand, &TriggerCommand::settle>},
    kTimeoutOption<TriggerCommand>,
};
// The default handlers apply, so any positional argument to trigger is an error.
constexpr Grammar<TriggerCommand> kTriggerGrammar{kTriggerOptions};

constexpr Subcommand kTrigger{
    "trigger",
    "korvidctl trigger [--scope devices|all] [--action add|change|remove] [--subsystem NAME]... [--settle] "
    "[--timeout SECONDS]",
    R"(
Makes the kernel announce existing devices again by having korvid write the
action into their "uevent" files in the sysfs tree, so that devices that
were present before the daemon started get their nodes, links and
registrations.

Options:
  --scope devices|all   every device that has a subsystem (default), or
                        those and then every other "uevent" file of sysfs
  --action ACTION       add (default), change or remove
  --subsystem NAME      only the devices of subsystem NAME (a bus or class,
                        such as block); repeat for more than one; with
                        --scope all, still devices only
  --settle              after the walk, wait until korvid has handled every
                        event the walk caused
  --timeout SECONDS     how long to wait for the daemon in all (default 120);
                        with --settle this includes connecting to a daemon
                        that is still starting
  -h, --help            show this help

Only root may trigger.
)",
    parse_subcommand<kTriggerGrammar>};

// settle accepts only --timeout, plus help and "--".
constexpr Option<SettleCommand> kSettleOptions[] = {kTimeoutOption<SettleCommand>};
constexpr Grammar<SettleCommand> kSettleGrammar{kSettleOptions};

constexpr Subcommand kSettle{"settle", "korvidctl settle [--timeout SECONDS]", R"(
Waits until korvid has received and completely handled every event the
kernel had sent when korvidctl asked: additions, changes and removals.

Options:
  --timeout SECONDS   give up after this long, with exit status 1 (default 120)
  -h, --help          show this help
)",
    parse_subcommand<kSettleGrammar>};

constexpr Option<ListCommand> kListOptions[] = {
    {"--json-condition", true,
     [](ListCommand& command, std::string_view value) -> Problem {
       // Stored exactly as given. No JSON check happens here, and an empty string counts as given.
       command.json_condition = std::string(value);
       return std::nullopt;
     }},
    {"--json", false, set_flag<ListCommand, &ListCommand::json>},
};
constexpr Grammar<ListCommand> kListGrammar{
    .options = kListOptions,
    .positional = [](ListCommand& command, std::string_view argument) -> Problem {
      // Only one CONDITION is accepted, so a second positional is rejected.
      if (command.condition) return fmt::format("unexpected argument '{}' (one condition only)", argument);
      command.condition = std::string(argument);
      return std::nullopt;
    },
    .check = [](const ListCommand& command) -> Problem {
      // Checked at the end because the two forms may come in either order. Example: "list
      // --json-condition '{}' X" stores X as the condition, and this check then rejects the pair.
      if (command.condition && command.json_condition)
        return "give the condition either as CONDITION or with --json-condition, not both";
      return std::nullopt;
    },
};

constexpr Subcommand kList{"list", "korvidctl list [CONDITION] [--json-condition JSON] [--json]", R"(
Prints the device paths of the registered devices that satisfy CONDITION,
one per line. CONDITION is written as in rule files, for example
  'All([Match("SUBSYSTEM", "block"), PartMatch("DEVNAME", "loop")])'
Without a condition every registered device is listed.

Options:
  --json-condition JSON   the condition in the daemon's JSON form instead,
                          for example '{"Match":["SUBSYSTEM","block"]}'
  --json                  print the result as one JSON array
  -h, --help              show this help
)",
    parse_subcommand<kListGrammar>};

// With every default in place, reload accepts only -h, --help and "--".
constexpr Grammar<ReloadCommand> kReloadGrammar{};

constexpr Subcommand kReload{"reload", "korvidctl reload", R"(
Makes the daemon read its rule files again. Problems in the files are
reported in the daemon's log; check files beforehand with 'korvidctl verify'.
Only root may reload.

Options:
  -h, --help   show this help
)",
    parse_subcommand<kReloadGrammar>};

constexpr Option<VerifyCommand> kVerifyOptions[] = {
    {"--verbose", false, set_flag<VerifyCommand, &VerifyCommand::verbose>},
    {"--strict", false, set_flag<VerifyCommand, &VerifyCommand::strict>},
};
constexpr Grammar<VerifyCommand> kVerifyGrammar{
    .options = kVerifyOptions,
    .positional = [](VerifyCommand& command, std::string_view argument) -> Problem {
      // Every positional is appended in the order given; duplicates are kept.
      command.paths.emplace_back(argument);
      return std::nullopt;
    },
    .check = [](const VerifyCommand& command) -> Problem {
      // At least one path is required.
      if (command.paths.empty()) return "no rule file or directory given";
      return std::nullopt;
    },
};

constexpr Subcommand kVerify{"verify", "korvidctl verify [--verbose] [--strict] FILE|DIR...", R"(
Checks rule files without a running daemon, with the daemon's own reader.
Every non-hidden regular file in a DIR is checked. Each error is printed on
stderr as FILE:LINE:COLUMN: message (or FILE: message when the file cannot be
read). Literal Match and PartMatch patterns are compiled as korvid compiles
them; one that does not compile is an error. Warnings, printed as
FILE:LINE:COLUMN: warning: message, point at operands korvid would misread:
a "|" outside parentheses in a pattern, a MODE it cannot parse, a relative
SYMLINKS path, an OWNER or GROUP unknown on this machine, unbalanced
template braces. The exit status is 1 when any file has errors.

Options:
  --verbose    print "FILE: ok" for every file that passes
  --strict     also exit with status 1 when there are warnings
  -h, --help   show this help
)",
    parse_subcommand<kVerifyGrammar>};

constexpr Option<InfoCommand> kInfoOptions[] = {
    {"--json", false, set_flag<InfoCommand, &InfoCommand::json>},
};
constexpr Grammar<InfoCommand> kInfoGrammar{
    .options = kInfoOptions,
    .positional = [](InfoCommand& command, std::string_view argument) -> Problem {
      // An empty device string means "not set". "info ''" therefore stores nothing visible, a
      // later positional is still accepted, and with none the check reports "no device given".
      if (!command.device.empty()) return fmt::format("unexpected argument '{}' (one device only)", argument);
      command.device = std::string(argument);
      return std::nullopt;
    },
    .check = [](const InfoCommand& command) -> Problem {
      if (command.device.empty()) return "no device given";
      return std::nullopt;
    },
};

constexpr Subcommand kInfo{"info", "korvidctl info DEVPATH|NODE [--json]", R"(
Prints the properties korvid keeps for a registered device, as the rules
left them, one KEY=value per line in key order. The device is named by its
DEVPATH (/devices/...) or by its node path (its DEVNODE, such as /dev/sda).
In SYMLINKS the links are separated by spaces. Only root may ask.

Options:
  --json       print the properties as one JSON object
  -h, --help   show this help
)",
    parse_subcommand<kInfoGrammar>};

// The empty options span leaves only -h, --help and "--". Because filter is optional, an empty
// argument still counts as given, unlike info's device.
constexpr Grammar<LogLevelCommand> kLogLevelGrammar{
    .options = {},
    .positional = [](LogLevelCommand& command, std::string_view argument) -> Problem {
      if (command.filter) return fmt::format("unexpected argument '{}' (one filter only)", argument);
      command.filter = std::string(argument);
      return std::nullopt;
    },
    .check = [](const LogLevelCommand& command) -> Problem {
      if (!command.filter) return "no filter given";
      return std::nullopt;
    },
};

constexpr Subcommand kLogLevel{"log-level", "korvidctl log-level FILTER", R"(
Replaces the daemon's log filter while it runs, without a restart (which
would empty its table of devices). FILTER is written as KORVID_LOG is, for
example 'debug' or 'warn,korvid::uevent=debug'. A filter with a bad
directive is refused and the old one stays. Only root may change it.

Options:
  -h, --help   show this help
)",
    parse_subcommand<kLogLevelGrammar>};

constexpr Option<MonitorCommand> kMonitorOptions[] = {
    {"--kernel", false, set_flag<MonitorCommand, &MonitorCommand::kernel>},
    {"--json", false, set_flag<MonitorCommand, &MonitorCommand::json>},
};
// No final check, so monitor without a condition is valid and uses every event.
constexpr Grammar<MonitorCommand> kMonitorGrammar{
    .options = kMonitorOptions,
    .positional = [](MonitorCommand& command, std::string_view argument) -> Problem {
      if (command.condition) return fmt::format("unexpected argument '{}' (one condition only)", argument);
      command.condition = std::string(argument);
      return std::nullopt;
    },
};

constexpr Option<TestCommand> kTestOptions[] = {
    {"--action", true, set_action<TestCommand>},
    {"--rules", true,
     [](TestCommand& command, std::string_view value) -> Problem {
       // Catches an empty directory, which can come from "--rules=" or "--rules ''". Each --rules
       // adds one more directory.
       if (value.empty()) return "option '--rules' needs a directory";
       command.rule_dirs.emplace_back(value);
       return std::nullopt;
     }},
    {"--run", false, set_flag<TestCommand, &TestCommand::run>},
    {"--json", false, set_flag<TestCommand, &TestCommand::json>},
};
constexpr Grammar<TestCommand> kTestGrammar{
    .options = kTestOptions,
    .positional = [](TestCommand& command, std::string_view argument) -> Problem {
      // Like info: an empty devpath means "not set", so a first argument "" leaves room for
      // another.
      if (!command.devpath.empty()) return fmt::format("unexpected argument '{}' (one device only)", argument);
      command.devpath = std::string(argument);
      return std::nullopt;
    },
    .check = [](const TestCommand& command) -> Problem {
      if (command.devpath.empty()) return "no device given";
      return std::nullopt;
    },
};

constexpr Subcommand kMonitor{"monitor", "korvidctl monitor [CONDITION] [--kernel] [--json]", R"(
Prints one line per event as korvid finishes handling it: the time, the
action, the device path and what was applied (owner, group, mode, links made
and removed, failures). CONDITION, written as in rule files, keeps only the
events whose properties after the rules satisfy it. Events that korvid drops
because this reader is slow are counted in the next line. Ctrl-C ends it
with status 0. Only root may monitor.

Options:
  --kernel     also print the kernel's own events as korvidctl receives them
               (marked KERNEL)
  --json       one JSON object per line instead
  -h, --help   show this help
)",
    parse_subcommand<kMonitorGrammar>};

constexpr Subcommand kTest{"test",
                           "korvidctl test DEVPATH [--action add|change|remove] [--rules DIR]... [--run] [--json]", R"(
Runs the rules over one device as the daemon would for an event, without a
daemon, and shows why each rule did or did not apply. The event is built from
the device's uevent file under the sysfs tree (KORVID_SYSFS_ROOT, default
/sys), with ACTION, DEVPATH, SUBSYSTEM, DEVROOT and DEVNODE as the daemon sets
them. Nothing in the device directory is touched, and commands are not run:
each prints "would run" with its text.

For each rule, FILE:LINE and whether its condition held (or its error); for
each action, its effect on the properties or its failure; at the end the
OWNER, GROUP, MODE, DEVNODE and SYMLINKS the daemon would apply (and, when
a network interface is added, the NAME it would rename it to). The exit
status is 1 when any rule failed.

Options:
  --action ACTION   add (default), change or remove
  --rules DIR       read the rule files of DIR only, instead of the daemon's
                    rule directories; may be given more than once
  --run             really run the commands of Command and UseProvider
  --json            print everything as one JSON object
  -h, --help        show this help
)",
    parse_subcommand<kTestGrammar>};

// Looked up by exact name; the names are distinct, so order does not change the result.
constexpr const Subcommand* kSubcommands[] = {&kTrigger, &kSettle,   &kList,    &kReload, &kInfo,
                                              &kLogLevel, &kMonitor, &kVerify, &kTest};

// Case-sensitive linear search; returns nullptr for an unknown name.
const Subcommand* find_subcommand(std::string_view name) {
  for (const Subcommand* sub : kSubcommands) {
    if (sub->name == name) return sub;
  }
  return nullptr;
}

}  // namespace

// from_chars accepts forms such as "0.5" and "1e3" but no leading whitespace or '+'. The whole
// text must be consumed, so "5s" fails, and empty text fails the conversion.
std::optional<double> parse_seconds(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The upper bound keeps the conversion to milliseconds far from overflow.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return std::nullopt;
  return seconds;
}

std::chrono::milliseconds to_duration(double seconds) {
  // Rounds up, so any accepted positive time gives at least one millisecond. Example: 0.0001 s is
  // 0.1 ms, and ceil makes it 1 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

ParsedArguments parse_arguments(std::span<const std::string_view> arguments) {
  // An empty command line is a usage error, not a request for help.
  if (arguments.empty()) return program_usage_error("no command given");
  const std::string_view first = arguments.front();
  const auto rest = arguments.subspan(1);
  // Program-level flags count only in first position; after a command name, -h and --help go to
  // that subcommand.
  if (first == "-h" || first == "--help") return HelpRequest{std::string(kProgramHelp)};
  if (first == "--version") return HelpRequest{"korvidctl " KORVIDCTL_VERSION "\n"};
  // "help CMD" needs exactly one known command name. "help trigger x" and "help nosuch" both
  // report "no help for ..." with every word that follows.
  if (first == "help") {
    if (rest.empty()) return HelpRequest{std::string(kProgramHelp)};
    if (const Subcommand* sub = find_subcommand(rest.front()); sub != nullptr && rest.size() == 1)
      return HelpRequest{help_text(*sub)};
    return program_usage_error(fmt::format("no help for '{}'", fmt::join(rest, " ")));
  }
  // The subcommand's parser gets the remaining arguments, without its own name.
  if (const Subcommand* sub = find_subcommand(first)) return sub->parse(*sub, rest);
  // Separates the wording for a mistyped option from that for a mistyped command; both are usage
  // errors.
  if (first.starts_with("-")) return program_usage_error(fmt::format("unknown option '{}'", first));
  return program_usage_error(fmt::format("unknown command '{}'", first));
}

}  // namespace korvidctl
