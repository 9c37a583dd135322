#include "udev_database/database.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "korvid/error_text.hpp"
#include "korvid/unique_fd.hpp"

namespace udev_database {
namespace {

using korvid::UniqueFd;

DatabaseError error_at(std::string path, int errnum) { return DatabaseError{std::move(path), errnum}; }

// Opens (making it when missing) the directory `name` below `parent`, never
// through a symbolic link: anything else under the name (a file, a link a
// previous writer left) is replaced by a new directory.
Result<UniqueFd> open_directory(int parent, const std::string& name, const std::string& path) {
  bool made = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      // Every client must get through, whatever the mask.
      if (made && ::fchmod(fd.get(), 0755) != 0) return error_at(path, errno);
      return fd;
    }
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return error_at(path, errno);
    } else if (errno != ENOENT) {
      return error_at(path, errno);
    }
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return error_at(path, errno);
    made = true;
  }
  return error_at(path, ENOTDIR);
}

Result<UniqueFd> open_root(const std::string& root) {
  // The root itself is the administrator's choice (a link is allowed there);
  // it is made when missing.
  const bool made = ::mkdir(root.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return error_at(root, errno);
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return error_at(root, errno);
  if (made && ::fchmod(fd.get(), 0755) != 0) return error_at(root, errno);
  return fd;
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A name no other writer uses at the same time.
std::string temporary_name(std::string_view id) {
  static std::atomic<unsigned long> counter{0};
  // korvid never forks: its children start with posix_spawn.
  static const pid_t pid = ::getpid();
  return fmt::format(".#{}.{}.{}", id, pid, counter.fetch_add(1, std::memory_order_relaxed));
}

// The process's file mode creation mask as the kernel reports it (reading
// it with umask() would change it for a moment under other threads); 0777,
// "narrows everything", when it cannot be read.
mode_t current_umask() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0777;
  char buffer[4096];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return 0777;
  const std::string_view status(buffer, static_cast<std::size_t>(n));
  const std::size_t at = status.find("\nUmask:\t");
  if (at == std::string_view::npos) return 0777;
  mode_t mask = 0;
  for (std::size_t i = at + 8; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i)
    mask = (mask << 3) | static_cast<mode_t>(status[i] - '0');
  return mask & 0777;
}

// Writes `text` as <dir>/<name>, atomically. `umask` is the process's mask:
// a file is chmod'ed only when the mask would narrow its mode.
Result<void> replace_file(int dir, const std::string& dir_path, std::string_view name, std::string_view text,
                          mode_t mode, mode_t umask) {
  const std::string temporary = temporary_name(name);
  auto failed = [&](int errnum) { return error_at(fmt::format("{}/{}", dir_path, name), errnum); };
  UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return failed(errno);
  int error = write_all(fd.get(), text);
  // The umask must not narrow what clients may read.
  if (error == 0 && (mode & ~umask) != mode && ::fchmod(fd.get(), mode) != 0) error = errno;
  fd.reset();
  if (error == 0 && ::renameat(dir, temporary.c_str(), dir, std::string(name).c_str()) != 0) error = errno;
  if (error == 0) return {};
  (void)::unlinkat(dir, temporary.c_str(), 0);
  return failed(error);
}

Result<void> remove_name(int dir, const std::string& path, std::string_view name) {
  if (::unlinkat(dir, std::string(name).c_str(), 0) != 0 && errno != ENOENT) return error_at(path, errno);
  return {};
}

}  // namespace

std::string DatabaseError::text() const { return fmt::format("{}: {}", path, korvid::os_error_text(errnum)); }

bool valid_tag(std::string_view tag) {
  return !tag.empty() && tag != "." && tag != ".." && tag.find_first_of("/:") == std::string_view::npos &&
         fits_on_a_line(tag);
}

Database::Database(std::string root, UniqueFd root_fd, UniqueFd data, UniqueFd tags)
    : root_(std::move(root)),
      root_fd_(std::move(root_fd)),
      data_fd_(std::move(data)),
      tags_fd_(std::move(tags)),
      umask_(current_umask()) {}

Result<Database> Database::open(std::string root) {
  auto root_fd = open_root(root);
  if (!root_fd) return root_fd.error();
  auto data = open_directory(root_fd->get(), "data", root + "/data");
  if (!data) return data.error();
  auto tags = open_directory(root_fd->get(), "tags", root + "/tags");
  if (!tags) return tags.error();
  return Database(std::move(root), std::move(*root_fd), std::move(*data), std::move(*tags));
}

Result<void> Database::write(std::string_view id, const Entry& entry, const std::vector<std::string>& dropped_tags) {
  if (auto written = replace_file(data_fd_.get(), root_ + "/data", id, format_entry(entry), 0644, umask_); !written)
    return written;
  const std::string tags_path = root_ + "/tags";
  for (const std::string& tag : entry.tags) {
    const std::string tag_path = tags_path + "/" + tag;
    auto tag_dir = open_directory(tags_fd_.get(), tag, tag_path);
    if (!tag_dir) return tag_dir.error();
    struct stat st{};
    if (::fstatat(tag_dir->get(), std::string(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (auto made = replace_file(tag_dir->get(), tag_path, id, "", 0444, umask_); !made) return made;
  }
  for (const std::string& tag : dropped_tags) {
    if (std::find(entry.tags.begin(), entry.tags.end(), tag) != entry.tags.end()) continue;
    if (auto removed = remove_tag(tag, id); !removed) return removed;
  }
  return {};
}

Result<void> Database::remove(std::string_view id, const std::vector<std::string>& tags) {
  if (auto removed = remove_name(data_fd_.get(), root_ + "/data/" + std::string(id), id); !removed) return removed;
  for (const std::string& tag : tags) {
    if (auto removed = remove_tag(tag, id); !removed) return removed;
  }
  return {};
}

Result<void> Database::remove_tag(const std::string& tag, std::string_view id) {
  UniqueFd tag_dir(::openat(tags_fd_.get(), tag.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tag_dir) return {};  // never made: nothing to drop
  return remove_name(tag_dir.get(), root_ + "/tags/" + tag + "/" + std::string(id), id);
}

Result<void> Database::set_flag(std::string_view name, bool present) {
  const std::string path = root_ + "/" + std::string(name);
  if (!present) return remove_name(root_fd_.get(), path, name);
  const std::string file(name);
  struct stat st{};
  if (::fstatat(root_fd_.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode)) return {};
    // A socket, a FIFO or a link is never opened (opening a FIFO waits for
    // a reader): a new file takes its name in one step.
    return replace_file(root_fd_.get(), root_, name, "", 0644, umask_);
  }
  if (errno != ENOENT) return error_at(path, errno);
  UniqueFd fd(::openat(root_fd_.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd || errno == EEXIST) return {};  // EEXIST: made meanwhile
  return error_at(path, errno);
}

namespace {

// The text of a regular file `name` below `dir`, at most `limit` bytes;
// nullopt for anything else or what cannot be read.
std::optional<std::string> read_regular(int dir, const char* name, std::size_t limit) {
  // O_NONBLOCK: a FIFO put there since the listing must not stall the read.
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(std::min<std::size_t>(limit, static_cast<std::size_t>(st.st_size)), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

// The names in a directory, without "." names; the directory descriptor is
// duplicated, so `dir` stays open and unmoved.
std::vector<std::pair<std::string, unsigned char>> names_in(int dir) {
  std::vector<std::pair<std::string, unsigned char>> names;
  UniqueFd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return names;
  korvid::UniqueDir stream = korvid::UniqueDir::from_fd(std::move(copy));
  if (!stream) return names;
  while (const dirent* entry = ::readdir(stream.get())) {
    if (entry->d_name[0] == '.') continue;
    names.emplace_back(entry->d_name, entry->d_type);
  }
  return names;
}

}  // namespace

std::unordered_map<std::string, StoredDevice> Database::stored_devices() const {
  std::unordered_map<std::string, StoredDevice> devices;
  for (const auto& [id, type] : names_in(data_fd_.get())) {
    if (type != DT_REG && type != DT_UNKNOWN) continue;
    auto text = read_regular(data_fd_.get(), id.c_str(), kMaxStoredEntrySize);
    if (!text) continue;
    // A cut-off last line is not trusted.
    if (text->size() == kMaxStoredEntrySize) text->erase(text->rfind('\n') + 1);
    StoredDevice& device = devices[id];
    device.has_entry = true;
    device.entry = parse_entry(*text);
  }
  for (const auto& [tag, type] : names_in(tags_fd_.get())) {
    if ((type != DT_DIR && type != DT_UNKNOWN) || !valid_tag(tag)) continue;
    UniqueFd tag_dir(::openat(tags_fd_.get(), tag.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tag_dir) continue;
    for (const auto& [id, id_type] : names_in(tag_dir.get())) devices[id].tag_files.push_back(tag);
  }
  return devices;
}

}  // namespace udev_database
