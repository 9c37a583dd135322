/*
 * Decides which stored libudev database entries belong to devices that are gone, clears those at
 * once, and holds the rest until each device's first event. take_over reads the stored devices and
 * asks device_exists about each. For a gone device it removes the entry, its tag files and its
 * dangling links, then publishes the survivors under the mutex. take then hands each survivor out
 * once, and holds_any_ lets callers skip the lock when nothing is left.
 */
#include "database_handover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "korvid/error_text.hpp"
#include "korvid/log.hpp"
#include "korvid/number.hpp"
#include "korvid/unique_fd.hpp"

namespace korvid::database_handover {
namespace {

spdlog::logger& logger() { return log::get(log::Target::korvid); }

// Any lstat error other than ENOENT, a permission failure for example, counts as existing, so a
// path is only called gone when lstat says it is missing.
bool path_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether a network interface with this index exists.
bool interface_exists(std::string_view index_text, const std::string& sysfs_root) {
  // An index that does not parse, or a class/net directory that cannot be opened, yields true and
  // keeps the entry. Otherwise each interface's ifindex file is read, trailing newlines are cut,
  // and the value is compared: "n3" matches an interface whose file holds "3\n". Interfaces whose
  // file cannot be opened or read are skipped.
  const auto index = parse_decimal_u32(index_text);
  if (!index) return true;
  const std::string class_net = sysfs_root + "/class/net";
  UniqueDir dir(::opendir(class_net.c_str()));
  if (!dir) return true;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    UniqueFd fd(::open((class_net + "/" + entry->d_name + "/ifindex").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char text[16];
    const ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n <= 0) continue;
    std::string_view value(text, static_cast<std::size_t>(n));
    while (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    if (parse_decimal_u32(value) == index) return true;
  }
  return false;
}

}  // namespace

bool device_exists(std::string_view id, const std::string& sysfs_root) {
  if (id.empty()) return true;
  const std::string_view rest = id.substr(1);
  switch (id.front()) {
    case 'b':
    case 'c':
      // "<major>:<minor>"; anything else is not a name korvid can look up.
      if (rest.find('/') != std::string_view::npos || rest.find(':') == std::string_view::npos) return true;
      // For "b8:0" the path checked is <sysfs_root>/dev/block/8:0, and for "c" ids the same under
      // /dev/char.
      return path_exists(sysfs_root + (id.front() == 'b' ? "/dev/block/" : "/dev/char/") + std::string(rest));
    case 'n':
      return interface_exists(rest, sysfs_root);
    case '+': {
      // The first colon splits the subsystem from the sysname, so "+pci:0000:00:1f.2" gives
      // subsystem "pci" and sysname "0000:00:1f.2".
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) return true;
      const std::string subsystem(rest.substr(0, colon)), sysname(rest.substr(colon + 1));
      // A driver's id does not say its bus.
      if (subsystem == "drivers" || sysname.empty() || sysname == "." || sysname == "..") return true;
      if (subsystem == "module") return path_exists(sysfs_root + "/module/" + sysname);
      const std::string class_dir = sysfs_root + "/class/" + subsystem, bus_dir = sysfs_root + "/bus/" + subsystem;
      // A subsystem that is neither a class nor a bus is not one korvid
      // can look up.
      if (!path_exists(class_dir) && !path_exists(bus_dir)) return true;
      // The device counts as present if its sysname is found either in the class directory or in
      // the bus's devices directory.
      return path_exists(class_dir + "/" + sysname) || path_exists(bus_dir + "/devices/" + sysname);
    }
    default:
      return true;
  }
}

std::vector<std::string> remove_dangling_links(const std::string& dev_root, const std::vector<std::string>& links) {
  std::vector<std::string> removed;
  for (const std::string& link : links) {
    const std::string path = dev_root + "/" + link;
    struct stat st{};
    // Only a path that is itself a symbolic link (by lstat) and whose target stat reports ENOENT
    // is unlinked; a link whose target check fails for another reason stays.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::unlink(path.c_str()) == 0)
      removed.push_back(link);
    else
      logger().warn("Failed to remove the stale symbolic link \"{}\": {}", path, os_error_text(errno));
  }
  return removed;
}

Handover::Outcome Handover::take_over(udev_database::Database& database, const std::string& dev_root,
                                      const std::string& sysfs_root) {
  Outcome outcome;
  auto stored = database.stored_devices();
  // Erasing as the loop goes leaves only present devices, and those of kinds that cannot be looked
  // up, in stored.
  for (auto it = stored.begin(); it != stored.end();) {
    const auto& [id, device] = *it;
    if (device_exists(id, sysfs_root)) {
      ++outcome.kept;
      ++it;
      continue;
    }
    // The tags to clear are the union of the tag files found and the entry's own tags; the set
    // removes duplicates so each is passed once. A failed removal is logged, but its links are
    // still cleaned and it still counts as removed.
    std::set<std::string> tags(device.tag_files.begin(), device.tag_files.end());
    tags.insert(device.entry.tags.begin(), device.entry.tags.end());
    if (auto removed = database.remove(id, {tags.begin(), tags.end()}); !removed)
      logger().warn("Failed to remove the libudev database entry of gone device {}: {}", id, removed.error().text());
    for (const std::string& link : remove_dangling_links(dev_root, device.entry.links))
      logger().debug("Removed \"{}/{}\": its device {} is gone", dev_root, link, id);
    ++outcome.removed;
    it = stored.erase(it);
  }
  // The survivors replace any earlier map, and the flag is set in the same locked step.
  std::lock_guard lock(mutex_);
  stored_ = std::move(stored);
  holds_any_.store(!stored_.empty(), std::memory_order_release);
  return outcome;
}

std::optional<udev_database::StoredDevice> Handover::take(std::string_view id) {
  // This check takes no lock, so once every stored device has been taken, events skip the mutex
  // entirely.
  if (!holds_any()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = stored_.find(std::string(id));
  if (it == stored_.end()) return std::nullopt;
  // The entry is moved out and erased, so a second take of the same id returns nullopt; the flag
  // drops when the last entry goes.
  auto device = std::move(it->second);
  stored_.erase(it);
  if (stored_.empty()) holds_any_.store(false, std::memory_order_release);
  return device;
}

}  // namespace korvid::database_handover
