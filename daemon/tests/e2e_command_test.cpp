// End-to-end: rule commands on real kernel events of the mem device
// "null". Property values reach commands as single shell words: a rule sets
// a property to shell syntax, standing in for a name a device supplies (the
// kernel refuses such bytes in synthetic event arguments), and later rules
// pass it to Command and UseProvider. A provider's background child cannot
// hold up its event.
#include <chrono>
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

// A provider whose shell leaves a background child holding its output: the
// event takes the output once the shell has ended (after a short grace,
// well within the 30 s limit) and the child is killed with the command's
// process group. Each run of the rule appends the child's pid.
TEST_F(CommandE2E, ProviderOutputHeldByABackgroundChildArrivesAndTheChildEnds) {
  const auto children = out_ / "children";
  rule_file("50-test.rules", R"([
    Rule(when: All([Match("ACTION", "change"), Match("DEVNAME", "null")]),
         actions: [UseProvider("PROVIDED", ["sleep 1000 & echo $! >> )" + children.string() + R"(; echo X=1"])]),
  ])");
  auto daemon = start();
  announce(kMem / "null", "add");
  ASSERT_EQ(settle(), "null");
  const auto started = std::chrono::steady_clock::now();
  announce(kMem / "null", "change");
  ASSERT_EQ(settle(), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the event waited for the child";

  EXPECT_EQ(list(conditions::match("PROVIDED", "X=1")), std::vector<std::string>{"/devices/virtual/mem/null"});
  const auto pids = read_lines(children);
  EXPECT_FALSE(pids.empty());
  for (const auto& line : pids) {
    const std::string state = "/proc/" + line + "/stat";
    // Gone, or a zombie its new parent has not reaped.
    EXPECT_TRUE(eventually([&] {
      const std::string stat = read_text(state);
      const auto paren = stat.rfind(')');
      return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
    })) << "pid " << line << " still runs";
  }
  for (const auto& line : daemon->lines()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
