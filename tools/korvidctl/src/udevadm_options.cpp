/*
 * Turns the arguments of korvidctl run as udevadm into one command value, a help text or a usage
 * error. parse_arguments picks the verb and hands the rest to parse_verb with that verb's Grammar.
 * A Grammar is a table of options whose apply callbacks fill one fresh command struct, plus an
 * optional positional callback for non-option arguments and an optional check that runs after
 * every argument is consumed. Any problem text returned by these callbacks becomes a UsageError
 * naming the verb. Each grammar is a function-local static, built on first use and shared by later
 * calls.
 */
#include "udevadm_options.hpp"

#include <functional>

#include <fmt/format.h>

namespace korvidctl::udevadm {
namespace {

using Problem = std::optional<std::string>;

// Returned as a HelpRequest only when -h or --help stands in place of the verb; after a verb, that
// verb's own text is returned instead.
constexpr std::string_view kProgramHelp = R"(Usage: udevadm COMMAND [OPTIONS]

korvidctl run as udevadm: the classic command line over the korvid daemon.

Commands:
  settle    wait until korvid has handled every queued event
  trigger   make the kernel announce devices again
  control   reload rules, set the log level, check that korvid answers
  info      print what korvid stores about devices

Options:
  -h, --help     show this help, or a command's help after the command
  -V, --version  print the libudev version this front end answers to (252)

Exit status: 0 success, 1 failure or time-out, 2 usage error or a command
korvid's front end does not support, 3 no daemon is listening.
)";

constexpr std::string_view kSettleHelp = R"(Usage: udevadm settle [OPTIONS]

Waits until korvid has handled every event the kernel has sent.

  -t, --timeout=SECONDS       give up after SECONDS (default 120); 0 does not
                              wait: the exit status tells whether the queue
                              is empty now
  -E, --exit-if-exists=FILE   succeed at once when FILE exists
  -h, --help                  show this help
)";

constexpr std::string_view kTriggerHelp = R"(Usage: udevadm trigger [OPTIONS] [DEVICE...]

Writes ACTION into the uevent file of each chosen device, so that the kernel
announces it again. DEVICE: /sys/..., a devpath or /dev/NODE; named devices
are triggered instead of the walk of sysfs.

  -t, --type=devices|subsystems    what to walk (default devices)
  -c, --action=ACTION              add, remove, change (default), move,
                                   online, offline, bind or unbind
  -s, --subsystem-match=GLOB       only devices of a matching subsystem
  -S, --subsystem-nomatch=GLOB     no devices of a matching subsystem
  -a, --attr-match=ATTR[=GLOB]     only devices whose attribute matches
  -A, --attr-nomatch=ATTR[=GLOB]   no devices whose attribute matches
  -p, --property-match=KEY=GLOB    only devices with a matching property
  -g, --tag-match=TAG              only devices korvid has tagged with TAG
  -y, --sysname-match=GLOB         only devices of a matching name
      --name-match=NODE            the device of a node, as a DEVICE
  -b, --parent-match=DEVPATH       only that device and those below it
  -w, --settle                     then wait until korvid has handled all
  -n, --dry-run                    write nothing
  -v, --verbose                    print the path of each chosen device
  -h, --help                       show this help
)";

// The parser accepts -e and sets the exit flag like any other flag; nothing here turns it down.
constexpr std::string_view kControlHelp = R"(Usage: udevadm control OPTION...

  -R, --reload              make korvid read its rule files again
  -l, --log-level=LEVEL     emerg, alert, crit, err, warning, notice, info,
                            debug or 0..7
      --ping                check that korvid answers
  -s, --stop-exec-queue     accepted; korvid has no queue to stop
  -S, --start-exec-queue    accepted; korvid has no queue to start
  -e, --exit                refused: korvid is stopped by its service manager
  -t, --timeout=SECONDS     give up on korvid after SECONDS (default 60)
  -h, --help                show this help
)";

// -n, -p and bare arguments all append to the same devices list, so their relative order on the
// command line is kept.
constexpr std::string_view kInfoHelp = R"(Usage: udevadm info [OPTIONS] [DEVICE...]

Prints what korvid stores about a device. DEVICE: /dev/NODE, /sys/... or a
devpath.

  -q, --query=TYPE          property, name, symlink, path or all (default)
  -n, --name=NODE           the device of a node (/dev may be left out)
  -p, --path=DEVPATH        the device of a devpath (/sys may be left out)
  -r, --root                absolute node and link paths
  -x, --export              property values quoted for a shell
  -P, --export-prefix=P     put P before each property name
      --property=NAME[,...] only these properties
      --value               only the properties' values
  -e, --export-db           every device korvid knows
  -h, --help                show this help
)";

// One entry of a verb's option table. long_name includes the leading "--" and is compared whole
// against the text before any '='. A short_name of 0 makes the option reachable by its long form
// only.
template <typename C>
struct Option {
  std::string_view long_name;
  char short_name;  // 0: none
  bool takes_value;
  // Gets the value, which is empty for options without one, and returns nullopt on success or a
  // problem text that parse_verb wraps with usage().
  std::function<Problem(C&, std::string_view)> apply;
};

// verb names the command in error messages. When positional is empty, any non-option argument is
// an error. check sees the finished command, so it catches rules that no single option can enforce
// alone.
template <typename C>
struct Grammar {
  std::string_view verb;
  std::string_view help;
  std::vector<Option<C>> options;
  std::function<Problem(C&, std::string_view)> positional;  // empty: none taken
  std::function<Problem(const C&)> check;                   // empty: nothing to check
};

// For example, usage("info", "no device given") gives "udevadm info: no device given (see 'udevadm
// info --help')" followed by a newline.
UsageError usage(std::string_view verb, std::string_view problem) {
  return UsageError{fmt::format("udevadm {}: {} (see 'udevadm {} --help')\n", verb, problem, verb)};
}

// Walks the arguments left to right, so options and positional arguments may be interleaved. The
// first problem returns at once, and later arguments are never looked at.
template <typename C>
ParsedArguments parse_verb(const Grammar<C>& grammar, std::span<const std::string_view> arguments) {
  C command;
  auto find_long = [&](std::string_view name) -> const Option<C>* {
    for (const auto& option : grammar.options)
      if (option.long_name == name) return &option;
    return nullptr;
  };
  auto find_short = [&](char name) -> const Option<C>* {
    // The non-zero test keeps long-only options, whose short_name is 0, from matching a NUL byte
    // inside an argument.
    for (const auto& option : grammar.options)
      if (option.short_name != 0 && option.short_name == name) return &option;
    return nullptr;
  };
  auto positional = [&](std::string_view argument) -> Problem {
    if (!grammar.positional) return fmt::format("unexpected argument '{}'", argument);
    return grammar.positional(command, argument);
  };
  // Set by "--". After it every argument, even "-h" or one starting with '-', goes to positional.
  bool options_end = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    Problem problem;
    // A lone "-" and anything not starting with '-', such as "sda", count as positional.
    if (options_end || argument == "-" || !argument.starts_with('-')) {
      problem = positional(argument);
    } else if (argument == "--") {
      options_end = true;
    } else if (argument == "-h" || argument == "--help") {
      // Returns before check runs, so "control -h" alone yields help rather than "no option
      // given". Anything parsed so far is dropped.
      return HelpRequest{std::string(grammar.help)};
    } else if (argument.starts_with("--")) {
      // For "--timeout=5", name is "--timeout" and the value is "5". Without '=', equals is npos
      // and name keeps the whole argument.
      const std::size_t equals = argument.find('=');
      const std::string_view name = argument.substr(0, equals);
      const Option<C>* option = find_long(name);
      if (option == nullptr) return usage(grammar.verb, fmt::format("unknown option '{}'", name));
      std::string_view value;
      if (option->takes_value) {
        if (equals != std::string_view::npos) {
          // The text after '=' may be empty. "--exit-if-exists=" passes "" to apply, which
          // settle's handler rejects.
          value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
          // The next argument is taken as the value even if it starts with '-'. "--timeout --help"
          // passes "--help" to set_timeout.
          value = arguments[++i];
        } else {
          return usage(grammar.verb, fmt::format("option '{}' needs a value", name));
        }
      } else if (equals != std::string_view::npos) {
        // A flag given a value, such as "--settle=yes", is an error rather than being ignored.
        return usage(grammar.verb, fmt::format("option '{}' takes no value", name));
      }
      problem = option->apply(command, value);
    } else {
      // One short option with its value attached or following, or a bundle of flags.
      for (std::size_t at = 1; at < argument.size() && !problem; ++at) {
        const Option<C>* option = find_short(argument[at]);
        if (option == nullptr)
          return usage(grammar.verb, fmt::format("unknown option '-{}'", argument[at]));
        if (!option->takes_value) {
          problem = option->apply(command, {});
          continue;
        }
        // The rest of the argument is the value, so "-cadd" gives "add" to --action.
        std::string_view value = argument.substr(at + 1);
        if (value.empty()) {
          // With nothing attached, "-c add" takes the following argument. A trailing "-c" with
          // nothing after it is a usage error.
          if (i + 1 >= arguments.size())
            return usage(grammar.verb, fmt::format("option '-{}' needs a value", argument[at]));
          value = arguments[++i];
        }
        problem = option->apply(command, value);
        // The attached rest was this option's value, so no letters are left to read as further
        // flags.
        break;
      }
    }
    if (problem) return usage(grammar.verb, *problem);
  }
  // Runs only when every argument parsed without a problem.
  if (grammar.check)
    if (auto problem = grammar.check(command)) return usage(grammar.verb, *problem);
  return Command(std::move(command));
}

// The value is ignored, and repeating the flag changes nothing.
template <typename C, bool C::*member>
Problem flag(C& command, std::string_view) {
  command.*member = true;
  return std::nullopt;
}

// Each occurrence adds one entry: "-s block -s net" stores two globs.
template <typename C, std::vector<std::string> C::*member>
Problem append(C& command, std::string_view value) {
  (command.*member).emplace_back(value);
  return std::nullopt;
}

// Seconds as the classic tool takes them: 0 and above.
template <typename C>
Problem set_timeout(C& command, std::string_view value) {
  // The texts "0" and "0.0" are set directly, without going through parse_seconds.
  if (value == "0" || value == "0.0") {
    command.timeout_seconds = 0;
    return std::nullopt;
  }
  // Any other text must be accepted by parse_seconds, or the quoted value is reported as an
  // invalid time-out.
  const auto seconds = parse_seconds(value);
  if (!seconds) return fmt::format("invalid time-out '{}' (a number of seconds, 0 or more)", value);
  command.timeout_seconds = *seconds;
  return std::nullopt;
}

// Splits at the first '='. "size=0" gives name "size" and glob "0". "removable" has no value,
// which means a presence test. "a=b=c" gives name "a" and glob "b=c". "a=" gives an empty glob.
AttributeMatch attribute_match(std::string_view value) {
  const std::size_t equals = value.find('=');
  if (equals == std::string_view::npos) return AttributeMatch{std::string(value), std::nullopt};
  return AttributeMatch{std::string(value.substr(0, equals)), std::string(value.substr(equals + 1))};
}

// settle has no positional callback and no check, so any bare argument is an error.
const Grammar<SettleCommand>& settle_grammar() {
  static const Grammar<SettleCommand> grammar{
      "settle",
      kSettleHelp,
      {
          {"--timeout", 't', true, set_timeout<SettleCommand>},
          {"--exit-if-exists", 'E', true,
           [](SettleCommand& c, std::string_view v) -> Problem {
             // An empty FILE, as in "-E ''", is refused.
             if (v.empty()) return "option '--exit-if-exists' needs a file name";
             c.exit_if_exists = std::string(v);
             return std::nullopt;
           }},
          // Accepted and ignored by the classic tool as well.
          {"--seq-start", 's', true, [](SettleCommand&, std::string_view) -> Problem { return std::nullopt; }},
          {"--seq-end", 'e', true, [](SettleCommand&, std::string_view) -> Problem { return std::nullopt; }},
          {"--quiet", 'q', false, [](SettleCommand&, std::string_view) -> Problem { return std::nullopt; }},
      },
      {},
      {}};
  return grammar;
}

// --action compares against these exactly and case-sensitively.
constexpr std::string_view kActions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};

// Bare arguments and --name-match both fill devices. Every match list accumulates across repeats.
const Grammar<TriggerCommand>& trigger_grammar() {
  using T = TriggerCommand;
  static const Grammar<T> grammar{
      "trigger",
      kTriggerHelp,
      {
          {"--type", 't', true,
           [](T& c, std::string_view v) -> Problem {
             if (v != "devices" && v != "subsystems")
               return fmt::format("invalid type '{}' (use devices or subsystems)", v);
             c.type = std::string(v);
             return std::nullopt;
           }},
          {"--action", 'c', true,
           [](T& c, std::string_view v) -> Problem {
             for (auto action : kActions)
               if (v == action) {
                 c.action = std::string(v);
                 return std::nullopt;
               }
             return fmt::format("invalid action '{}' (use add, remove, change, move, online, offline, bind or "
                                "unbind)",
                                v);
           }},
          {"--subsystem-match", 's', true, append<T, &T::subsystem_match>},
          {"--subsystem-nomatch", 'S', true, append<T, &T::subsystem_nomatch>},
          {"--attr-match", 'a', true,
           [](T& c, std::string_view v) -> Problem {
             c.attr_match.push_back(attribute_match(v));
             return std::nullopt;
           }},
          {"--attr-nomatch", 'A', true,
           [](T& c, std::string_view v) -> Problem {
             c.attr_nomatch.push_back(attribute_match(v));
             return std::nullopt;
           }},
          {"--property-match", 'p', true,
           [](T& c, std::string_view v) -> Problem {
             // Splits at the first '='. "x" and "=x" are refused, while "KEY=" is kept with an
             // empty glob.
             const std::size_t equals = v.find('=');
             if (equals == std::string_view::npos || equals == 0)
               return fmt::format("invalid property match '{}' (use KEY=VALUE)", v);
             c.property_match.emplace_back(v.substr(0, equals), v.substr(equals + 1));
             return std::nullopt;
           }},
          {"--tag-match", 'g', true, append<T, &T::tag_match>},
          {"--sysname-match", 'y', true, append<T, &T::sysname_match>},
          {"--name-match", 0, true, append<T, &T::devices>},
          {"--parent-match", 'b', true, append<T, &T::parent_match>},
          {"--settle", 'w', false, flag<T, &T::settle>},
          {"--dry-run", 'n', false, flag<T, &T::dry_run>},
          {"--verbose", 'v', false, flag<T, &T::verbose>},
      },
      append<T, &T::devices>,
      {}};
  return grammar;
}

const Grammar<ControlCommand>& control_grammar() {
  using C = ControlCommand;
  static const Grammar<C> grammar{
      "control",
      kControlHelp,
      {
          {"--reload", 'R', false, flag<C, &C::reload>},
          {"--reload-rules", 0, false, flag<C, &C::reload>},  // the old spelling
          {"--exit", 'e', false, flag<C, &C::exit>},
          {"--ping", 0, false, flag<C, &C::ping>},
          {"--stop-exec-queue", 's', false, flag<C, &C::queue_switch>},
          {"--start-exec-queue", 'S', false, flag<C, &C::queue_switch>},
          {"--log-level", 'l', true,
           [](C& c, std::string_view v) -> Problem {
             // --log-level and --log-priority share this mapping and differ only in their message.
             // Each one overwrites log_filter, so the last one given wins.
             auto filter = log_filter_of_level(v);
             if (!filter)
               return fmt::format("invalid log level '{}' (use emerg, alert, crit, err, warning, notice, info, debug "
                                  "or 0..7)",
                                  v);
             c.log_filter = std::move(filter);
             return std::nullopt;
           }},
          {"--log-priority", 0, true,
           [](C& c, std::string_view v) -> Problem {
             auto filter = log_filter_of_level(v);
             if (!filter) return fmt::format("invalid log level '{}'", v);
             c.log_filter = std::move(filter);
             return std::nullopt;
           }},
          {"--timeout", 't', true, set_timeout<C>},
      },
      {},
      [](const C& c) -> Problem {
        // At least one action is required. "--timeout 5" on its own is rejected here.
        if (!c.reload && !c.exit && !c.ping && !c.queue_switch && !c.log_filter) return "no option given";
        return std::nullopt;
      }};
  return grammar;
}

const Grammar<InfoCommand>& info_grammar() {
  using I = InfoCommand;
  static const Grammar<I> grammar{
      "info",
      kInfoHelp,
      {
          {"--query", 'q', true,
           [](I& c, std::string_view v) -> Problem {
             // "env" is taken as another spelling of property. A repeated -q keeps the last value.
             if (v == "property" || v == "env") c.query = Query::property;
             else if (v == "name") c.query = Query::name;
             else if (v == "symlink") c.query = Query::symlink;
             else if (v == "path") c.query = Query::path;
             else if (v == "all") c.query = Query::all;
             else return fmt::format("invalid query '{}' (use property, name, symlink, path or all)", v);
             return std::nullopt;
           }},
          {"--name", 'n', true, append<I, &I::devices>},
          {"--path", 'p', true, append<I, &I::devices>},
          {"--root", 'r', false, flag<I, &I::root>},
          {"--export", 'x', false, flag<I, &I::export_quoted>},
          {"--export-prefix", 'P', true,
           [](I& c, std::string_view v) -> Problem {
             // A later -P replaces an earlier one.
             c.export_prefix = std::string(v);
             return std::nullopt;
           }},
          {"--property", 0, true,
           [](I& c, std::string_view v) -> Problem {
             // Splits on commas and drops empty pieces, so "A,,B," adds A and B. Repeated
             // --property options accumulate.
             while (!v.empty()) {
               // When no comma is left, find gives npos and min caps it at the size, so the last
               // piece is taken whole.
               const std::size_t comma = std::min(v.find(','), v.size());
               if (comma > 0) c.properties.emplace_back(v.substr(0, comma));
               // After the last piece, min keeps remove_prefix from going past the end.
               v.remove_prefix(std::min(comma + 1, v.size()));
             }
             return std::nullopt;
           }},
          {"--value", 0, false, flag<I, &I::value_only>},
          {"--export-db", 'e', false, flag<I, &I::export_db>},
      },
      append<I, &I::devices>,
      [](const I& c) -> Problem {
        // --export-db lists everything, so it refuses device arguments, and without it at least
        // one device is needed.
        if (c.export_db && !c.devices.empty()) return "--export-db takes no device";
        if (!c.export_db && c.devices.empty()) return "no device given";
        return std::nullopt;
      }};
  return grammar;
}

// Verbs of the classic tool that this front end does not have.
constexpr std::string_view kUnsupportedVerbs[] = {"monitor", "test", "test-builtin", "wait", "lock",
                                                  "verify",  "cat",  "hwdb",         "osd"};

}  // namespace

// Exact, case-sensitive matching. 0–3 and emerg/alert/crit/err map to "error", 4/warning to
// "warn", 5–6/notice/info to "info", and 7/debug to "debug". "ERR", "8" and "03" all give nullopt.
std::optional<std::string> log_filter_of_level(std::string_view level) {
  if (level == "emerg" || level == "alert" || level == "crit" || level == "err" || level == "0" || level == "1" ||
      level == "2" || level == "3")
    return "error";
  if (level == "warning" || level == "4") return "warn";
  if (level == "notice" || level == "info" || level == "5" || level == "6") return "info";
  if (level == "debug" || level == "7") return "debug";
  return std::nullopt;
}

// Help and version are recognised only in the verb position. After a verb they go to parse_verb,
// which handles -h but not -V.
ParsedArguments parse_arguments(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return UsageError{"udevadm: no command given (see 'udevadm --help')\n"};
  const std::string_view verb = arguments.front();
  const auto rest = arguments.subspan(1);
  if (verb == "-h" || verb == "--help") return HelpRequest{std::string(kProgramHelp)};
  // Printed as "252" followed by a newline.
  if (verb == "-V" || verb == "--version") return HelpRequest{fmt::format("{}\n", kVersion)};
  if (verb == "settle") return parse_verb(settle_grammar(), rest);
  if (verb == "trigger") return parse_verb(trigger_grammar(), rest);
  if (verb == "control") return parse_verb(control_grammar(), rest);
  if (verb == "info") return parse_verb(info_grammar(), rest);
  // A known name of the classic tool gets its own message, distinct from an unknown command.
  for (auto unsupported : kUnsupportedVerbs)
    if (verb == unsupported)
      return UsageError{fmt::format("udevadm: '{}' is not supported by korvid's front end\n", verb)};
  // "udevadm --foo" is reported as an unknown option, and "udevadm foo" as an unknown command.
  if (verb.starts_with('-'))
    return UsageError{fmt::format("udevadm: unknown option '{}' (see 'udevadm --help')\n", verb)};
  return UsageError{fmt::format("udevadm: unknown command '{}' (see 'udevadm --help')\n", verb)};
}

}  // namespace korvidctl::udevadm
