#pragma once
// Test support: a fresh directory in the system's temporary directory ($TMPDIR
// or /tmp), made with mkdtemp so parallel tests never share one. It is
// removed with everything below it when the object goes, however deep the
// tree: removal works relative to open directories, so paths longer than
// PATH_MAX and symbolic links (removed, never followed) are no obstacle.

#include <filesystem>

namespace korvid::testing {

class TempDir {
 public:
  // Throws std::runtime_error when the directory cannot be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvid::testing
