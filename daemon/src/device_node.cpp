#include "device_node.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "korvid/error_text.hpp"
#include "korvid/log.hpp"
#include "korvid/text_map.hpp"
#include "util.hpp"

namespace korvid::device {
namespace {

spdlog::logger& logger() { return log::get(log::Target::device); }

int errno_of(int rc) { return rc == 0 ? 0 : errno; }

int change_owner(const std::string& path, uid_t uid, gid_t gid) { return errno_of(::lchown(path.c_str(), uid, gid)); }

int change_mode(const std::string& path, mode_t mode) { return errno_of(::chmod(path.c_str(), mode)); }

std::optional<std::string> read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

int make_parents(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return 0;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  return ec.value();
}

int make_link(const std::string& target, const std::string& link) {
  return errno_of(::symlink(target.c_str(), link.c_str()));
}

int remove_link(const std::string& link) { return errno_of(::unlink(link.c_str())); }

// Components that decide path identity: whether it is absolute, then every
// non-empty component.
std::vector<std::string_view> components(std::string_view path, bool* absolute) {
  *absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // "." only counts at the very start of a relative path.
    if (!part.empty() && !(part == "." && (!parts.empty() || *absolute))) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  bool a_absolute, b_absolute;
  const auto a_parts = components(a, &a_absolute);
  const auto b_parts = components(b, &b_absolute);
  return a_absolute == b_absolute && a_parts == b_parts;
}

namespace {

// Devices waiting for link paths that something else holds, in the order
// they asked. The mutex also serializes every link change.
struct WaitingLinks {
  std::mutex mutex;
  korvid::TextMap<std::vector<std::weak_ptr<Device>>> waiting;
};

WaitingLinks& waiting_links() {
  static WaitingLinks* links = new WaitingLinks();  // outlives worker threads at exit
  return *links;
}

// The first waiting device that is still registered and has a node; it
// leaves the queue.
std::optional<std::string> next_holder(std::vector<std::weak_ptr<Device>>& queue) {
  while (!queue.empty()) {
    const std::shared_ptr<Device> device = queue.front().lock();
    queue.erase(queue.begin());
    if (!device) continue;
    if (auto devnode = device->environment.get("DEVNODE")) return devnode;
  }
  return std::nullopt;
}

}  // namespace

void apply_node_attributes(const std::string& devnode, const rule::Environment& env, Applied* applied) {
  // Read and converted in this order so their warnings appear in it.
  const auto owner = env.get("OWNER");
  const auto group = env.get("GROUP");
  const auto mode_text = env.get("MODE");
  const auto uid = util::resolve_user(owner);
  const auto gid = util::resolve_group(group);
  const auto mode = util::parse_mode(mode_text);

  // Called even without owner and group: it then only checks the node exists.
  if (const int err = change_owner(devnode, uid.value_or(static_cast<uid_t>(-1)), gid.value_or(static_cast<gid_t>(-1)))) {
    logger().warn("{}: failed to set ownership: {}", devnode, os_error_text(err));
    if (applied) applied->failures.push_back(fmt::format("{}: failed to set ownership: {}", devnode, os_error_text(err)));
  } else if (applied) {
    applied->owner = uid;
    applied->group = gid;
  }

  if (mode) {
    // chmod follows links: a link in the node's place would hand the mode to
    // whatever it points at.
    struct stat st{};
    std::string failure;
    if (::lstat(devnode.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      failure = fmt::format("{}: not setting permissions: the node is a symbolic link", devnode);
    } else if (const int err = change_mode(devnode, static_cast<mode_t>(*mode))) {
      failure = fmt::format("{}: failed to set permissions: {}", devnode, os_error_text(err));
    } else if (applied) {
      applied->mode = *mode;
    }
    if (!failure.empty()) {
      logger().warn("{}", failure);
      if (applied) applied->failures.push_back(std::move(failure));
    }
  }
}

namespace {

// Makes one link to the node; false when the link already pointed at it.
// Called with the waiting-links mutex held.
bool create_one_link(WaitingLinks& links, const std::string& link, const std::string& devnode,
                     const std::shared_ptr<Device>& device, Applied* applied) {
  const std::optional<std::string> existing = read_link(link);
  if (existing && same_path(*existing, devnode)) return false;

  // Parents are made only when missing: nearly every link lands in an
  // existing directory, and this saves a lookup per component.
  int err = make_link(devnode, link);
  if (err == ENOENT && make_parents(link) == 0) err = make_link(devnode, link);
  if (err == EEXIST && device) links.waiting[link].push_back(device);
  if (err != 0) {
    const std::string failure =
        fmt::format("{}: failed to create symbolic link \"{}\": {}", devnode, link, os_error_text(err));
    logger().warn("{}", failure);
    if (applied) applied->failures.push_back(failure);
  } else if (applied) {
    applied->links_made.push_back(link);
  }
  return true;
}

// Removes one link if it points at the node, and hands its path to the next
// waiting device. Called with the waiting-links mutex held.
void remove_one_link(WaitingLinks& links, const std::string& link, const std::optional<std::string>& devnode,
                     const Device* device, Applied* applied) {
  auto queue = links.waiting.find(link);
  // This device no longer waits for the path.
  if (queue != links.waiting.end() && device != nullptr) {
    std::erase_if(queue->second, [device](const std::weak_ptr<Device>& waiting) {
      const auto alive = waiting.lock();
      return !alive || alive.get() == device;
    });
  }

  const std::optional<std::string> target = read_link(link);
  if (!target) {
    const int err = errno;
    if (err == ENOENT) {
      logger().warn("failed to remove symbolic link \"{}\": {}", link, os_error_text(err));
      if (applied)
        applied->failures.push_back(fmt::format("failed to remove symbolic link \"{}\": {}", link, os_error_text(err)));
    } else {
      logger().debug("leaving \"{}\": it is not a symbolic link ({})", link, os_error_text(err));
    }
    return;
  }
  if (!devnode || !same_path(*target, *devnode)) {
    logger().debug("leaving \"{}\": it points at \"{}\", not at this device's node", link, *target);
    return;
  }
  if (const int err = remove_link(link)) {
    logger().warn("failed to remove symbolic link \"{}\": {}", link, os_error_text(err));
    if (applied)
      applied->failures.push_back(fmt::format("failed to remove symbolic link \"{}\": {}", link, os_error_text(err)));
    return;
  }
  if (applied) applied->links_removed.push_back(link);
  if (queue == links.waiting.end()) return;
  if (const auto holder = next_holder(queue->second)) {
    if (const int err = make_link(*holder, link))
      logger().warn("{}: failed to create symbolic link \"{}\": {}", *holder, link, os_error_text(err));
  }
  if (queue->second.empty()) links.waiting.erase(queue);
}

bool listed(const std::vector<std::string>& entries, const std::string& link) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return same_path(e, link); });
}

}  // namespace

void create_links(const std::string& devnode, const rule::Environment& env, const std::shared_ptr<Device>& device,
                  Applied* applied) {
  const auto value = env.get("SYMLINKS");
  if (!value) return;
  WaitingLinks& links = waiting_links();
  std::lock_guard lock(links.mutex);
  for (const std::string& link : rule::list_entries(*value)) {
    // A link that already points at the node means the list was applied.
    if (!create_one_link(links, link, devnode, device, applied)) return;
  }
}

void remove_links(const rule::Environment& env, const Device* device, Applied* applied) {
  const auto value = env.get("SYMLINKS");
  if (!value) return;
  const std::optional<std::string> devnode = env.get("DEVNODE");
  WaitingLinks& links = waiting_links();
  std::lock_guard lock(links.mutex);
  for (const std::string& link : rule::list_entries(*value)) remove_one_link(links, link, devnode, device, applied);
}

void update_links(const std::string& devnode, const std::vector<std::string>& before,
                  const std::vector<std::string>& now, const std::shared_ptr<Device>& device, Applied* applied) {
  WaitingLinks& links = waiting_links();
  std::lock_guard lock(links.mutex);
  std::vector<std::string> gone;
  for (const std::string& link : before) {
    if (!listed(now, link) && !listed(gone, link)) gone.push_back(link);
  }
  for (const std::string& link : gone) remove_one_link(links, link, devnode, device.get(), applied);
  for (const std::string& link : now) create_one_link(links, link, devnode, device, applied);
}

}  // namespace korvid::device
