/*
 * Reads and writes a sysfs tree through a root directory descriptor held by SysfsTree, opening
 * devices and attributes beneath it with openat2 so that no link is followed and no path leaves
 * the root. Each reader first checks the devpath with valid_devpath and the name with one of the
 * attribute checks. It then opens relative to the root and reads through read_into, bounded by
 * kMaxAttribute or kMaxEntries. Most readers report a missing root or any failure as an empty
 * result. read_file and write_uevent instead carry an errno. parent_chain, last_component and
 * link_path work on the text alone.
 */
#include "builtin/sysfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "korvid/error_text.hpp"

namespace builtin {
namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

// Empty or whitespace-only text gives an empty view. Otherwise both ends are cut, so " 0403\n"
// gives "0403".
std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

// `relative` below the root, no link followed anywhere on the way.
int open_beneath(int root, const std::string& relative, int flags, std::uint64_t extra_resolve = 0) {
  // RESOLVE_BENEATH refuses any path that would leave root. RESOLVE_NO_SYMLINKS and
  // RESOLVE_NO_MAGICLINKS refuse any link met while resolving, and O_NOFOLLOW also fails on a
  // final link. The call is retried only on EINTR; otherwise it returns the fd, or -1 with errno
  // set.
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | extra_resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// "devices/x/y/name" for the root-relative open.
std::string relative_path(std::string_view devpath, std::string_view name) {
  // Drops the leading slash so the path is relative to root: "/devices/x" with "name" gives
  // "devices/x/name", and an empty name gives the device directory. Callers validate the devpath
  // first, so there is a character to drop.
  std::string path(devpath.substr(1));
  if (!name.empty()) {
    path += '/';
    path += name;
  }
  return path;
}

// Reads from `fd` until `buffer` is full or the file ends, then cuts
// `buffer` to what was read: 0, or the errno of a failed read.
int read_into(int fd, std::string& buffer) {
  // A short read does not end the loop; only end of file or a full buffer does. An error returns
  // before the resize and leaves the buffer at its old size.
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  buffer.resize(size);
  return 0;
}

}  // namespace

// Needs a leading slash and at least one more character. Every component after it must be
// non-empty and not "." or "..". Letting start reach the size makes a trailing slash yield one
// last empty part, so "/devices/x/" fails, as do "/devices//x" and "/devices/../etc", while
// "/devices/pci0000:00" passes.
bool valid_devpath(std::string_view devpath) {
  if (devpath.size() < 2 || devpath.front() != '/') return false;
  std::size_t start = 1;
  while (start <= devpath.size()) {
    std::size_t end = devpath.find('/', start);
    if (end == std::string_view::npos) end = devpath.size();
    const std::string_view part = devpath.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return devpath.find('\0') == std::string_view::npos;
}

// A single component only: "vendor" passes, while "a/b", "." and ".." fail.
bool valid_attribute_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Several components are allowed, checked as a devpath after a leading slash and kept under 1024
// characters: "device/vendor" passes, "../x" and "a//b" fail.
bool valid_attribute_path(std::string_view path) {
  return !path.empty() && path.size() < 1024 && valid_devpath("/" + std::string(path));
}

// The devpath itself comes first, then each parent: "/devices/a/b" gives "/devices/a/b" and
// "/devices/a". An invalid devpath gives an empty chain.
std::vector<std::string> parent_chain(std::string_view devpath) {
  std::vector<std::string> chain;
  if (!valid_devpath(devpath)) return chain;
  std::string_view path = devpath;
  // Stops before the top directory ("/devices"), which is no device.
  while (path.find('/', 1) != std::string_view::npos) {
    chain.emplace_back(path);
    path = path.substr(0, path.rfind('/'));
  }
  return chain;
}

// Text without a slash is returned whole, and a trailing slash gives an empty view.
std::string_view last_component(std::string_view devpath) {
  const std::size_t slash = devpath.rfind('/');
  return slash == std::string_view::npos ? devpath : devpath.substr(slash + 1);
}

// An empty root opens "/". A failed open leaves root_ empty, which each reader checks, directly or
// through link_text.
SysfsTree::SysfsTree(const std::string& root)
    : root_(::open(root.empty() ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

// Unlike link_text, has_entry and head, the name may reach into subdirectories. A file longer than
// kMaxAttribute is cut, not refused, and the text is trimmed. O_NONBLOCK keeps a FIFO from
// blocking the read.
std::optional<std::string> SysfsTree::attribute(std::string_view devpath, std::string_view name) const {
  if (!root_ || !valid_devpath(devpath) || !valid_attribute_path(name)) return std::nullopt;
  const korvid::UniqueFd fd(open_beneath(root_.get(), relative_path(devpath, name), O_RDONLY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text(kMaxAttribute, '\0');
  if (read_into(fd.get(), text) != 0) return std::nullopt;
  return std::string(trimmed(text));
}

std::optional<std::string> SysfsTree::link_text(std::string_view devpath, std::string_view name) const {
  if (!root_ || !valid_devpath(devpath) || !valid_attribute_name(name)) return std::nullopt;
  // Only the directory is opened beneath the root. readlinkat then reads the link's own text
  // without following it. An empty result, or one that fills the buffer and may be cut, is
  // refused.
  const korvid::UniqueFd dir(open_beneath(root_.get(), relative_path(devpath, {}), O_PATH | O_DIRECTORY));
  if (!dir) return std::nullopt;
  char target[4096];
  const std::string entry(name);
  const ssize_t n = ::readlinkat(dir.get(), entry.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

std::optional<std::string> SysfsTree::link_name(std::string_view devpath, std::string_view name) const {
  const std::optional<std::string> target = link_text(devpath, name);
  if (!target) return std::nullopt;
  std::string_view text = *target;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return std::string(last_component(text));
}

bool SysfsTree::has_entry(std::string_view devpath, std::string_view name) const {
  if (!root_ || !valid_devpath(devpath) || !valid_attribute_name(name)) return false;
  const korvid::UniqueFd dir(open_beneath(root_.get(), relative_path(devpath, {}), O_PATH | O_DIRECTORY));
  if (!dir) return false;
  struct stat st{};
  const std::string entry(name);
  // AT_SYMLINK_NOFOLLOW makes a link count as present even when its target is missing or outside
  // the tree.
  return ::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> SysfsTree::link_path(std::string_view devpath, std::string_view name) const {
  const std::optional<std::string> target = link_text(devpath, name);
  // An absolute target is refused. A relative one is resolved as text, never on disk.
  if (!target || target->front() == '/') return std::nullopt;
  // The link's text against the device's directory, component by component.
  std::vector<std::string_view> parts;
  // Empty and "." parts are skipped, and ".." pops the last part. A ".." with nothing left to pop
  // climbs above the root and fails the walk.
  const auto walk = [&parts](std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view part = path.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (part != "..") {
        parts.push_back(part);
      } else if (parts.empty()) {
        return false;
      } else {
        parts.pop_back();
      }
    }
    return true;
  };
  // The devpath is walked first and the target on top of it: "/devices/a/b" with "../../bus/usb"
  // gives "/devices/bus/usb". An empty result is refused.
  if (!walk(devpath) || !walk(*target) || parts.empty())
    return std::nullopt;
  std::string path;
  for (const std::string_view part : parts) {
    path += '/';
    path += part;
  }
  if (!valid_devpath(path)) return std::nullopt;
  return path;
}

std::vector<std::string> SysfsTree::entries(std::string_view devpath) const {
  std::vector<std::string> names;
  if (!root_ || !valid_devpath(devpath)) return names;
  // Opened O_RDONLY rather than O_PATH because readdir needs a readable descriptor, which then
  // moves into the UniqueDir. The result holds at most kMaxEntries names in readdir order, without
  // "." and "..".
  korvid::UniqueFd fd(open_beneath(root_.get(), relative_path(devpath, {}), O_RDONLY | O_DIRECTORY));
  if (!fd) return names;
  const korvid::UniqueDir dir = korvid::UniqueDir::from_fd(std::move(fd));
  if (!dir) return names;
  while (names.size() < kMaxEntries) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  return names;
}

std::optional<std::string> SysfsTree::head(std::string_view devpath, std::string_view name, std::size_t size) const {
  if (!root_ || !valid_devpath(devpath) || !valid_attribute_name(name)) return std::nullopt;
  const korvid::UniqueFd fd(open_beneath(root_.get(), relative_path(devpath, name), O_RDONLY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // At most size bytes, capped by kMaxAttribute, returned untrimmed.
  std::string bytes(std::min(size, kMaxAttribute), '\0');
  if (read_into(fd.get(), bytes) != 0) return std::nullopt;
  return bytes;
}

SysfsTree::File SysfsTree::read_file(std::string_view devpath, std::string_view relative) const {
  File file;
  // Each component of `relative` must be a plain name, as in a DEVPATH.
  if (!root_) file.error = EBADF;
  // Both checks run, so an invalid path's EINVAL wins over EBADF. The other errors are the errno
  // of the open or the read, or EFBIG. The text is never trimmed.
  if (!valid_devpath(devpath) || !valid_devpath("/" + std::string(relative))) file.error = EINVAL;
  if (file.error != 0) return file;
  const int opened = open_beneath(root_.get(), relative_path(devpath, relative), O_RDONLY | O_NONBLOCK);
  // errno is taken right after the failed open, before any other call can change it.
  if (opened < 0) return File{{}, errno};
  const korvid::UniqueFd fd(opened);
  // One byte more than allowed tells a longer file from one that fits.
  file.text.resize(kMaxAttribute + 1);
  if (const int error = read_into(fd.get(), file.text); error != 0) return File{{}, error};
  if (file.text.size() > kMaxAttribute) return File{{}, EFBIG};
  return file;
}

// Returns subdirectories that hold a "partition" entry, as full devpaths sorted as text so the
// result does not depend on readdir order. "/x/sda" with "sda1/partition" gives "/x/sda/sda1", and
// "sda10" sorts before "sda2".
std::vector<std::string> SysfsTree::partitions(std::string_view devpath) const {
  std::vector<std::string> found;
  if (!root_ || !valid_devpath(devpath)) return found;
  korvid::UniqueFd fd(open_beneath(root_.get(), relative_path(devpath, {}), O_RDONLY | O_DIRECTORY));
  if (!fd) return found;
  const korvid::UniqueDir dir = korvid::UniqueDir::from_fd(std::move(fd));
  if (!dir) return found;
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    bool directory = entry->d_type == DT_DIR;
    // Some file systems leave the type to a stat (sysfs gives it).
    if (entry->d_type == DT_UNKNOWN)
      directory = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (!directory) continue;
    const std::string marker = std::string(name) + "/partition";
    // Any entry named partition counts, checked without following a link.
    if (::fstatat(dir_fd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    found.push_back(std::string(devpath) + "/" + std::string(name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

boost::system::result<void, UeventWriteFailure> write_uevent(const std::string& sysfs_root, std::string_view devpath,
                                                             std::string_view request) {
  // The root is opened anew on each call, not through a SysfsTree. RESOLVE_NO_XDEV below also
  // requires the uevent file to be on the same mount as the root.
  const std::string file = std::string(devpath) + "/uevent";
  if (!valid_devpath(devpath)) return UeventWriteFailure{EINVAL, fmt::format("\"{}\" is no valid DEVPATH", devpath)};
  const korvid::UniqueFd root(::open(sysfs_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    const int error = errno;
    return UeventWriteFailure{
        error, fmt::format("cannot open the sysfs root \"{}\": {}", sysfs_root, korvid::os_error_text(error))};
  }
  // O_NONBLOCK: a FIFO in place of the file fails at once instead of waiting
  // for a reader.
  const int opened = open_beneath(root.get(), file.substr(1), O_WRONLY | O_NONBLOCK, RESOLVE_NO_XDEV);
  if (opened < 0) {
    const int error = errno;
    return UeventWriteFailure{error, fmt::format("cannot open \"{}\": {}", file, korvid::os_error_text(error))};
  }
  const korvid::UniqueFd fd(opened);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    const int error = errno;
    return UeventWriteFailure{error, fmt::format("cannot open \"{}\": {}", file, korvid::os_error_text(error))};
  }
  // An error of 0 marks failures without an errno: a file that is not regular, or a short write.
  if (!S_ISREG(st.st_mode)) return UeventWriteFailure{0, fmt::format("\"{}\" is not a regular file", file)};

  // One write: the kernel takes the whole request from a single call.
  ssize_t written = -1;
  // Retried only on EINTR.
  do {
    written = ::write(fd.get(), request.data(), request.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    const int error = errno;
    return UeventWriteFailure{error,
                              fmt::format("writing \"{}\" failed: {}", file, korvid::os_error_text(error))};
  }
  // A short write is a failure; no second write sends the rest.
  if (static_cast<std::size_t>(written) != request.size()) {
    return UeventWriteFailure{
        0, fmt::format("writing \"{}\" failed: {} of {} bytes taken", file, written, request.size())};
  }
  return {};
}

}  // namespace builtin
