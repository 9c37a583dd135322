#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <boost/system/result.hpp>

#include "commands.hpp"
#include "korvid/error_text.hpp"
#include "rule/loading.hpp"

namespace korvidctl {
namespace {

struct OsError {
  int errnum;
};

// Non-hidden entries of `dir` that are (or lead to) regular files, by name.
boost::system::result<std::vector<std::string>, OsError> rule_files_in(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError{errno};
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    return OsError{error};
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;
    struct stat st{};
    if (::fstatat(::dirfd(stream), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

bool verify_file(const std::string& file, bool verbose, std::ostream& out, std::ostream& err) {
  auto read = rule::read_rule_file(file);
  if (read) {
    if (verbose) out << file << ": ok\n";
    return true;
  }
  const rule::RuleError& error = read.error();
  if (error.kind() == rule::RuleError::Kind::Parse) {
    err << file << ':' << error.start().line << ':' << error.start().column << ": " << error.detail() << '\n';
  } else {
    err << file << ": " << error.text() << '\n';
  }
  return false;
}

}  // namespace

int run(const VerifyCommand& command, std::ostream& out, std::ostream& err) {
  bool all_good = true;
  for (const std::string& path : command.paths) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto files = rule_files_in(path);
      if (!files) {
        err << path << ": " << korvid::os_error_text(files.error().errnum) << '\n';
        all_good = false;
        continue;
      }
      for (const auto& name : *files) {
        all_good &= verify_file((std::filesystem::path(path) / name).native(), command.verbose, out, err);
      }
    } else {
      // Also what cannot be looked at: reading it says why.
      all_good &= verify_file(path, command.verbose, out, err);
    }
  }
  out.flush();
  return all_good ? kSuccess : kFailure;
}

}  // namespace korvidctl
