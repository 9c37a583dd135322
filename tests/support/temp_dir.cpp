#include "temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvid::testing {
namespace {

// Removes `name` below `parent_fd`, descending through open descriptors: a
// path-based walk fails once the paths grow past PATH_MAX.
void remove_tree_at(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent_fd, name, 0);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // Names first, removal after: unlinking while readdir runs may skip entries.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
  }
  for (const auto& entry_name : names) remove_tree_at(::dirfd(dir), entry_name.c_str());
  ::closedir(dir);
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvid-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() { remove_tree_at(AT_FDCWD, path_.c_str()); }

}  // namespace korvid::testing
