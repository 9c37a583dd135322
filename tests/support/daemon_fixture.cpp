#include "daemon_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon_requests.hpp"
#include "file_text.hpp"
#include "mem_devices.hpp"
#include "test_client.hpp"

namespace korvid::testing {

using korvid::ipc::testing::Client;

DaemonFixture::DaemonFixture(DaemonFixtureOptions options) : options_(std::move(options)) {}

void DaemonFixture::TearDown() {
  // Leave the mem devices known to every listener on the machine.
  if (options_.reannounce_mem_devices) announce_mem_devices("add");
}

DaemonEnvironment DaemonFixture::environment(DaemonEnvironment overrides) const {
  // emplace never replaces: what is already there wins.
  for (const auto& [key, value] : options_.environment) overrides.emplace(key, value);
  overrides.emplace("KORVID_DEV_ROOT", root_.path().string());
  overrides.emplace("KORVID_EXTRA_RULE_DIRS", rules_.path().string());
  overrides.emplace("KORVID_UDEV_ROOT", udev_.path().string());
  overrides.emplace("KORVID_LOG", options_.log_filter);
  overrides.emplace("KORVID_HAS_DEVTMPFS", std::nullopt);
  overrides.emplace("KORVID_SYSFS_ROOT", std::nullopt);
  return overrides;
}

std::unique_ptr<DaemonProcess> DaemonFixture::start(DaemonEnvironment env) {
  auto daemon = std::make_unique<DaemonProcess>(environment(std::move(env)));
  await_ready(*daemon);
  return daemon;
}

namespace {

// The daemon reports a failed start-up on stdout (a socket name already
// taken by another daemon on the machine, say), so a failure shows both.
std::string output_of(const DaemonProcess& daemon) {
  std::string text = daemon.stderr_text();
  for (const auto& line : daemon.lines()) text += "\n" + line;
  return text;
}

}  // namespace

void DaemonFixture::await_ready(DaemonProcess& daemon) {
  // The rule set is installed just before the SIGINT listener: once the
  // daemon catches SIGINT, every later event sees the rules.
  EXPECT_TRUE(eventually([&] { return daemon.catches_sigint(); })) << output_of(daemon);
  EXPECT_TRUE(eventually([&] { return Client(kSocket).connected(); })) << output_of(daemon);
}

void DaemonFixture::rule_file(const std::string& name, const std::string& text) const {
  std::ofstream(rules_ / name) << text;
}

void DaemonFixture::shipped_rule_files(std::initializer_list<const char*> names) const {
  const char* source = std::getenv("KORVID_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const char* name : names) rule_file(name, read_text(std::filesystem::path(source) / "rules" / name));
}

std::vector<std::string> DaemonFixture::list(const std::string& condition) const {
  const std::string reply = call(request(kList, condition));
  auto json = nlohmann::json::parse(reply, nullptr, false);
  if (!json.is_array()) return {reply};
  return json.get<std::vector<std::string>>();
}

std::string DaemonFixture::settle() const { return call(request(kSettle)); }

std::string DaemonFixture::call(const std::string& body) { return Client(kSocket).call(body); }

std::optional<struct stat> DaemonFixture::lstat_of(const std::string& name) const {
  struct stat st{};
  if (::lstat((root_.path() / name).c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace korvid::testing
