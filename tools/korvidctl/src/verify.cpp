#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/system/result.hpp>
#include <fmt/format.h>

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

// Where a pattern splits into top-level branches, and whether it carries its
// own anchors there.
struct PatternShape {
  std::vector<std::string_view> branches;  // one when there is no top-level "|"
  bool starts_anchored = false;            // a leading "^"
  bool ends_anchored = false;              // a trailing, unescaped "$"
};

// Scans RE2 syntax only as far as grouping goes: escapes (also \Q...\E),
// bracket classes (with a leading "]" and [:name:] inside) and parentheses.
PatternShape shape_of(std::string_view pattern) {
  PatternShape shape;
  shape.starts_anchored = pattern.starts_with('^');
  std::size_t branch_start = 0;
  int depth = 0;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size() && pattern[i + 1] == 'Q') {
        const std::size_t end = pattern.find("\\E", i + 2);
        i = end == std::string_view::npos ? pattern.size() : end + 2;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a "]" first is a member
      while (j < pattern.size() && pattern[j] != ']') {
        if (pattern[j] == '\\') {
          j += 2;
        } else if (pattern.substr(j, 2) == "[:") {
          const std::size_t end = pattern.find(":]", j + 2);
          j = end == std::string_view::npos ? j + 1 : end + 2;
        } else {
          ++j;
        }
      }
      i = j + 1;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == '|' && depth == 0) {
      shape.branches.push_back(pattern.substr(branch_start, i - branch_start));
      branch_start = i + 1;
    } else if (c == '$' && depth == 0 && i + 1 == pattern.size()) {
      shape.ends_anchored = true;
    }
    ++i;
  }
  shape.branches.push_back(pattern.substr(std::min(branch_start, pattern.size())));
  return shape;
}

// "^a" or "b" or "c$": what each branch of an alternation matches on its own.
std::string branch_meanings(const std::vector<std::string_view>& branches, bool add_anchors) {
  std::string text;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) text += " or ";
    text += '"';
    if (add_anchors && i == 0) text += '^';
    text += branches[i];
    if (add_anchors && i + 1 == branches.size()) text += '$';
    text += '"';
  }
  return text;
}

// A top-level "|" next to an anchor binds the anchor to one branch only:
// korvid's own anchors for Match, the pattern's own ones for PartMatch.
std::optional<std::string> alternation_warning(const rule::TextValue& pattern, bool anchored_by_korvid) {
  if (pattern.kind != rule::TextValue::Kind::Literal) return std::nullopt;
  const std::string& text = pattern.text;
  const PatternShape shape = shape_of(text);
  if (shape.branches.size() < 2) return std::nullopt;
  if (anchored_by_korvid) {
    return fmt::format(
        "Match pattern \"{}\" has \"|\" outside any parentheses; korvid anchors it as \"^\" + pattern + \"$\", "
        "so it means {}; write \"({})\" to match the whole value",
        text, branch_meanings(shape.branches, true), text);
  }
  if (!shape.starts_anchored && !shape.ends_anchored) return std::nullopt;
  const std::string_view inner = std::string_view(text).substr(
      shape.starts_anchored ? 1 : 0, text.size() - (shape.starts_anchored ? 1 : 0) - (shape.ends_anchored ? 1 : 0));
  return fmt::format(
      "PartMatch pattern \"{}\" has \"|\" outside any parentheses, so its anchors hold for one branch each: it "
      "means {}; write \"{}({}){}\" to anchor every branch",
      text, branch_meanings(shape.branches, false), shape.starts_anchored ? "^" : "", inner,
      shape.ends_anchored ? "$" : "");
}

void collect_warnings(const rule::When& condition, std::vector<std::string>& warnings) {
  std::visit(
      [&warnings](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, rule::All> || std::is_same_v<V, rule::Any>) {
          for (const rule::When& inner : variant.conditions) collect_warnings(inner, warnings);
        } else if constexpr (std::is_same_v<V, rule::Not>) {
          if (variant.condition) collect_warnings(*variant.condition, warnings);
        } else if constexpr (std::is_same_v<V, rule::Match> || std::is_same_v<V, rule::PartMatch>) {
          if (auto warning = alternation_warning(variant.pattern, std::is_same_v<V, rule::Match>))
            warnings.push_back(std::move(*warning));
        }
      },
      condition.value);
}

bool verify_file(const std::string& file, bool verbose, std::ostream& out, std::ostream& err) {
  auto read = rule::read_rule_file(file);
  if (read) {
    // Warnings point at likely mistakes; the file is still valid.
    std::vector<std::string> warnings;
    for (const rule::Rule& rule : read->rules) collect_warnings(rule.when, warnings);
    for (const std::string& warning : warnings) err << file << ": warning: " << warning << '\n';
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
