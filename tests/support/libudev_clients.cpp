/*
 * Moves the test process into private mount and network namespaces so libudev clients can read a
 * daemon's exported database at the udev root without touching the machine's.
 * enter_private_namespaces() does the unshare and the mounts once and keeps the outcome in
 * file-level state. refuse_machine_namespace() checks that state before each mount. ClientProcess
 * runs a command with stdout and stderr sent to files that tests read back while it runs. The
 * embedded Python scripts print pyudev results as JSON lines, which last_json() and named_tags()
 * pick apart.
 */
#include "libudev_clients.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/magic.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "file_text.hpp"

extern char** environ;

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The /proc/self/ns/mnt link identifies the current mount namespace. With the error_code overload,
// a failed read gives an empty path, so this returns "".
std::string mount_namespace() {
  std::error_code error;
  return fs::read_symlink("/proc/self/ns/mnt", error).native();
}

// Whether any mount of this namespace still propagates to or from another
// one ("shared:N" among its optional fields in mountinfo).
bool shares_mounts() {
  for (const std::string& line : read_lines("/proc/self/mountinfo")) {
    // In each mountinfo line the optional fields come before " - ", so only that part is searched
    // and a "shared:" in a later field does not count. When the separator is missing, substr takes
    // the whole line.
    const auto separator = line.find(" - ");
    if (line.substr(0, separator).find(" shared:") != std::string::npos) return true;
  }
  return false;
}

bool is_tmpfs(const fs::path& path) {
  struct statfs info{};
  // True only when statfs succeeds and reports the tmpfs type.
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// The machine's mount namespace, once this process has left it.
std::string machine_namespace;
// `entered` makes the namespace setup run once per process; own_sysfs_mounted does the same for
// the sysfs mount.
bool entered = false, own_sysfs_mounted = false;
// The first attempt's failure, returned to every later caller.
std::string enter_error;

std::string enter_once() {
  // The old namespace is recorded before unshare but stored only after unshare succeeds, so
  // machine_namespace stays empty while this process has not left.
  const std::string machine = mount_namespace();
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fmt::format("unshare: {}", std::strerror(errno));
  machine_namespace = machine;
  // Recursively marks every mount private, so mounts made from here on do not propagate to the
  // machine's namespace, or from it.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fmt::format("making the mounts private: {}", std::strerror(errno));
  // Checked before the first mount: the namespace must have changed and no shared mount may
  // remain.
  if (const std::string refusal = refuse_machine_namespace(); !refusal.empty()) return refusal;
  // The machine may have no /run/udev to mount on, and nothing of the
  // machine's /run is created in here.
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return fmt::format("mounting a tmpfs on /run: {}", std::strerror(errno));
  // The udev root is created on the fresh /run as the mount point SetUp later uses.
  if (::mkdir(kUdevRoot.c_str(), 0755) != 0) return fmt::format("mkdir /run/udev: {}", std::strerror(errno));
  return {};
}

}  // namespace

std::string refuse_machine_namespace() {
  // An empty machine_namespace means the unshare has not happened.
  if (machine_namespace.empty() || mount_namespace() == machine_namespace)
    return "still in the machine's mount namespace";
  if (shares_mounts()) return "a mount still propagates to the machine";
  return {};
}

std::string enter_private_namespaces(bool own_sysfs) {
  if (!entered) {
    entered = true;
    enter_error = enter_once();
  }
  // Returns at once after an earlier failure, when no own sysfs is asked for, or when it is
  // already mounted, so repeated calls do nothing more.
  if (!enter_error.empty() || !own_sysfs || own_sysfs_mounted) return enter_error;
  if (const std::string refusal = refuse_machine_namespace(); !refusal.empty()) return refusal;
  // A sysfs mounted from inside the new network namespace lists that
  // namespace's interfaces under class/net.
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return fmt::format("mounting a sysfs on /sys: {}", std::strerror(errno));
  // Set only after a successful mount; a failed sysfs mount is tried again by the next caller.
  own_sysfs_mounted = true;
  return {};
}

// Stdin comes from /dev/null, and stdout and stderr truncate the out and err files. posix_spawnp
// searches PATH for argv[0], and the child inherits this environment. A failed spawn leaves pid_
// at -1 and a message in spawn_error_ instead of throwing.
ClientProcess::ClientProcess(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (files_ / "out").c_str(), flags, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (files_ / "err").c_str(), flags, 0600);
  std::vector<char*> args;
  // `args` points into `argv`, the by-value parameter, which lives until the constructor returns.
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const int error = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    spawn_error_ = fmt::format("cannot run {}: {}", argv[0], std::strerror(error));
  }
}

ClientProcess::~ClientProcess() {
  // Only a started child that has not been reaped is killed; its status is discarded.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ClientProcess::out() const { return read_text(files_ / "out"); }

// The spawn error, if any, and both captured streams, for a failing assertion to print.
std::string ClientProcess::report() const {
  return spawn_error_ + "\nstdout:\n" + out() + "\nstderr:\n" + read_text(files_ / "err");
}

// Waits until the text appears or the process ends, then checks the text again. A client that
// exits without printing it therefore gives false as soon as it ends.
bool ClientProcess::wait_for_output(const std::string& text) {
  return eventually([&] { return out().find(text) != std::string::npos || ended(); }) &&
         out().find(text) != std::string::npos;
}

std::optional<int> ClientProcess::wait_exit(std::chrono::milliseconds timeout) {
  // nullopt both on timeout and when the child did not exit normally, for example when a signal
  // killed it.
  if (!eventually([&] { return ended(); }, timeout)) return std::nullopt;
  if (!WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

// Reaps with WNOHANG and caches the status after the first success. A client that never started
// counts as ended.
bool ClientProcess::ended() {
  if (pid_ <= 0) return true;
  if (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  }
  return status_.has_value();
}

std::vector<std::string> python(const std::string& script, std::vector<std::string> args) {
  // -I runs Python in isolated mode, ignoring user site packages and PYTHON* variables. The script
  // goes in through -c, and `args` follow as sys.argv[1:].
  std::vector<std::string> argv = {kPython, "-I", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only trailing newlines are skipped before the last line is taken. For example,
// "a\n{\"x\":1}\n\n" parses {"x":1}. Output made only of newlines, an empty string, or invalid
// JSON gives a discarded value instead of an exception.
json last_json(const std::string& out) {
  const auto end = out.find_last_not_of('\n');
  if (end == std::string::npos) return json(json::value_t::discarded);
  const auto newline = out.rfind('\n', end);
  const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
  return json::parse(out.substr(begin, end + 1 - begin), nullptr, false);
}

// A copy of the event's tags without the entries that are empty strings.
json named_tags(const json& event) {
  json tags = json::array();
  for (const json& tag : event["tags"])
    if (tag != "") tags.push_back(tag);
  return tags;
}

// The current tag is asked of libudev directly: pyudev knows only the tags.
const std::string kPyQueryDevice = R"py(
import ctypes, json, sys, time
import pyudev

node, tag = sys.argv[1:3]
context = pyudev.Context()
device = pyudev.Devices.from_device_file(context, node)
libudev = ctypes.CDLL("libudev.so.1")
libudev.udev_device_has_current_tag.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
print(json.dumps({
    "sys_path": device.sys_path,
    "is_initialized": device.is_initialized,
    "properties": dict(device.properties),
    "links": sorted(device.device_links),
    "tags": sorted(device.tags),
    "has_current_tag": bool(libudev.udev_device_has_current_tag(device._as_parameter_, tag.encode())),
    "tagged": sorted(d.sys_path for d in context.list_devices(tag=tag)),
    "now_usec": time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000,
}))
)py";

// DEVNAME is read from the properties: libudev aborts when asked for the
// node of an event whose DEVNAME is not below /dev.
const std::string kPyMonitor = R"py(
import json, sys
import pyudev

config = json.loads(sys.argv[1])
context = pyudev.Context()
monitors = {}
for wanted in config["monitors"]:
    monitor = pyudev.Monitor.from_netlink(context, source="udev")
    if wanted.get("subsystem"):
        monitor.filter_by(subsystem=wanted["subsystem"], device_type=wanted.get("devtype"))
    if wanted.get("tag"):
        monitor.filter_by_tag(wanted["tag"])
    monitor.start()
    monitors[wanted["name"]] = monitor

def report(name, device):
    print(json.dumps({"monitor": name, "action": device.action, "sys_name": device.sys_name,
                      "subsystem": device.subsystem, "tags": sorted(device.tags),
                      "properties": dict(device.properties)}), flush=True)

print("listening", flush=True)
unfiltered = monitors[config["unfiltered"]]
while True:
    device = unfiltered.poll(timeout=60)
    if device is None:
        print("no last event", flush=True)
        sys.exit(1)
    report(config["unfiltered"], device)
    if device.action == "remove" and device.sys_name == config["last"]:
        break
for name, monitor in monitors.items():
    if monitor is not unfiltered:
        for device in iter(lambda: monitor.poll(timeout=0), None):
            report(name, device)
)py";

LibudevClientsFixture::LibudevClientsFixture(DaemonFixtureOptions options) : DaemonFixture(std::move(options)) {}

// Only root enters the namespaces; for others, namespace_error_ is left as it is and SetUp skips
// the test.
void LibudevClientsFixture::enter(bool own_sysfs) {
  if (::geteuid() == 0) namespace_error_ = enter_private_namespaces(own_sysfs);
}

void LibudevClientsFixture::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "libudev clients are run in namespaces of their own: needs root";
  // A namespace failure from enter() stops the test before anything is mounted.
  ASSERT_EQ(namespace_error_, "");
  // Never a write to the machine's /run/udev: this process has left the
  // machine's mount namespace, and nothing it mounts propagates back.
  ASSERT_EQ(refuse_machine_namespace(), "");
  // Each test mounts a fresh tmpfs over the udev root, so no database files from an earlier test
  // remain.
  ASSERT_EQ(::mount("tmpfs", kUdevRoot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
  mounted_ = true;
  ASSERT_TRUE(is_tmpfs(kUdevRoot));
}

void LibudevClientsFixture::TearDown() {
  // MNT_DETACH unmounts even while files below it are still open. It runs before the base
  // TearDown, which may re-announce the mem devices.
  if (mounted_) ::umount2(kUdevRoot.c_str(), MNT_DETACH);
  DaemonFixture::TearDown();
}

std::unique_ptr<DaemonProcess> LibudevClientsFixture::start_exporting(DaemonEnvironment env) {
  // emplace keeps a caller's own KORVID_UDEV_ROOT. Otherwise the daemon exports to kUdevRoot,
  // instead of DaemonProcess's default of "".
  env.emplace("KORVID_UDEV_ROOT", kUdevRoot.native());
  return start(std::move(env));
}

bool LibudevClientsFixture::wait_for_node(const std::string& name) const {
  return eventually([&] { return lstat_of(name).has_value(); });
}

std::string LibudevClientsFixture::block_id(const std::string& name) {
  // Reads major:minor from sysfs, strips trailing newlines and prefixes "b", so "8:0\n" becomes
  // "b8:0". A missing device gives just "b".
  std::string dev = read_text(fs::path("/sys/class/block") / name / "dev");
  while (!dev.empty() && dev.back() == '\n') dev.pop_back();
  return "b" + dev;
}

bool LibudevClientsFixture::queue_gone_after_settle() const {
  // Up to five rounds: each settle must reply "null" and the queue file under the udev root must
  // be gone. The result is false if neither holds after five rounds.
  for (int round = 0; round < 5; ++round) {
    if (settle() == "null" && !fs::exists(kUdevRoot / "queue")) return true;
  }
  return false;
}

}  // namespace korvid::testing
