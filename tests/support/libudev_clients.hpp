#pragma once
// Test support: programs built on libudev (pyudev through Debian's libudev,
// lsblk) run against the database and the broadcast of the daemon under
// test.
//
// libudev reads the fixed path /run/udev, which belongs to the machine. A
// test process therefore moves into a mount namespace and a network
// namespace of its own before anything else (the daemon and every client
// are its children): a tmpfs on /run gives /run/udev a place there, and
// LibudevClientsFixture mounts a fresh tmpfs on /run/udev for each test.
// The network namespace keeps the broadcast and the IPC socket away from
// the machine's listeners; kernel uevents of block and mem devices still
// arrive in it. With a sysfs of its own (mounted in the new namespaces),
// /sys shows the namespace's network interfaces instead of the machine's,
// so the daemon and libudev find the interfaces a test makes, and writing
// into /sys/class/net/lo/uevent announces the namespace's own lo.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_fixture.hpp"
#include "temp_dir.hpp"

namespace korvid::testing {

inline const std::filesystem::path kUdevRoot = "/run/udev";
// /usr/bin/python3 in isolated mode (no PYTHON* variables, no user site):
// the python3 on PATH may be one without pyudev.
inline const std::string kPython = "/usr/bin/python3";

// Moves this process into mount and network namespaces of its own, with a
// tmpfs on /run and an empty /run/udev, the first time it is called; with
// `own_sysfs`, also mounts a sysfs of the new network namespace on /sys
// (once). Must first be called before any thread or child exists. Returns
// why it failed; empty on success (also on later calls).
std::string enter_private_namespaces(bool own_sysfs = false);
// Why mounting now would reach the machine; empty when it would not.
std::string refuse_machine_namespace();

// A program run by the test: stdin from /dev/null, stdout and stderr into
// files of its own, read whenever the test looks. Killed and reaped at
// destruction if it is still running.
class ClientProcess {
 public:
  explicit ClientProcess(std::vector<std::string> argv);
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  std::string out() const;
  // Everything the program said, for failure messages.
  std::string report() const;

  // Waits until stdout holds `text`; false when the program ended or the
  // time passed without it.
  bool wait_for_output(const std::string& text);
  // The exit code once the program has ended on its own with one; nullopt
  // when it was killed by a signal or did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  bool ended();

  TempDir files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string spawn_error_;
};

// The command line that runs `script` with kPython -I and `args`.
std::vector<std::string> python(const std::string& script, std::vector<std::string> args);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// The JSON a client printed on its last line; a discarded value when there
// is none or it is no JSON.
nlohmann::json last_json(const std::string& out);
// The tags of a monitor event (as kPyMonitor prints it) as pyudev lists
// them, without the empty one: libudev 252 reads an empty tag before the
// leading ":" of TAGS, which is written ":tag:" on the wire.
nlohmann::json named_tags(const nlohmann::json& event);

// One device as a libudev client finds it by its node (argv[1]), and the
// devices it finds by a tag (argv[2]): one JSON object with sys_path,
// is_initialized, properties, links, tags, has_current_tag (of argv[2]),
// tagged (the sys_paths listed for argv[2]) and now_usec (CLOCK_MONOTONIC).
extern const std::string kPyQueryDevice;

// Monitors with the filters the configuration (argv[1], JSON) names, each
// event they receive printed as a JSON line {monitor, action, sys_name,
// subsystem, tags, properties}, after a first line "listening". The
// configuration: "monitors", a list of {name, subsystem?, devtype?, tag?};
// "unfiltered", the name of the one without filters; "last", the sys_name
// whose "remove" ends the run. Once the unfiltered monitor has that event,
// the others hold all they will ever get of the test's events (every
// monitor's socket receives the broadcast in the order it was sent): they
// are drained without waiting. Exits 1 when a minute passes without an
// event.
extern const std::string kPyMonitor;

// The base of fixtures whose daemon exports to the /run/udev of the private
// namespaces, where libudev clients read it. A deriving fixture enters the
// namespaces in its SetUpTestSuite (enter()); each test gets a fresh tmpfs
// on /run/udev.
class LibudevClientsFixture : public DaemonFixture {
 protected:
  explicit LibudevClientsFixture(DaemonFixtureOptions options = {});

  // For SetUpTestSuite: enters the namespaces when running as root; a
  // failure shows in every test's SetUp.
  static void enter(bool own_sysfs = false);

  void SetUp() override;
  void TearDown() override;

  // start() with KORVID_UDEV_ROOT=/run/udev (and `env`).
  std::unique_ptr<DaemonProcess> start_exporting(DaemonEnvironment env = {});
  // Whether the node `name` appears below the device root in time.
  bool wait_for_node(const std::string& name) const;
  // The database id of a block device: "b<major>:<minor>"; "b" when the
  // device is not in sysfs.
  static std::string block_id(const std::string& name);
  // Settle, then the queue flag is gone. An unrelated kernel event arriving
  // between the answer and the look (another test on the machine) brings
  // the flag back for a moment, so a few rounds are allowed; a flag that is
  // never taken away fails every one.
  bool queue_gone_after_settle() const;

 private:
  static inline std::string namespace_error_ = "the namespaces were never entered";
  bool mounted_ = false;
};

}  // namespace korvid::testing
