#pragma once
// The coldplug trigger: writes an action word into the "uevent" files of a
// sysfs tree, so that the kernel announces those devices again.
//
// Devices are found through their subsystems: the links in
// <root>/bus/*/devices, <root>/class/* and, on kernels without class/block,
// <root>/block, one directory read per bus or class instead of a walk of the
// whole device tree. A link is resolved from its text, never by following
// it; a target outside <root>/devices is skipped. Each device is announced
// once, and after every announced device above it, so a parent's event
// comes before its children's. Its uevent file is opened below <root>
// without passing through any link and never on another file system.
// Directories below <root>/devices that no subsystem lists are not announced.
//
// Scope all also walks every other top-level directory of <root> (module,
// bus, ...) depth-first, each directory's uevent before its subdirectories;
// the walk never follows a link and never leaves the file system.
//
// A trigger is one piece of work: its calls run in order on one thread of
// the blocking pool. Two triggers are independent of each other. Failures
// are logged on target korvid::trigger and never reach the caller.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace korvid::trigger {

enum class Scope {
  devices,  // the devices that have a subsystem
  all,      // those, then the walk of the rest of the tree
};

struct Request {
  std::string sysfs_root;  // used exactly as given
  std::string action;      // "add", "remove" or "change"
  Scope scope = Scope::devices;
  // Only the devices listed under bus/<name> or class/<name> for one of these
  // names, and nothing else (no walk in scope all); nullopt: every subsystem.
  std::optional<std::vector<std::string>> subsystems;
};

// Runs the trigger as one job on the blocking pool. A root that cannot be
// opened gives one WARN line and nothing else; so does a root where neither
// bus nor class can be listed, but scope all still walks the rest then.
boost::asio::awaitable<void> run(Request request);

}  // namespace korvid::trigger
