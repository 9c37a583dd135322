// Runs the built korvidctl under the name udevadm (a link in a temporary
// directory): the trigger walk over a sysfs tree of plain files
// (KORVID_SYSFS_ROOT), and what needs no daemon.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

// Declared here so that `run` can copy the test's own environment into the child's.
extern char** environ;

namespace korvidctl {
namespace {

namespace fs = std::filesystem;
using korvid::testing::TempDir;

// `status` holds the child's exit code, or stays -1 when the child ended without exiting normally,
// for example by a signal. `out` and `err` hold everything the child wrote to fds 1 and 2.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `program` with the environment minus korvid's variables, plus `extra`.
Outcome run(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& extra) {
  // With O_CLOEXEC the original pipe ends close at exec, so the child keeps only the copies that
  // adddup2 places on fds 1 and 2.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // argv[0] is the path that was run, not its target. A link named udevadm therefore shows that
  // name to the program.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // Every inherited entry beginning with KORVID is dropped, KORVIDCTL_ ones included. A
  // KORVID_SYSFS_ROOT set in the test's own environment therefore cannot reach the child; only
  // `extra` sets these variables.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("KORVID")) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes `program` as a path with no PATH search. It reports failure through its
  // return value, not through errno.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent closes its write ends before it checks whether the spawn succeeded. Once the child
  // exits, no writer is left, so each read end reaches end of file. If a write end stayed open in
  // the parent, the loop below would never end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) throw std::runtime_error("posix_spawn");
  Outcome outcome;
  // Both pipes are read to their end.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Counts the pipes that have not yet reached end of file or error.
  int open_fds = 2;
  while (open_fds > 0) {
    // poll waits with no timeout. An EINTR is retried, but any other poll error ends reading
    // early, and the output collected so far is kept.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed entry has fd -1, which poll itself ignores. It is skipped here too, as is an
      // entry with no event this round.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // A read of 0 (end of file) or -1 (error) closes that pipe. It also marks the pipe -1 so it
      // is neither polled nor read again.
      if (n > 0) {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // The wait comes only after both pipes are drained. A child that fills a pipe buffer would
  // otherwise block on its write while the parent blocked in waitpid.
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Used only for the uevent under nosubsystem. That path is never added to uevents_, so written()
// and restore() never look at it.
constexpr std::string_view kUntouched = "MAJOR=1\nMINOR=3\n";

// A sysfs tree of plain files: devices with uevent files and subsystem links.
class UdevadmTrigger : public ::testing::Test {
 protected:
  // Builds the tree under sys_ fresh for each test. Devices come from device(); the non-devices
  // and bus entries are made by hand.
  void SetUp() override {
    // KORVIDCTL_PATH comes from the build. The link's name, udevadm, is what the program sees as
    // argv[0].
    fs::create_symlink(KORVIDCTL_PATH, bin_ / "udevadm");
    device("devices/virtual/mem/null", "class/mem", "MAJOR=1\nMINOR=3\nDEVNAME=null\n", {{"dev", "1:3\n"}});
    device("devices/virtual/mem/zero", "class/mem", "MAJOR=1\nMINOR=5\nDEVNAME=zero\n", {{"dev", "1:5\n"}});
    device("devices/virtual/block/loop0", "class/block", "MAJOR=7\nMINOR=0\nDEVNAME=loop0\nDEVTYPE=disk\n",
           {{"ro", "0\n"}, {"removable", "0\n"}});
    device("devices/virtual/block/loop1", "class/block", "MAJOR=7\nMINOR=1\nDEVNAME=loop1\nDEVTYPE=disk\n",
           {{"ro", "1\n"}, {"removable", "0\n"}});
    // loop1p1 sits inside loop1's directory, which is what --parent-match=…/loop1 relies on to
    // select both.
    device("devices/virtual/block/loop1/loop1p1", "class/block",
           "MAJOR=259\nMINOR=0\nDEVNAME=loop1p1\nDEVTYPE=partition\n", {{"ro", "1\n"}});
    device("devices/platform/serial8250/tty/ttyS0", "class/tty", "MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n", {});
    // serial8250 is both a device (on bus/platform) and the ancestor of ttyS0. Its directory
    // already exists from the line before, which create_directories accepts.
    device("devices/platform/serial8250", "bus/platform", "DRIVER=serial8250\n", {});
    // A directory without a subsystem and one without a uevent file: not devices.
    fs::create_directories(sys_ / "devices/virtual/nosubsystem");
    std::ofstream(sys_ / "devices/virtual/nosubsystem/uevent") << kUntouched;
    fs::create_directories(sys_ / "devices/virtual/mem/noevent");
    fs::create_directory_symlink(sys_ / "class/mem", sys_ / "devices/virtual/mem/noevent/subsystem");
    // Subsystems: a bus takes uevents, a class does not.
    fs::create_directories(sys_ / "bus/platform");
    // bus/pci has a uevent file but no devices. It appears only in the subsystems test.
    std::ofstream(sys_ / "bus/platform/uevent") << "";
    fs::create_directories(sys_ / "bus/pci");
    std::ofstream(sys_ / "bus/pci/uevent") << "";
  }

  // Records each device's original uevent text in uevents_, keyed by the path relative to sys_.
  // written() and restore() check and reset only these entries.
  void device(const std::string& devpath, const std::string& subsystem, std::string_view uevent,
              const std::map<std::string, std::string>& attributes) {
    const fs::path directory = sys_ / devpath;
    fs::create_directories(directory);
    fs::create_directories(sys_ / subsystem);
    std::ofstream(directory / "uevent") << uevent;
    // The subsystem link points to an absolute path inside sys_, for example …/class/mem for
    // devices/virtual/mem/null.
    fs::create_directory_symlink(sys_ / subsystem, directory / "subsystem");
    for (const auto& [name, value] : attributes) std::ofstream(directory / name) << value;
    uevents_[devpath] = std::string(uevent);
  }

  // Each run gets sys_ as its sysfs root and a socket name that includes this process's pid.
  Outcome udevadm(const std::vector<std::string>& arguments) {
    return run((bin_ / "udevadm").string(), arguments,
               {"KORVID_SYSFS_ROOT=" + sys_.path().string(), "KORVIDCTL_SOCKET=korvidctl-test/udevadm/none/" +
                                                                  std::to_string(::getpid())});
  }

  // The devices whose uevent file now holds `action` instead of its text.
  std::vector<std::string> written(const std::string& action) const {
    // uevents_ is a std::map, so the result comes out sorted by devpath. This is why each case's
    // expected list is sorted. Every uevent not matching `action` must still hold its original
    // text; any other content fails the test.
    std::vector<std::string> devpaths;
    for (const auto& [devpath, original] : uevents_) {
      std::ifstream in(sys_ / devpath / "uevent");
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text == action) devpaths.push_back(devpath);
      else EXPECT_EQ(text, original) << devpath << " holds something else";
    }
    return devpaths;
  }

  // Writes every original back, so the next case starts from the untouched tree.
  void restore() const {
    for (const auto& [devpath, original] : uevents_) std::ofstream(sys_ / devpath / "uevent") << original;
  }

  TempDir sys_, bin_;
  std::map<std::string, std::string> uevents_;
};

TEST_F(UdevadmTrigger, FiltersChooseTheDevicesWritten) {
  // Worked case: `-p DEVNAME=zero -p MINOR=0` selects zero by DEVNAME and both loop0 and loop1p1
  // by MINOR=0. Repeated -p options are thus alternatives. `-A ro` drops every device that has an
  // ro file at all, whatever its value.
  const std::string virt = "devices/virtual/", block = "devices/virtual/block/";
  const struct {
    std::vector<std::string> arguments;
    std::string action;
    std::vector<std::string> expected;  // devpaths, sorted
  } cases[] = {
      {{},
       "change",
       {"devices/platform/serial8250", "devices/platform/serial8250/tty/ttyS0", block + "loop0", block + "loop1",
        block + "loop1/loop1p1", virt + "mem/null", virt + "mem/zero"}},
      {{"--action=add", "--subsystem-match=block"},
       "add",
       {block + "loop0", block + "loop1", block + "loop1/loop1p1"}},
      {{"-c", "remove", "-s", "m?m", "-s", "tty"},
       "remove",
       {"devices/platform/serial8250/tty/ttyS0", virt + "mem/null", virt + "mem/zero"}},
      {{"-S", "block", "-S", "platform"},
       "change",
       {"devices/platform/serial8250/tty/ttyS0", virt + "mem/null", virt + "mem/zero"}},
      {{"--sysname-match=loop*"}, "change", {block + "loop0", block + "loop1", block + "loop1/loop1p1"}},
      {{"-y", "null", "-y", "loop0"}, "change", {block + "loop0", virt + "mem/null"}},
      {{"--attr-match=ro=1"}, "change", {block + "loop1", block + "loop1/loop1p1"}},
      {{"-a", "removable"}, "change", {block + "loop0", block + "loop1"}},
      {{"-s", "block", "--attr-nomatch=ro=1"}, "change", {block + "loop0"}},
      {{"-A", "ro"},
       "change",
       {"devices/platform/serial8250", "devices/platform/serial8250/tty/ttyS0", virt + "mem/null",
        virt + "mem/zero"}},
      {{"--property-match=DEVTYPE=part*"}, "change", {block + "loop1/loop1p1"}},
      {{"-p", "DEVNAME=zero", "-p", "MINOR=0"},
       "change",
       {block + "loop0", block + "loop1/loop1p1", virt + "mem/zero"}},
      {{"-p", "SUBSYSTEM=mem"}, "change", {virt + "mem/null", virt + "mem/zero"}},
      {{"--parent-match=/sys/devices/virtual/block/loop1"}, "change", {block + "loop1", block + "loop1/loop1p1"}},
      {{"-b", "/devices/platform/serial8250", "-c", "bind"},
       "bind",
       {"devices/platform/serial8250", "devices/platform/serial8250/tty/ttyS0"}},
      {{"-s", "nothing"}, "change", {}},
      // Named devices, in the order given; the filters do not apply to them.
      {{"/devices/virtual/block/loop0", "-s", "mem", "/sys/devices/virtual/mem/zero"},
       "change",
       {block + "loop0", virt + "mem/zero"}},
  };
  for (const auto& c : cases) {
    std::string described;
    for (const auto& argument : c.arguments) described += argument + " ";
    // --verbose makes the program print each path it writes, one per line.
    std::vector<std::string> arguments = {"trigger", "--verbose"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Outcome outcome = udevadm(arguments);
    EXPECT_EQ(outcome.status, 0) << described << outcome.err;
    EXPECT_EQ(outcome.err, "") << described;
    EXPECT_EQ(written(c.action), c.expected) << described;
    std::string listed;
    // The expected output is the absolute path under sys_ of each expected device, in the list's
    // order.
    for (const auto& devpath : c.expected) listed += (sys_ / devpath).string() + "\n";
    EXPECT_EQ(outcome.out, listed) << described;
    restore();
  }
}

TEST_F(UdevadmTrigger, DryRunListsAndWritesNothing) {
  // -n with -v lists the devices a run would touch, but no uevent changes.
  const Outcome outcome = udevadm({"trigger", "-n", "-v", "-s", "mem"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, (sys_ / "devices/virtual/mem/null").string() + "\n" +
                             (sys_ / "devices/virtual/mem/zero").string() + "\n");
  EXPECT_EQ(written("change"), std::vector<std::string>{});
  // Without --verbose nothing is printed either.
  const Outcome quiet = udevadm({"trigger", "--dry-run"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(written("change"), std::vector<std::string>{});
}

TEST_F(UdevadmTrigger, SubsystemsAreTheBusEntriesWithUeventFiles) {
  // Only bus/pci and bus/platform are listed, in sorted order. The class/ directories have no
  // uevent files and do not appear.
  const Outcome all = udevadm({"trigger", "--type=subsystems", "--action=add", "-v"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, (sys_ / "bus/pci").string() + "\n" + (sys_ / "bus/platform").string() + "\n");
  std::ifstream in(sys_ / "bus/pci/uevent");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "add");
  // -s filters subsystems as well. -n keeps bus/platform's uevent from being written.
  const Outcome one = udevadm({"trigger", "-t", "subsystems", "-s", "plat*", "-n", "-v"});
  EXPECT_EQ(one.out, (sys_ / "bus/platform").string() + "\n");
}

TEST_F(UdevadmTrigger, AFailedWriteIsReportedAndTheWalkGoesOn) {
  // A uevent file that is a link is never written through.
  const fs::path zero = sys_ / "devices/virtual/mem/zero/uevent";
  // zero's uevent becomes a link to a file outside the device directory. The expected ELOOP (os
  // error 40) shows the link is refused rather than followed.
  fs::rename(zero, sys_ / "zero-uevent");
  fs::create_symlink(sys_ / "zero-uevent", zero);
  // Removed from uevents_ because its uevent is now a link, which written() must not check.
  uevents_.erase("devices/virtual/mem/zero");
  // The other mem and block devices are still written; only the exit status, 1, and one stderr
  // line report the failure.
  const Outcome outcome = udevadm({"trigger", "-s", "mem", "-s", "block"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "korvidctl: cannot write \"change\" to \"" + zero.string() +
                             "\": Too many levels of symbolic links (os error 40)\n");
  EXPECT_EQ(written("change"), (std::vector<std::string>{"devices/virtual/block/loop0", "devices/virtual/block/loop1",
                                                         "devices/virtual/block/loop1/loop1p1",
                                                         "devices/virtual/mem/null"}));
  // A named device that does not exist also gives status 1.
  const Outcome missing = udevadm({"trigger", "/devices/virtual/mem/none", "/devices/virtual/mem/null"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "korvidctl: no device at \"" + (sys_ / "devices/virtual/mem/none").string() + "\"\n");
}

TEST_F(UdevadmTrigger, AWalkThatCannotStartFails) {
  const fs::path none = sys_ / "none";
  // The root does not exist, so the walk of its devices directory fails with ENOENT before any
  // device is printed. run is called directly, with no socket variable.
  const Outcome outcome = run((bin_ / "udevadm").string(), {"trigger", "-v"}, {"KORVID_SYSFS_ROOT=" + none.string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "korvidctl: the walk of \"" + (none / "devices").string() +
                             "\" stopped early: No such file or directory (os error 2)\n");
}

// Each case below prints exactly one stderr line and nothing on stdout. Commands needing the
// daemon exit 3, while control --exit exits 1.
TEST_F(UdevadmTrigger, WithoutADaemon) {
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{"settle"}, 3},
      {{"settle", "--timeout=0"}, 3},
      {{"control", "--reload"}, 3},
      {{"control", "--ping"}, 3},
      {{"info", "-q", "property", "-n", "/dev/null"}, 3},
      {{"info", "--export-db"}, 3},
      {{"trigger", "-g", "systemd"}, 3},
      {{"trigger", "-s", "nothing", "--settle"}, 3},
      {{"control", "--exit"}, 1},
  };
  for (const auto& c : cases) {
    const Outcome outcome = udevadm(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << c.arguments.front() << " " << c.arguments.back();
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  // What needs no daemon.
  EXPECT_EQ(udevadm({"control", "--stop-exec-queue"}).status, 0);
  EXPECT_EQ(udevadm({"control", "--start-exec-queue"}).status, 0);
  const fs::path file = sys_ / "devices/virtual/mem/null/dev";
  // The file exists in the tree, so settle returns 0 at once.
  EXPECT_EQ(udevadm({"settle", "--exit-if-exists=" + file.string()}).status, 0);
  const Outcome version = udevadm({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "252\n");
}

TEST_F(UdevadmTrigger, UsageErrorsAreExitStatusTwo) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"monitor"}, {"trigger", "--action=bogus"}, {"settle", "--timeout=abc"}}) {
    const Outcome outcome = udevadm(arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("udevadm")) << outcome.err;
  }
  // Under its own name the program is korvidctl still.
  const Outcome own = run(KORVIDCTL_PATH, {"--version"}, {});
  EXPECT_EQ(own.status, 0);
  EXPECT_NE(own.out, "252\n");
}

}  // namespace
}  // namespace korvidctl
