/*
 * Checks the command-line parser by passing argument lists to parse_arguments and looking at which
 * alternative of the returned variant comes back. An accepted line gives a Command, a rejected one
 * gives a UsageError, and help or version gives a HelpRequest. Every test is table-driven, and the
 * parse and describe helpers wrap the call and label failures. Accepted lines are compared against
 * fully built command values, so the defaults are pinned by the expected values: scope devices,
 * action add and a time-out of 120. Usage errors are checked either by their full text or by their
 * first line only.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvidctl {
namespace {

// Takes the vector by value so that a brace list such as {"--help"} can be passed straight in, as
// the help test does.
ParsedArguments parse(std::vector<std::string_view> arguments) { return parse_arguments(arguments); }

std::string describe(const std::vector<std::string_view>& arguments) {
  std::string text;
  // Appends a space after every argument, so {"list", "--json"} gives "list --json "; the result
  // only labels failed expectations.
  for (auto argument : arguments) text.append(argument).append(" ");
  return text;
}

// Subsystem names at and just past the daemon's limit of 64 bytes.
const std::string kLongestSubsystem(64, 'b');
// One byte past the limit, so the rejection row hits the boundary exactly. Both strings live at
// file scope so the string_views built from them in the tables stay valid while those tables are
// used.
const std::string kTooLongSubsystem(65, 'b');

// "trigger" and one --subsystem more than the daemon takes.
std::vector<std::string_view> sixty_five_subsystems() {
  std::vector<std::string_view> arguments{"trigger"};
  // Each pass appends the pair "--subsystem" "block", giving 1 + 65 * 2 = 131 arguments. Repeated
  // names are accepted (see the net, block, net row), so only the count can trip the limit.
  for (int i = 0; i < 65; ++i) arguments.insert(arguments.end(), {"--subsystem", "block"});
  return arguments;
}

// Besides defaults, the rows pin several parsing rules. A repeated --timeout keeps the last value,
// and exponent form is read (30 then 1e1 gives 10). --subsystem values keep their order and
// duplicates. Options may follow positionals. The first "--" ends option parsing. An option's
// value is taken from the next argument even when that argument looks like an option.
TEST(ParseArguments, AcceptedCommandLines) {
  const struct {
    std::vector<std::string_view> arguments;
    Command expected;
  } cases[] = {
      {{"trigger"}, TriggerCommand{}},
      {{"trigger", "--scope", "all", "--action", "change"}, TriggerCommand{"all", "change", false, 120}},
      {{"trigger", "--scope=devices", "--action=remove", "--settle", "--timeout=2.5"},
       TriggerCommand{"devices", "remove", true, 2.5}},
      {{"trigger", "--settle", "--timeout", "30", "--timeout", "1e1"}, TriggerCommand{"devices", "add", true, 10}},
      {{"trigger", "--subsystem", "block"}, TriggerCommand{"devices", "add", false, 120, {"block"}}},
      {{"trigger", "--subsystem=net", "--scope", "all", "--subsystem", "block", "--subsystem", "net"},
       TriggerCommand{"all", "add", false, 120, {"net", "block", "net"}}},
      {{"trigger", "--subsystem", std::string_view(kLongestSubsystem)},
       TriggerCommand{"devices", "add", false, 120, {std::string(kLongestSubsystem)}}},
      {{"settle"}, SettleCommand{120}},
      {{"settle", "--timeout", "0.25"}, SettleCommand{0.25}},
      {{"list"}, ListCommand{}},
      {{"list", "--json"}, ListCommand{std::nullopt, std::nullopt, true}},
      {{"list", R"(Match("SUBSYSTEM", "block"))", "--json"},
       ListCommand{R"(Match("SUBSYSTEM", "block"))", std::nullopt, true}},
      {{"list", "--json-condition", R"("True")"}, ListCommand{std::nullopt, R"("True")", false}},
      {{"list", "--json-condition=\"False\""}, ListCommand{std::nullopt, "\"False\"", false}},
      {{"list", "--", "-odd"}, ListCommand{"-odd", std::nullopt, false}},
      {{"reload"}, ReloadCommand{}},
      {{"info", "/devices/virtual/mem/null"}, InfoCommand{"/devices/virtual/mem/null", false}},
      {{"info", "--json", "/dev/sda"}, InfoCommand{"/dev/sda", true}},
      {{"log-level", "warn,korvid::uevent=debug"}, LogLevelCommand{"warn,korvid::uevent=debug"}},
      {{"log-level", "--", "-weird"}, LogLevelCommand{"-weird"}},
      {{"monitor"}, MonitorCommand{}},
      {{"monitor", R"(Match("SUBSYSTEM", "block"))", "--kernel", "--json"},
       MonitorCommand{R"(Match("SUBSYSTEM", "block"))", true, true}},
      {{"verify", "a.rules", "dir", "--verbose"}, VerifyCommand{{"a.rules", "dir"}, true}},
      {{"verify", "--", "--help"}, VerifyCommand{{"--help"}, false}},
      {{"verify", "--strict", "a.rules"}, VerifyCommand{{"a.rules"}, false, true}},
      {{"verify", "a", "--strict", "--verbose"}, VerifyCommand{{"a"}, true, true}},
      // A lone "-" is positional, and so is every "--" after the first.
      {{"verify", "-", "--", "--", "-h"}, VerifyCommand{{"-", "--", "-h"}, false}},
      {{"test", "/devices/virtual/mem/null"}, TestCommand{"/devices/virtual/mem/null", "add", {}, false, false}},
      {{"test", "--action", "change", "--rules", "a", "--rules=b", "--run", "--json", "/devices/x"},
       TestCommand{"/devices/x", "change", {"a", "b"}, true, true}},
      {{"test", "--", "-odd"}, TestCommand{"-odd", "add", {}, false, false}},
      // A value is the next argument even when it looks like an option.
      {{"list", "--json-condition", "--json"}, ListCommand{std::nullopt, "--json", false}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.arguments);
    // ASSERT stops the test at the first row that is not a Command, because std::get on the wrong
    // alternative would throw bad_variant_access.
    ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << describe(c.arguments);
    EXPECT_EQ(std::get<Command>(parsed), c.expected) << describe(c.arguments);
  }
}

// These rows compare whole messages of three lines, each ending in a newline. The first line is
// the error, the second is a usage line (generic, or the command's own once a command is known)
// and the third points to the matching --help.
TEST(ParseArguments, UsageErrorsNameTheProblemAndTheUsage) {
  const struct {
    std::vector<std::string_view> arguments;
    std::string expected;
  } cases[] = {
      {{}, "korvidctl: no command given\nUsage: korvidctl COMMAND [OPTIONS]\nRun 'korvidctl --help' for the commands.\n"},
      {{"frobnicate"},
       "korvidctl: unknown command 'frobnicate'\nUsage: korvidctl COMMAND [OPTIONS]\nRun 'korvidctl --help' for the commands.\n"},
      {{"--bogus"},
       "korvidctl: unknown option '--bogus'\nUsage: korvidctl COMMAND [OPTIONS]\nRun 'korvidctl --help' for the commands.\n"},
      {{"list", "--bogus"},
       "korvidctl: unknown option '--bogus' for 'list'\n"
       "Usage: korvidctl list [CONDITION] [--json-condition JSON] [--json]\n"
       "Run 'korvidctl list --help' for details.\n"},
      {{"settle", "--timeout"},
       "korvidctl: option '--timeout' needs a value\nUsage: korvidctl settle [--timeout SECONDS]\n"
       "Run 'korvidctl settle --help' for details.\n"},
      {{"reload", "now"},
       "korvidctl: unexpected argument 'now'\nUsage: korvidctl reload\nRun 'korvidctl reload --help' for details.\n"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << describe(c.arguments);
    EXPECT_EQ(std::get<UsageError>(parsed).text, c.expected);
  }

  // Every other bad command line is a usage error too; its first line says why.
  const struct {
    std::vector<std::string_view> arguments;
    // Only the first line is compared, so these rows pin the reason and leave the usage lines to
    // the table above.
    std::string first_line;
  } more[] = {
      {{"trigger", "--scope", "subsystem"}, "korvidctl: invalid scope 'subsystem' (use devices or all)"},
      {{"trigger", "--action", "Add"}, "korvidctl: invalid action 'Add' (use add, change or remove)"},
      {{"trigger", "--action="}, "korvidctl: invalid action '' (use add, change or remove)"},
      {{"trigger", "--settle=yes"}, "korvidctl: option '--settle' takes no value"},
      {{"trigger", "--subsystem"}, "korvidctl: option '--subsystem' needs a value"},
      {{"trigger", "--subsystem="}, "korvidctl: invalid subsystem '' (a name of 1 to 64 bytes)"},
      {{"trigger", "--subsystem", std::string_view(kTooLongSubsystem)},
       "korvidctl: invalid subsystem '" + std::string(kTooLongSubsystem) + "' (a name of 1 to 64 bytes)"},
      {sixty_five_subsystems(), "korvidctl: too many subsystems (at most 64)"},
      {{"trigger", "-s"}, "korvidctl: unknown option '-s' for 'trigger'"},
      {{"trigger", "extra"}, "korvidctl: unexpected argument 'extra'"},
      {{"settle", "--timeout", "0"}, "korvidctl: invalid time-out '0' (a number of seconds above 0)"},
      {{"settle", "--timeout", "-1"}, "korvidctl: invalid time-out '-1' (a number of seconds above 0)"},
      {{"settle", "--timeout", "10s"}, "korvidctl: invalid time-out '10s' (a number of seconds above 0)"},
      {{"trigger", "--timeout", "inf"}, "korvidctl: invalid time-out 'inf' (a number of seconds above 0)"},
      {{"trigger", "--timeout", "--settle"}, "korvidctl: invalid time-out '--settle' (a number of seconds above 0)"},
      {{"settle", "--timeout="}, "korvidctl: invalid time-out '' (a number of seconds above 0)"},
      {{"reload", "--timeout", "5"}, "korvidctl: unknown option '--timeout' for 'reload'"},
      {{"settle", "--help=1"}, "korvidctl: unknown option '--help' for 'settle'"},
      {{"trigger", "-s=1"}, "korvidctl: unknown option '-s=1' for 'trigger'"},
      {{"settle", "--", "--timeout"}, "korvidctl: unexpected argument '--timeout'"},
      {{"info"}, "korvidctl: no device given"},
      {{"monitor", "a", "b"}, "korvidctl: unexpected argument 'b' (one condition only)"},
      {{"info", "/a", "/b"}, "korvidctl: unexpected argument '/b' (one device only)"},
      {{"log-level"}, "korvidctl: no filter given"},
      {{"log-level", "debug", "warn"}, "korvidctl: unexpected argument 'warn' (one filter only)"},
      {{"list", "--json-condition"}, "korvidctl: option '--json-condition' needs a value"},
      {{"verify", "--verbose=1", "a"}, "korvidctl: option '--verbose' takes no value"},
      {{"verify", "--strict=yes", "a"}, "korvidctl: option '--strict' takes no value"},
      {{"list", "a", "b"}, "korvidctl: unexpected argument 'b' (one condition only)"},
      {{"list", "True", "--json-condition", "\"True\""},
       "korvidctl: give the condition either as CONDITION or with --json-condition, not both"},
      {{"list", "--json=1"}, "korvidctl: option '--json' takes no value"},
      {{"verify"}, "korvidctl: no rule file or directory given"},
      {{"verify", "--verbose"}, "korvidctl: no rule file or directory given"},
      {{"test"}, "korvidctl: no device given"},
      {{"test", "--run"}, "korvidctl: no device given"},
      {{"test", "/a", "/b"}, "korvidctl: unexpected argument '/b' (one device only)"},
      {{"test", "--action", "move", "/a"}, "korvidctl: invalid action 'move' (use add, change or remove)"},
      {{"test", "--rules"}, "korvidctl: option '--rules' needs a value"},
      {{"test", "--rules=", "/a"}, "korvidctl: option '--rules' needs a directory"},
      {{"test", "--json=1", "/a"}, "korvidctl: option '--json' takes no value"},
      {{"test", "--dry", "/a"}, "korvidctl: unknown option '--dry' for 'test'"},
      {{"help", "nothing"}, "korvidctl: no help for 'nothing'"},
      {{"help", "list", "extra"}, "korvidctl: no help for 'list extra'"},
  };
  // Notable rows: "--timeout --settle" consumes --settle as the value and rejects it as a
  // time-out. "--help=1" counts as an unknown option. An argument after "--" is positional even if
  // it spells an option. 0, negatives, "inf", units and an empty value are all rejected as
  // time-outs.
  for (const auto& c : more) {
    const auto parsed = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << describe(c.arguments);
    const std::string& text = std::get<UsageError>(parsed).text;
    // substr(0, npos) gives the whole text when there is no newline, so a one-line message still
    // compares in full; "a\nb" yields "a".
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << describe(c.arguments);
  }
}

// The program help must start with the generic usage line and contain the line "  3  no daemon is
// listening".
TEST(ParseArguments, HelpForTheProgramAndEachCommand) {
  const auto program = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<HelpRequest>(program));
  const std::string& text = std::get<HelpRequest>(program).text;
  EXPECT_TRUE(text.starts_with("Usage: korvidctl COMMAND [OPTIONS]\n"));
  EXPECT_NE(text.find("  3  no daemon is listening\n"), std::string::npos) << text;
  // Compares whole ParsedArguments values, so -h and a bare help must give the same alternative
  // and the same text as --help.
  EXPECT_EQ(parse({"-h"}), program);
  EXPECT_EQ(parse({"help"}), program);
  // --version also comes back as a HelpRequest; only its "korvidctl " prefix is checked, so the
  // rest of the text can change freely.
  const auto version = parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<HelpRequest>(version));
  EXPECT_TRUE(std::get<HelpRequest>(version).text.starts_with("korvidctl ")) << std::get<HelpRequest>(version).text;

  // Each command's help must begin with the same usage line its usage errors print, and must list
  // the -h, --help option.
  const struct {
    std::string_view command;
    std::string usage;
  } commands[] = {
      {"trigger",
       "Usage: korvidctl trigger [--scope devices|all] [--action add|change|remove] [--subsystem NAME]... [--settle] "
       "[--timeout SECONDS]\n"},
      {"settle", "Usage: korvidctl settle [--timeout SECONDS]\n"},
      {"list", "Usage: korvidctl list [CONDITION] [--json-condition JSON] [--json]\n"},
      {"reload", "Usage: korvidctl reload\n"},
      {"verify", "Usage: korvidctl verify [--verbose] [--strict] FILE|DIR...\n"},
      {"test", "Usage: korvidctl test DEVPATH [--action add|change|remove] [--rules DIR]... [--run] [--json]\n"},
  };
  for (const auto& c : commands) {
    // Three spellings per command, COMMAND --help, COMMAND -h and help COMMAND, must all give help
    // with the same usage prefix.
    for (const auto& arguments : std::vector<std::vector<std::string_view>>{
             {c.command, "--help"}, {c.command, "-h"}, {"help", c.command}}) {
      const auto parsed = parse(arguments);
      ASSERT_TRUE(std::holds_alternative<HelpRequest>(parsed)) << describe(arguments);
      const std::string& help = std::get<HelpRequest>(parsed).text;
      EXPECT_TRUE(help.starts_with(c.usage)) << help;
      EXPECT_NE(help.find("  -h, --help"), std::string::npos) << help;
    }
  }
}

}  // namespace
}  // namespace korvidctl
