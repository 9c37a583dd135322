// The udevadm front end's command line, as maintainer scripts, initramfs
// hooks and cloud-init write it.
#include "udevadm_options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvidctl::udevadm {
namespace {

ParsedArguments parse(std::vector<std::string_view> arguments) { return parse_arguments(arguments); }

// Rebuilds the line as typed, so {"settle", "-t5"} gives "udevadm settle -t5"; the result is used
// only in failure messages.
std::string describe(const std::vector<std::string_view>& arguments) {
  std::string text = "udevadm";
  for (auto argument : arguments) text.append(" ").append(argument);
  return text;
}

// Leaves every other field default-constructed; with no file given, exit_if_exists stays empty as
// for a line without -E.
SettleCommand settle_for(double seconds, std::optional<std::string> file = std::nullopt) {
  SettleCommand command;
  command.timeout_seconds = seconds;
  command.exit_if_exists = std::move(file);
  return command;
}

// Each builder starts from a default-constructed command and applies a captureless lambda, which
// converts to this function pointer. As a result, a row names only the fields its arguments
// change.
TriggerCommand trigger(void (*edit)(TriggerCommand&)) {
  TriggerCommand command;
  edit(command);
  return command;
}

ControlCommand control(void (*edit)(ControlCommand&)) {
  ControlCommand command;
  edit(command);
  return command;
}

InfoCommand info(void (*edit)(InfoCommand&)) {
  InfoCommand command;
  edit(command);
  return command;
}

// The rows pin udevadm's option forms. A long option takes its value after "=" or as the next
// argument, and a short one takes it separately or attached (-t5, -qpath). Bundled short flags
// work, with -nvw setting dry run, verbose and settle. Repeatable match options append in
// command-line order.
TEST(UdevadmArguments, ScriptCallLines) {
  const struct {
    std::vector<std::string_view> arguments;
    Command expected;
  } cases[] = {
      {{"settle"}, settle_for(120)},
      {{"settle", "--timeout=10"}, settle_for(10)},
      {{"settle", "-t", "0"}, settle_for(0)},
      {{"settle", "-t5"}, settle_for(5)},
      {{"settle", "--timeout", "2.5", "-E", "/run/x"}, settle_for(2.5, "/run/x")},
      {{"settle", "--exit-if-exists=/dev/sda1"}, settle_for(120, "/dev/sda1")},
      {{"trigger", "--action=change", "--subsystem-match=block"}, trigger([](TriggerCommand& c) {
         c.action = "change";
         c.subsystem_match = {"block"};
       })},
      {{"trigger", "--type=subsystems", "--action=add"}, trigger([](TriggerCommand& c) {
         c.type = "subsystems";
         c.action = "add";
       })},
      {{"trigger", "-c", "add", "-s", "net", "--settle"}, trigger([](TriggerCommand& c) {
         c.action = "add";
         c.subsystem_match = {"net"};
         c.settle = true;
       })},
      {{"trigger", "--sysname-match=loop*"}, trigger([](TriggerCommand& c) { c.sysname_match = {"loop*"}; })},
      {{"trigger", "-S", "usb", "--subsystem-nomatch", "pci", "-a", "size", "--attr-match=ro=0", "-A",
        "removable=1", "-p", "ID_FS_TYPE=ext4", "-g", "systemd", "-b", "/sys/devices/virtual", "-nvw"},
       trigger([](TriggerCommand& c) {
         c.subsystem_nomatch = {"usb", "pci"};
         // "-a size" has no "=" and so gives an attribute with a nullopt value. -a and
         // --attr-match fill the same list in the order given.
         c.attr_match = {{"size", std::nullopt}, {"ro", "0"}};
         c.attr_nomatch = {{"removable", "1"}};
         c.property_match = {{"ID_FS_TYPE", "ext4"}};
         c.tag_match = {"systemd"};
         c.parent_match = {"/sys/devices/virtual"};
         c.dry_run = c.verbose = c.settle = true;
       })},
      {{"trigger", "--name-match=/dev/null", "/sys/class/mem/zero", "--", "-odd"}, trigger([](TriggerCommand& c) {
         // --name-match, positional paths and anything after "--" all land in devices, in
         // command-line order.
         c.devices = {"/dev/null", "/sys/class/mem/zero", "-odd"};
       })},
      {{"info", "-q", "property", "-n", "/dev/sda"}, info([](InfoCommand& c) {
         c.query = Query::property;
         c.devices = {"/dev/sda"};
       })},
      {{"info", "--query=symlink", "--name=sda", "--root"}, info([](InfoCommand& c) {
         c.query = Query::symlink;
         c.root = true;
         c.devices = {"sda"};
       })},
      {{"info", "--export-db"}, info([](InfoCommand& c) { c.export_db = true; })},
      {{"info", "-x", "-P", "DEV_", "--property=DEVNAME,ID_FS_TYPE", "--value", "-p", "/devices/virtual/mem/null"},
       info([](InfoCommand& c) {
         c.export_quoted = c.value_only = true;
         c.export_prefix = "DEV_";
         c.properties = {"DEVNAME", "ID_FS_TYPE"};
         c.devices = {"/devices/virtual/mem/null"};
       })},
      {{"info", "-qpath", "/sys/class/net/lo"}, info([](InfoCommand& c) {
         c.query = Query::path;
         c.devices = {"/sys/class/net/lo"};
       })},
      {{"control", "--reload"}, control([](ControlCommand& c) { c.reload = true; })},
      {{"control", "--reload-rules"}, control([](ControlCommand& c) { c.reload = true; })},
      {{"control", "-R", "-t", "5"}, control([](ControlCommand& c) {
         // -R is the short form of --reload, and --reload-rules sets the same flag; -t fills the
         // control time-out.
         c.reload = true;
         c.timeout_seconds = 5;
       })},
      {{"control", "--log-level=debug"}, control([](ControlCommand& c) { c.log_filter = "debug"; })},
      {{"control", "-l", "3"}, control([](ControlCommand& c) { c.log_filter = "error"; })},
      {{"control", "--stop-exec-queue"}, control([](ControlCommand& c) { c.queue_switch = true; })},
      {{"control", "-S"}, control([](ControlCommand& c) { c.queue_switch = true; })},
      {{"control", "--ping"}, control([](ControlCommand& c) { c.ping = true; })},
      {{"control", "--exit"}, control([](ControlCommand& c) { c.exit = true; })},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.arguments);
    const auto* command = std::get_if<Command>(&parsed);
    // get_if returns nullptr unless the result is a Command. On failure the message shows the
    // usage error text, or "help" when a HelpRequest came back instead.
    ASSERT_NE(command, nullptr) << describe(c.arguments) << ": "
                                << (std::holds_alternative<UsageError>(parsed) ? std::get<UsageError>(parsed).text
                                                                                 : "help");
    EXPECT_EQ(*command, c.expected) << describe(c.arguments);
  }
}

// Each message must quote the offending token or name the problem, and must be a single line.
// Commands that udevadm has but this front end lacks, such as monitor, test-builtin and cat, are
// usage errors too.
TEST(UdevadmArguments, UsageErrorsNameWhatIsWrongOnOneLine) {
  const struct {
    std::vector<std::string_view> arguments;
    std::string_view named;  // what the message must name
  } cases[] = {
      {{}, "no command"},
      {{"settle", "--bogus"}, "'--bogus'"},
      {{"settle", "-z"}, "'-z'"},
      {{"frobnicate"}, "'frobnicate'"},
      {{"--frobnicate"}, "'--frobnicate'"},
      {{"monitor"}, "'monitor' is not supported by korvid's front end"},
      {{"test-builtin", "blkid"}, "'test-builtin' is not supported"},
      {{"cat"}, "'cat' is not supported"},
      {{"trigger", "--action=bogus"}, "'bogus'"},
      {{"trigger", "--type=buses"}, "'buses'"},
      {{"trigger", "--property-match=NOVALUE"}, "'NOVALUE'"},
      {{"trigger", "--uuid"}, "'--uuid'"},
      {{"settle", "--timeout=abc"}, "'abc'"},
      {{"settle", "--timeout=-1"}, "'-1'"},
      {{"settle", "--timeout"}, "needs a value"},
      {{"settle", "extra"}, "'extra'"},
      {{"control"}, "no option"},
      {{"control", "--log-level=loud"}, "'loud'"},
      {{"control", "--reload=yes"}, "takes no value"},
      {{"info"}, "no device"},
      {{"info", "-q", "everything", "/dev/null"}, "'everything'"},
      {{"info", "--export-db", "/dev/null"}, "--export-db takes no device"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.arguments);
    const auto* usage = std::get_if<UsageError>(&parsed);
    ASSERT_NE(usage, nullptr) << describe(c.arguments);
    EXPECT_NE(usage->text.find(c.named), std::string::npos) << describe(c.arguments) << ": " << usage->text;
    // Exactly one newline plus a trailing newline means the whole message is one line terminated
    // by '\n'.
    EXPECT_EQ(std::count(usage->text.begin(), usage->text.end(), '\n'), 1) << usage->text;
    EXPECT_TRUE(usage->text.ends_with('\n')) << usage->text;
  }
}

// Help takes precedence over other arguments: "info --query=name --help" still yields help rather
// than an info command.
TEST(UdevadmArguments, VersionAndHelp) {
  const struct {
    std::vector<std::string_view> arguments;
    std::string_view begins;
  } cases[] = {
      {{"--version"}, "252\n"},
      {{"-V"}, "252\n"},
      {{"--help"}, "Usage: udevadm COMMAND"},
      {{"settle", "--help"}, "Usage: udevadm settle"},
      {{"trigger", "-h"}, "Usage: udevadm trigger"},
      {{"control", "--help"}, "Usage: udevadm control"},
      {{"info", "--query=name", "--help"}, "Usage: udevadm info"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.arguments);
    const auto* help = std::get_if<HelpRequest>(&parsed);
    ASSERT_NE(help, nullptr) << describe(c.arguments);
    EXPECT_TRUE(help->text.starts_with(c.begins)) << describe(c.arguments) << ": " << help->text;
  }
  // std::get cannot throw here because the loop above already asserted that --version gives a
  // HelpRequest; this checks the whole text, not just its prefix.
  const auto version = std::get<HelpRequest>(parse({"--version"})).text;
  EXPECT_EQ(version, "252\n");
}

// Syslog-style names and the tested digits collapse to four filters. emerg, alert, crit, err, 0
// and 3 give error; warning and 4 give warn; notice, info and 6 give info; debug and 7 give debug.
// 8, the empty string and "Debug" give nullopt, so matching is case-sensitive.
TEST(UdevadmArguments, LogLevelsMapOntoKorvidsFilter) {
  const struct {
    std::string_view level;
    std::optional<std::string> filter;
  } cases[] = {
      {"emerg", "error"}, {"alert", "error"}, {"crit", "error"},   {"err", "error"},  {"0", "error"},
      {"3", "error"},     {"warning", "warn"}, {"4", "warn"},      {"notice", "info"}, {"info", "info"},
      {"6", "info"},      {"debug", "debug"},  {"7", "debug"},     {"8", std::nullopt}, {"", std::nullopt},
      {"Debug", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(log_filter_of_level(c.level), c.filter) << c.level;
}

}  // namespace
}  // namespace korvidctl::udevadm
