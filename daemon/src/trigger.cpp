#include "trigger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "korvid/error_text.hpp"
#include "korvid/log.hpp"
#include "korvid/unique_fd.hpp"
#include "korvid/utf8.hpp"
#include "runtime.hpp"

namespace korvid::trigger {
namespace {

spdlog::logger& logger() { return log::get(log::Target::trigger); }

// Below the directory opened, through no link, on the same file system
// (cgroup and debug file systems are mounted below /sys). The kernel refuses
// anything else with EXDEV or ELOOP.
constexpr std::uint64_t kStayBelow = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;

int open_below(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
}

int open_directory_below(int dir_fd, const std::string& path) {
  return open_below(dir_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, kStayBelow);
}

struct DirEntry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system reports none
};

// Blocking: every entry of the open directory but "." and "..". A read error
// ends the listing; what was read before it stays. getdents64 on the
// descriptor itself: no second descriptor and no directory stream.
std::vector<DirEntry> read_entries(int fd) {
  std::vector<DirEntry> entries;
  alignas(dirent64) char buffer[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), entry->d_type});
    }
  }
  return entries;
}

// Whether the entry itself (not the target of a link) has file type `want`
// (S_IFDIR, S_IFLNK). Without a type from the listing the entry is asked
// about; one that cannot be asked about does not qualify.
bool entry_is(int dir_fd, const DirEntry& entry, mode_t want) {
  if (entry.type != DT_UNKNOWN) return static_cast<mode_t>(DTTOIF(entry.type)) == want;
  struct stat st{};
  if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return (st.st_mode & S_IFMT) == want;
}

// Blocking. 0 on success, else the errno of the failing call.
int write_action(int fd, const std::string& action) {
  std::string_view rest = action;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Blocking: opens `path` below `dir_fd` (never through a link; sysfs has
// none named "uevent", and never creating it), writes the action and logs
// the outcome under `shown`.
void trigger_uevent(int dir_fd, const std::string& path, const std::string& action, const std::string& shown,
                    std::uint64_t resolve) {
  int error = 0;
  const int fd = open_below(dir_fd, path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW, resolve);
  if (fd < 0) {
    error = errno;
  } else {
    error = write_action(fd, action);
    ::close(fd);
  }
  if (error == 0) {
    logger().debug("Triggering uevent \"{}\" for \"{}\".", action, utf8_lossy(shown));
  } else {
    logger().warn("Failed to trigger uevent \"{}\" for \"{}\": {}", action, utf8_lossy(shown), os_error_text(error));
  }
}

std::string join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).native();
}

void inaccessible(const std::string& path) {
  logger().warn("\"{}\" is inaccessible. Check your system configuration.", utf8_lossy(path));
}

// ---- The devices, through their subsystems ----

// The devpath ("devices/...", relative to the root) that the link `target`,
// found in `link_dir` (relative to the root), names; resolved from the text
// alone, as the kernel would resolve it if no component were a link (the
// uevent is opened so that none may be). nullopt for a target that leaves
// <root>/devices or is absolute.
std::optional<std::string> devpath_of(std::string_view link_dir, std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  auto add_components = [&parts](std::string_view path) {
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    return true;
  };
  if (!add_components(link_dir) || !add_components(target)) return std::nullopt;
  if (parts.size() < 2 || parts.front() != "devices") return std::nullopt;
  std::string devpath;
  for (const auto part : parts) {
    if (!devpath.empty()) devpath += '/';
    devpath += part;
  }
  return devpath;
}

// Blocking: adds the devpath of every link in `dir` (relative to the root).
// False when `dir` cannot be listed; a link that cannot be read or leads
// elsewhere is skipped without a word.
bool collect_links(int root_fd, const std::string& dir, std::vector<std::string>& devpaths) {
  const UniqueFd fd(open_directory_below(root_fd, dir));
  if (!fd) return false;
  char target[PATH_MAX];
  for (const DirEntry& entry : read_entries(fd.get())) {
    if (!entry_is(fd.get(), entry, S_IFLNK)) continue;
    const ssize_t n = ::readlinkat(fd.get(), entry.name.c_str(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    if (auto devpath = devpath_of(dir, std::string_view(target, static_cast<std::size_t>(n))))
      devpaths.push_back(std::move(*devpath));
  }
  return true;
}

// Blocking: the names of the subdirectories of `dir` (relative to the root);
// nullopt when it cannot be listed.
std::optional<std::vector<std::string>> subdirectories(int root_fd, const char* dir) {
  const UniqueFd fd(open_directory_below(root_fd, dir));
  if (!fd) return std::nullopt;
  std::vector<std::string> names;
  for (DirEntry& entry : read_entries(fd.get()))
    if (entry_is(fd.get(), entry, S_IFDIR)) names.push_back(std::move(entry.name));
  return names;
}

// Whether `a` goes before `b`: component by component, a path before every
// path below it and the subtree below a path before its next sibling ("a/b",
// "a/b/x", "a/b-c"). Plain byte order would put "a/b-c" between "a/b" and
// "a/b/x", still parent-first, but mixing subtrees.
bool parent_first(const std::string& a, const std::string& b) {
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&key](char x, char y) { return key(x) < key(y); });
}

// Blocking: the devpaths of the devices listed under bus/<name>/devices and
// class/<name> (and block, when there is no class/block) for the wanted
// names, each once, parents first. nullopt when neither bus nor class nor
// block can be listed.
std::optional<std::vector<std::string>> enumerate_devices(int root_fd,
                                                          const std::optional<std::vector<std::string>>& subsystems) {
  auto wanted = [&subsystems](std::string_view name) {
    return !subsystems || std::find(subsystems->begin(), subsystems->end(), name) != subsystems->end();
  };
  std::vector<std::string> devpaths;
  const auto buses = subdirectories(root_fd, "bus");
  if (buses) {
    for (const std::string& bus : *buses)
      if (wanted(bus)) (void)collect_links(root_fd, "bus/" + bus + "/devices", devpaths);
  }
  const auto classes = subdirectories(root_fd, "class");
  bool has_block_class = false;
  if (classes) {
    for (const std::string& name : *classes) {
      has_block_class = has_block_class || name == "block";
      if (wanted(name)) (void)collect_links(root_fd, "class/" + name, devpaths);
    }
  }
  // Kernels built with the old sysfs layout list block devices only here.
  const bool listed_block = !has_block_class && wanted("block") && collect_links(root_fd, "block", devpaths);
  if (!buses && !classes && !listed_block) return std::nullopt;

  std::sort(devpaths.begin(), devpaths.end(), parent_first);
  devpaths.erase(std::unique(devpaths.begin(), devpaths.end()), devpaths.end());
  return devpaths;
}

// ---- The walk of the rest of the tree (scope all) ----

// Blocking: walks the open directory `fd`, named `dir` in the log, leaving
// out the subdirectory `skip` at this level. The listing is complete before
// anything is written, so the directory's own uevent goes first and its
// subdirectories follow in listing order, each subtree completely before the
// next entry.
void walk(int fd, const std::string& dir, const std::string& action, std::string_view skip) {
  std::vector<DirEntry> entries = read_entries(fd);
  std::vector<std::string> subdirs;
  for (DirEntry& entry : entries) {
    if (entry.name == "uevent") {
      trigger_uevent(fd, "uevent", action, join(dir, "uevent"), RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS);
    } else if (entry.name != skip && entry_is(fd, entry, S_IFDIR)) {
      subdirs.push_back(std::move(entry.name));
    }
  }
  for (const std::string& name : subdirs) {
    const std::string path = join(dir, name);
    // Deeper than a path can name: left out like any directory that cannot
    // be listed, as opening the whole path would be.
    if (path.size() >= PATH_MAX) continue;
    // An unlistable subdirectory is skipped without a word.
    const UniqueFd sub(
        open_below(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS));
    if (sub) walk(sub.get(), path, action, {});
  }
}

void run_blocking_trigger(const Request& request) {
  const std::string& root = request.sysfs_root;
  const UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    inaccessible(root);
    return;
  }

  if (const auto devpaths = enumerate_devices(root_fd.get(), request.subsystems)) {
    for (const std::string& devpath : *devpaths) {
      const std::string uevent = devpath + "/uevent";
      trigger_uevent(root_fd.get(), uevent, request.action, join(root, uevent), kStayBelow);
    }
  } else {
    inaccessible(join(root, "class"));
  }

  // A subsystem filter asks for devices only.
  if (request.scope == Scope::all && !request.subsystems) walk(root_fd.get(), root, request.action, "devices");
}

}  // namespace

boost::asio::awaitable<void> run(Request request) {
  // The whole trigger is one job on the blocking pool: its size is
  // unbounded. The job owns its request (see run_blocking).
  auto job = [request = std::move(request)] { run_blocking_trigger(request); };
  co_await runtime::run_blocking(std::move(job));
}

}  // namespace korvid::trigger
