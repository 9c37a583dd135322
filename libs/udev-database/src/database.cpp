#include "udev_database/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "korvid/error_text.hpp"
#include "korvid/unique_fd.hpp"

namespace udev_database {
namespace {

using korvid::UniqueFd;

DatabaseError error_at(std::string path, int errnum) { return DatabaseError{std::move(path), errnum}; }

// Opens (making it when missing) the directory `name` below `parent`, never
// through a symbolic link.
Result<UniqueFd> open_directory(int parent, const std::string& name, const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    if (errno != ENOENT || attempt > 0) return error_at(path, errno);
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return error_at(path, errno);
  }
  return error_at(path, ENOENT);
}

Result<UniqueFd> open_root(const std::string& root) {
  // The root itself is the administrator's choice (a link is allowed there);
  // it is made when missing.
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return error_at(root, errno);
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return error_at(root, errno);
  return fd;
}

Result<void> write_all(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_at(path, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A name no other writer uses at the same time.
std::string temporary_name(std::string_view id) {
  static std::atomic<unsigned long> counter{0};
  return fmt::format(".#{}.{}.{}", id, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
}

// Writes `text` as <dir>/<name>, atomically.
Result<void> replace_file(int dir, const std::string& dir_path, std::string_view name, std::string_view text,
                          mode_t mode) {
  const std::string temporary = temporary_name(name);
  const std::string path = fmt::format("{}/{}", dir_path, name);
  UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return error_at(path, errno);
  auto written = write_all(fd.get(), text, path);
  // The umask must not narrow what clients may read.
  if (written && ::fchmod(fd.get(), mode) != 0) written = error_at(path, errno);
  fd.reset();
  if (written && ::renameat(dir, temporary.c_str(), dir, std::string(name).c_str()) != 0) written = error_at(path, errno);
  if (!written) (void)::unlinkat(dir, temporary.c_str(), 0);
  return written;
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

Database::Database(std::string root) : root_(std::move(root)) {}

Result<void> Database::write(std::string_view id, const Entry& entry, const std::vector<std::string>& dropped_tags) {
  auto root = open_root(root_);
  if (!root) return root.error();
  const std::string data_path = root_ + "/data";
  auto data = open_directory(root->get(), "data", data_path);
  if (!data) return data.error();
  if (auto written = replace_file(data->get(), data_path, id, format_entry(entry), 0644); !written) return written;

  if (entry.tags.empty() && dropped_tags.empty()) return {};
  const std::string tags_path = root_ + "/tags";
  auto tags = open_directory(root->get(), "tags", tags_path);
  if (!tags) return tags.error();
  for (const std::string& tag : entry.tags) {
    const std::string tag_path = tags_path + "/" + tag;
    auto tag_dir = open_directory(tags->get(), tag, tag_path);
    if (!tag_dir) return tag_dir.error();
    struct stat st{};
    if (::fstatat(tag_dir->get(), std::string(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (auto made = replace_file(tag_dir->get(), tag_path, id, "", 0444); !made) return made;
  }
  for (const std::string& tag : dropped_tags) {
    if (std::find(entry.tags.begin(), entry.tags.end(), tag) != entry.tags.end()) continue;
    const std::string tag_path = tags_path + "/" + tag;
    UniqueFd tag_dir(::openat(tags->get(), tag.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tag_dir) continue;  // never made: nothing to drop
    if (auto removed = remove_name(tag_dir.get(), tag_path + "/" + std::string(id), id); !removed) return removed;
  }
  return {};
}

Result<void> Database::remove(std::string_view id, const std::vector<std::string>& tags) {
  UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return errno == ENOENT ? Result<void>() : Result<void>(error_at(root_, errno));
  const std::string data_path = root_ + "/data";
  UniqueFd data(::openat(root.get(), "data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (data) {
    if (auto removed = remove_name(data.get(), data_path + "/" + std::string(id), id); !removed) return removed;
  }
  UniqueFd tags_dir(::openat(root.get(), "tags", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tags_dir) return {};
  for (const std::string& tag : tags) {
    UniqueFd tag_dir(::openat(tags_dir.get(), tag.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tag_dir) continue;
    const std::string path = root_ + "/tags/" + tag + "/" + std::string(id);
    if (auto removed = remove_name(tag_dir.get(), path, id); !removed) return removed;
  }
  return {};
}

Result<void> Database::set_flag(std::string_view name, bool present) {
  const std::string path = root_ + "/" + std::string(name);
  if (!present) {
    UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return errno == ENOENT ? Result<void>() : Result<void>(error_at(root_, errno));
    return remove_name(root.get(), path, name);
  }
  auto root = open_root(root_);
  if (!root) return root.error();
  UniqueFd fd(::openat(root->get(), std::string(name).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return error_at(path, errno);
  return {};
}

}  // namespace udev_database
