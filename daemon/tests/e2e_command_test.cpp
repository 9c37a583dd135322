// End-to-end: property values reach rule commands as single shell words.
// A rule sets a property to shell syntax, standing in for a name a device
// supplies (the kernel refuses such bytes in synthetic event arguments);
// later rules pass it to Command and UseProvider on a real kernel event of
// the mem device "null".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "test_client.hpp"

namespace korvid::testing {
namespace {

using korvid::ipc::testing::Client;

const std::filesystem::path kMem = "/sys/devices/virtual/mem";
const std::string kSocket = "verified:quennetos/korvid";
const std::string kList = "/quennetos/Korvid/ListDevices@KORVID_0.1.0";
const std::string kSettle = "/quennetos/Korvid/Settle@KORVID_0.1.0";

std::string request(const std::string& method, const std::string& params = "null") {
  return R"({"method":")" + method + R"(","params":)" + params + "}";
}

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

std::vector<std::string> mem_devices() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kMem))
    if (std::filesystem::exists(entry.path() / "uevent")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines_of_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CommandE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave the mem devices known to every listener on the machine.
    for (const auto& name : mem_devices()) announce(kMem / name, "add");
  }

  std::unique_ptr<DaemonProcess> start() {
    std::map<std::string, std::optional<std::string>> env;
    env.emplace("KORVID_DEV_ROOT", root_.path().string());
    env.emplace("KORVID_EXTRA_RULE_DIRS", rules_.path().string());
    env.emplace("KORVID_LOG", "warn");
    env.emplace("KORVID_HAS_DEVTMPFS", std::nullopt);
    env.emplace("KORVID_SYSFS_ROOT", std::nullopt);
    auto daemon = std::make_unique<DaemonProcess>(env);
    EXPECT_TRUE(eventually([&] { return daemon->catches_sigint(); })) << daemon->stderr_text();
    EXPECT_TRUE(eventually([&] { return Client(kSocket).connected(); }));
    return daemon;
  }

  void rule_file(const std::string& text) { std::ofstream(rules_ / "50-test.rules") << text; }

  std::string settle() { return Client(kSocket).call(request(kSettle)); }

  std::vector<std::string> list(const std::string& condition) {
    const std::string reply = Client(kSocket).call(request(kList, condition));
    auto json = nlohmann::json::parse(reply, nullptr, false);
    if (!json.is_array()) return {reply};
    return json.get<std::vector<std::string>>();
  }

  TempDir root_, rules_, out_;
};

TEST_F(CommandE2E, ShellSyntaxInAPropertyReachesCommandsAsText) {
  const std::string marker = (out_ / "injected").string();
  const std::string value = "a;touch " + marker + "-1;$(touch " + marker + "-2)`touch " + marker + "-3`";
  const auto command_out = out_ / "command.out";
  const auto provider_out = out_ / "provider.out";
  rule_file(R"([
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
    const auto lines = lines_of_file(path);
    EXPECT_FALSE(lines.empty()) << path;
    for (const auto& line : lines) EXPECT_EQ(line, value) << path;
  }
  for (const char* suffix : {"-1", "-2", "-3"}) EXPECT_FALSE(std::filesystem::exists(marker + suffix)) << suffix;
  const std::string y_is_value = R"({"Match":["Y",)" + quoted("\\Q" + value + "\\E") + "]}";
  EXPECT_EQ(list(y_is_value), std::vector<std::string>{"/devices/virtual/mem/null"});
  for (const auto& line : daemon->lines()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
