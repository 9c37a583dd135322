#include "rule/loading.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/throw_exception.hpp>

#include "korvid/env.hpp"
#include "korvid/log.hpp"
#include "korvid/unique_fd.hpp"
#include "korvid/utf8.hpp"
#include "rule/engine.hpp"
#include "rule/notation.hpp"

namespace rule {
namespace {

namespace fs = std::filesystem;

// Rule files are small texts; anything larger is a mistake or an attack.
constexpr std::size_t kMaxRuleFileSize = 16 * 1024 * 1024;

enum class Refusal { NotRegular, TooLarge };

const char* refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::NotRegular:
      return "not a regular file";
    case Refusal::TooLarge:
      return "larger than 16 MiB";
  }
  return "";
}

// Failures that say nothing about the file: reading it again later may work.
bool is_resource_shortage(int errnum) { return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM; }

// A directory is let through: reading it fails with EISDIR, the error it has
// always been reported with.
std::optional<Refusal> refusal_for(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return Refusal::NotRegular;
  if (st.st_size > static_cast<off_t>(kMaxRuleFileSize)) return Refusal::TooLarge;
  return std::nullopt;
}

// The bytes of a rule file, or why they were not read.
struct RuleText {
  std::string text;
  std::optional<Refusal> refusal;
  int errnum = 0;
};

RuleText refused(Refusal refusal) { return RuleText{{}, refusal, 0}; }
RuleText os_failure(int errnum) { return RuleText{{}, std::nullopt, errnum}; }

RuleText read_rule_text(const fs::path& path) {
  // Devices, FIFOs and sockets are never opened: opening a device can have
  // effects of its own, and a FIFO's bytes belong to whoever waits for them.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_failure(errno);
  if (auto refusal = refusal_for(st)) return refused(*refusal);

  // O_NONBLOCK and O_NOCTTY in case a FIFO or a terminal was swapped in
  // after the stat; the fstat below then refuses it unread.
  korvid::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return os_failure(errno);
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  if (auto refusal = refusal_for(st)) return refused(*refusal);

  RuleText result;
  if (S_ISREG(st.st_mode) && st.st_size > 0) result.text.reserve(static_cast<std::size_t>(st.st_size));
  // One byte beyond the limit tells a file that grew since the fstat.
  char buffer[65536];
  while (result.text.size() <= kMaxRuleFileSize) {
    const std::size_t wanted = std::min(sizeof buffer, kMaxRuleFileSize + 1 - result.text.size());
    const ssize_t n = ::read(fd.get(), buffer, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  if (result.text.size() > kMaxRuleFileSize) return refused(Refusal::TooLarge);
  return result;
}

Result<RuleFile> parse_rule_text(const fs::path& path, const std::string& text, const ReadOptions& options) {
  if (!korvid::is_valid_utf8(text)) return RuleError::io_kind("invalid data");
  auto rules = parse_rules(text, options);
  if (!rules) return rules.error();
  return RuleFile{path, std::move(*rules)};
}

// The parent directory, or none for a root or an empty path: an executable
// directly under "/" has no installation prefix.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (p.empty() || p == p.root_path() || !p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

std::optional<fs::path> installation_rule_directory() {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto bin = parent_of(exe);
  if (!bin) return std::nullopt;
  const auto prefix = parent_of(*bin);
  if (!prefix) return std::nullopt;
  return *prefix / "share/device/rules";
}

}  // namespace

Result<RuleFile> read_rule_file(const fs::path& path) { return read_rule_file(path, ReadOptions{}); }

Result<RuleFile> read_rule_file(const fs::path& path, const ReadOptions& options) {
  RuleText read = read_rule_text(path);
  if (read.refusal) return RuleError::io_kind(refusal_text(*read.refusal));
  if (read.errnum != 0) return RuleError::io(read.errnum);
  return parse_rule_text(path, read.text, options);
}

std::vector<fs::path> rule_directories() {
  std::vector<fs::path> dirs;
  if (auto installed = installation_rule_directory()) dirs.push_back(std::move(*installed));
  if (const auto extra = korvid::env_text("KORVID_EXTRA_RULE_DIRS")) {
    // Every ":" splits, so "a::b" gives a, the empty path and b.
    std::string_view rest = *extra;
    for (;;) {
      const std::size_t colon = rest.find(':');
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* fixed : {"/share/device/rules", "/usr/share/device/rules", "/etc/device/rules",
                            "/var/config/device/rules"})
    dirs.emplace_back(fixed);
  return dirs;
}

LoadResult load_rule_set(const std::vector<fs::path>& directories) {
  auto& log = korvid::log::get(korvid::log::Target::rule_engine);
  RuleSet set;
  for (const fs::path& directory : directories) {
    // glibc's opendir opens with O_CLOEXEC.
    korvid::UniqueDir dir(::opendir(directory.c_str()));
    if (dir.get() == nullptr) {
      const int error = errno;
      if (is_resource_shortage(error)) return LoadFailure{directory, RuleError::io(error)};
      log.debug("Did not read directory \"{}\" for rule files.", directory.native());
      continue;
    }
    // The listing order is the file system's (hash order on ext4 and
    // tmpfs); later files override earlier ones, so the files are taken in
    // byte order of their names, the same on every machine.
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) log.warn("Error while reading directory \"{}\" for rule files.", directory.native());
        break;
      }
      // Hidden entries, "." and ".." included, are never rule files.
      if (entry->d_name[0] == '.') continue;
      names.emplace_back(entry->d_name);
    }
    dir = korvid::UniqueDir();
    // std::string compares as unsigned bytes.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const fs::path path = directory / name;
      RuleText read = read_rule_text(path);
      if (is_resource_shortage(read.errnum)) return LoadFailure{path, RuleError::io(read.errnum)};
      if (read.refusal) {
        log.warn("Skipping \"{}\": {}", path.native(), refusal_text(*read.refusal));
        continue;
      }
      auto file = read.errnum != 0 ? Result<RuleFile>(RuleError::io(read.errnum))
                                   : parse_rule_text(path, read.text, ReadOptions{});
      if (!file) {
        log.warn("Failed to parse rule file \"{}\": {}", path.native(), file.error().text());
        continue;
      }
      log.debug("Activating rule file \"{}\"", path.native());
      set.files.push_back(std::move(*file));
    }
  }
  return set;
}

LoadResult load_precompiled_rule_set(const std::vector<fs::path>& directories) {
  LoadResult loaded = load_rule_set(directories);
  if (loaded) precompile(*loaded);
  return loaded;
}

void throw_exception_from_error(const LoadFailure& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.path.native() + ": " + e.error.text()), loc);
}

}  // namespace rule
