#pragma once
// Test support: the base of the end-to-end fixtures that run the built
// daemon with a device root (root_) and a rule directory (rules_) of their
// own and talk to it through its IPC socket. start() runs the daemon with
// the usual environment and returns once it has started up; the calls below
// each open a connection of their own. What differs between fixtures, the
// log filter, further variables and whether TearDown re-announces the mem
// devices, comes in DaemonFixtureOptions. A fixture that knows start-up
// differently (by an event the daemon logs, say) overrides await_ready().
// Only one daemon may serve the socket name at a time, so fixtures deriving
// from this one never run in parallel with each other.

#include <sys/stat.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_process.hpp"
#include "temp_dir.hpp"

namespace korvid::testing {

// Variables for the daemon, as DaemonProcess takes them: std::nullopt
// removes a variable.
using DaemonEnvironment = std::map<std::string, std::optional<std::string>>;

struct DaemonFixtureOptions {
  // KORVID_LOG, unless start() is given one.
  std::string log_filter = "debug";
  // Further variables for every start(); those given to start() win.
  DaemonEnvironment environment = {};
  // TearDown announces "add" for every mem device, for fixtures whose
  // tests send the mem devices events other listeners must not miss.
  bool reannounce_mem_devices = false;
};

class DaemonFixture : public ::testing::Test {
 protected:
  explicit DaemonFixture(DaemonFixtureOptions options = {});
  void TearDown() override;

  // `overrides`, then the options' variables, then the usual ones: the
  // device root, rule directory and database root of this fixture, the log filter, and
  // KORVID_HAS_DEVTMPFS and KORVID_SYSFS_ROOT removed, so the daemon makes
  // its own nodes below root_ and triggers below the real /sys.
  DaemonEnvironment environment(DaemonEnvironment overrides = {}) const;
  // Runs the daemon with environment(env); returns once await_ready() has.
  std::unique_ptr<DaemonProcess> start(DaemonEnvironment env = {});
  // Waits until the daemon catches SIGINT and its socket takes a
  // connection. A daemon that never gets there fails the test but is
  // returned anyway, so the test shows what it did.
  virtual void await_ready(DaemonProcess& daemon);

  void rule_file(const std::string& name, const std::string& text) const;
  // Copies the shipped rule files `names` (from the source tree's rules/,
  // found through KORVID_SOURCE_DIR) into the rule directory.
  void shipped_rule_files(std::initializer_list<const char*> names) const;
  // ListDevices with `condition` (JSON text): the devpaths listed, or the
  // reply itself when it is no list, so a comparison shows the error.
  std::vector<std::string> list(const std::string& condition = R"("True")") const;
  // Settle's reply: "null" once every event sent before it is handled.
  std::string settle() const;
  // The reply to `body`, sent on a connection of its own.
  static std::string call(const std::string& body);
  // lstat of `name` below the device root; nullopt when it is missing.
  std::optional<struct stat> lstat_of(const std::string& name) const;

  // udev_ is the daemon's libudev database root: fixtures' daemons export
  // their devices as a real one does, never to the machine's /run/udev.
  TempDir root_, rules_, udev_;

 private:
  DaemonFixtureOptions options_;
};

}  // namespace korvid::testing
