/*
 * Receives kernel uevents one at a time, logs each one and, when there is no devtmpfs, creates or
 * removes the event's device node below the device root before handing the event on. node_step
 * builds a NodeSpec from the event's DEVNAME, MAJOR, MINOR, DEVMODE and SUBSYSTEM. create_node
 * then calls mknod, and makes parent directories only after the first attempt fails with ENOENT.
 * Errors come back as errno values, which node_step ignores.
 */
#include "uevent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "korvid/env.hpp"
#include "korvid/log.hpp"

namespace korvid::uevent {
namespace {

using kobject_uevent::KobjectUevent;

spdlog::logger& logger() { return log::get(log::Target::uevent); }

struct NodeSpec {
  std::filesystem::path path;
  std::optional<std::uint32_t> major, minor;
  // Permission bits only: create_node masks them with 07777 and takes the file type from `block`.
  std::uint16_t mode;
  bool block;
};

void make_parents(const std::filesystem::path& path) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
}

// Parents, then the node; parents are looked for only when the node's
// directory is missing. An existing node stays unchanged.
int create_node(const NodeSpec& node) {
  // Without both numbers there is no node to make, only its directory.
  if (!node.major || !node.minor) {
    make_parents(node.path);
    return 0;
  }
  const mode_t type = node.block ? S_IFBLK : S_IFCHR;
  const dev_t number = static_cast<dev_t>(device_number(*node.major, *node.minor));
  auto make = [&] { return ::mknod(node.path.c_str(), type | (node.mode & 07777), number) == 0 ? 0 : errno; };
  int err = make();
  // Any other error, EEXIST among them, is returned as is, so an existing node keeps its mode and
  // number.
  if (err == ENOENT) {
    make_parents(node.path);
    err = make();
  }
  return err;
}

int remove_node(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace

std::filesystem::path node_path(std::string_view root, std::string_view devname) {
  return std::filesystem::path(root) / std::filesystem::path(devname);
}

void node_step(const KobjectUevent& uevent) {
  const auto devname = uevent.devname();
  if (!devname) return;
  const auto action = uevent.action();
  if (action == "add") {
    const NodeSpec node{node_path(dev_root(), *devname), uevent.major(), uevent.minor(),
                        uevent.devmode().value_or(0600), uevent.subsystem() == "block"};
    create_node(node);
  } else if (action == "remove") {
    remove_node(node_path(dev_root(), *devname));
  }
}

boost::asio::awaitable<void> run_monitor(kobject_uevent::UeventSocket socket, EventHandOff hand_off) {
  for (;;) {
    auto received = co_await socket.recv();
    if (!received) {
      logger().warn("Failed to receive KOBJECT_UEVENT: {}", received.error().text());
      // A failed receive never ends the loop.
      continue;
    }
    KobjectUevent& uevent = *received;
    logger().debug("Received KOBJECT_UEVENT: {}", uevent);
    if (!has_devtmpfs()) node_step(uevent);
    // Named first: g++ 12 may destroy a prvalue inside co_await twice.
    auto accepted = hand_off(std::move(uevent));
    co_await std::move(accepted);
  }
}

}  // namespace korvid::uevent
