#include "trigger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "korvid/error_text.hpp"
#include "korvid/log.hpp"
#include "korvid/unique_fd.hpp"
#include "korvid/utf8.hpp"
#include "runtime.hpp"

namespace korvid::trigger {
namespace {

spdlog::logger& logger() { return log::get(log::Target::trigger); }

// Only the entries the walk acts on are kept, in listing order.
struct Entry {
  std::string name;
  bool is_uevent;  // otherwise a real directory
};

struct Listing {
  int error = 0;  // errno of opening the directory; 0 when it was listed
  std::vector<Entry> entries;
};

bool is_real_directory(int dir_fd, unsigned char type, const char* name) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  // The file system reports no types: ask for the entry itself, not the
  // target of a link. An entry that cannot be asked about is skipped.
  struct stat st{};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Blocking: opens `name` below `parent` (or `path` when there is no parent),
// without following a link, and lists it. A read error ends the listing; what
// was read before it stays. The directory stays open in `fd` for the walk
// below it: opening relative to it saves resolving the whole path each time.
Listing list_directory(int parent, const std::string& name_or_path, UniqueFd& fd) {
  Listing listing;
  if (parent < 0) {
    fd.reset(::open(name_or_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    // Neither through a link nor onto another file system (cgroup and debug
    // file systems are mounted below /sys): the kernel refuses with ELOOP
    // or EXDEV, which leaves the directory out like any unlistable one.
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
    fd.reset(static_cast<int>(::syscall(SYS_openat2, parent, name_or_path.c_str(), &how, sizeof how)));
  }
  if (!fd) {
    listing.error = errno;
    return listing;
  }

  // getdents64 on the descriptor itself: no second descriptor and no
  // directory stream per listing. One buffer per thread, not per level: a
  // listing is complete before the walk goes deeper.
  alignas(dirent64) static thread_local char buffer[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (name == "uevent") {
        listing.entries.push_back({std::string(name), true});
      } else if (is_real_directory(fd.get(), entry->d_type, entry->d_name)) {
        listing.entries.push_back({std::string(name), false});
      }
    }
  }
  return listing;
}

// Blocking. 0 on success, else the errno of the failing call.
int write_uevent(int dir_fd, const std::string& action) {
  // Never through a symbolic link: sysfs has none named "uevent".
  const int fd = ::openat(dir_fd, "uevent", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  std::string_view rest = action;
  int error = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) {
      error = EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

std::string join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).native();
}

// `parent`: the open parent directory, or -1 for the start, given by path.
// Fails with the errno of listing `dir` (nothing was walked then); a failure
// to read further entries ends `dir` and still counts as success.
boost::system::result<void, int> walk(int parent, const std::string& dir, const std::string& action) {
  // Deeper than a path can name: treated as unlistable, as opening the
  // whole path would be.
  if (dir.size() >= PATH_MAX) return ENAMETOOLONG;
  UniqueFd fd;
  const std::string name = parent < 0 ? dir : std::filesystem::path(dir).filename().native();
  const Listing listing = list_directory(parent, name, fd);
  if (listing.error != 0) return listing.error;
  for (const Entry& entry : listing.entries) {
    const std::string path = join(dir, entry.name);
    if (!entry.is_uevent) {
      // An unlistable subdirectory is skipped without a word.
      (void)walk(fd.get(), path, action);
      continue;
    }
    if (const int error = write_uevent(fd.get(), action); error == 0) {
      logger().debug("Triggering uevent \"{}\" for \"{}\".", action, utf8_lossy(path));
    } else {
      logger().warn("Failed to trigger uevent \"{}\" for \"{}\": {}", action, utf8_lossy(path),
                    os_error_text(error));
    }
  }
  return {};
}

}  // namespace

boost::asio::awaitable<void> trigger_walk(std::string start_dir, std::string action) {
  // The whole walk is one job on the blocking pool: its size is unbounded.
  // The job owns copies of its texts (see run_blocking).
  auto job = [start_dir = std::move(start_dir), action = std::move(action)] {
    if (!walk(-1, start_dir, action))
      logger().warn("\"{}\" is inaccessible. Check your system configuration.", utf8_lossy(start_dir));
  };
  co_await runtime::run_blocking(std::move(job));
}

}  // namespace korvid::trigger
