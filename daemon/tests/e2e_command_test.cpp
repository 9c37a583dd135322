// End-to-end: property values reach rule commands as single shell words.
// A rule sets a property to shell syntax, standing in for a name a device
// supplies (the kernel refuses such bytes in synthetic event arguments);
// later rules pass it to Command and UseProvider on a real kernel event of
// the mem device "null".
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "file_text.hpp"
#include "mem_devices.hpp"

namespace korvid::testing {
namespace {

class CommandE2E : public DaemonFixture {
 protected:
  CommandE2E() : DaemonFixture({.log_filter = "warn", .reannounce_mem_devices = true}) {}

  TempDir out_;
};

TEST_F(CommandE2E, ShellSyntaxInAPropertyReachesCommandsAsText) {
  const std::string marker = (out_ / "injected").string();
  const std::string value = "a;touch " + marker + "-1;$(touch " + marker + "-2)`touch " + marker + "-3`";
  const auto command_out = out_ / "command.out";
  const auto provider_out = out_ / "provider.out";
  rule_file("50-test.rules", R"([
    Rule(when: All([Match("ACTION", "change"), Match("DEVNAME", "null")]),
         actions: [Set("X", )" + quoted(value) + R"()]),
    Rule(when: All([Match("ACTION", "change"), Match("DEVNAME", "null")]),
         actions: [Command(["echo {X} >> )" + command_out.string() + R"("]),
                   UseProvider("Y", ["printf %s {X}"]),
                   Command(["echo {Y} >> )" + provider_out.string() + R"("])]),
  ])");
  auto daemon = start();
  announce(kMem / "null", "add");
  ASSERT_EQ(settle(), "null");
  announce(kMem / "null", "change");
  ASSERT_EQ(settle(), "null");

  // Another test on the machine may send "change" too: every line counts.
  for (const auto& path : {command_out, provider_out}) {
    const auto lines = read_lines(path);
    EXPECT_FALSE(lines.empty()) << path;
    for (const auto& line : lines) EXPECT_EQ(line, value) << path;
  }
  for (const char* suffix : {"-1", "-2", "-3"}) EXPECT_FALSE(std::filesystem::exists(marker + suffix)) << suffix;
  const std::string y_is_value = conditions::match("Y", "\\Q" + value + "\\E");
  EXPECT_EQ(list(y_is_value), std::vector<std::string>{"/devices/virtual/mem/null"});
  for (const auto& line : daemon->lines()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
