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
#include "korvid/account.hpp"
#include "korvid/error_text.hpp"
#include "korvid/number.hpp"
#include "rule/builtin.hpp"
#include "rule/loading.hpp"
#include "rule/notation.hpp"
#include "udev_database/database.hpp"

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
std::optional<std::string> alternation_warning(const std::string& text, bool anchored_by_korvid) {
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

// The engine's reading of template braces: "{NAME}" inserts a property,
// "{{" and "}}" stand for one brace; anything else fails the rule each time
// it runs.
std::optional<std::string> template_warning(const std::string& text) {
  bool placeholder_open = false;
  bool name_empty = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (placeholder_open) {
      if (c == '{' && name_empty) {
        placeholder_open = false;
      } else if (c == '}') {
        placeholder_open = false;
      } else {
        name_empty = false;
      }
    } else if (c == '{') {
      placeholder_open = true;
      name_empty = true;
    } else if (c == '}') {
      if (i + 1 == text.size() || text[i + 1] != '}')
        return fmt::format(
            "template \"{}\" has a \"}}\" that closes nothing, so the rule fails when it runs; write \"}}}}\" for "
            "a \"}}\" of its own",
            text);
      ++i;
    }
  }
  if (placeholder_open)
    return fmt::format(
        "template \"{}\" has a \"{{\" that is never closed, so the rule fails when it runs; write \"{{{{\" for a "
        "\"{{\" of its own",
        text);
  return std::nullopt;
}

// korvid reads a mode only as "0o" and octal digits (one "+" allowed after
// the prefix), at most 0o177777; anything else leaves the node's mode alone.
std::optional<std::string> mode_warning(const std::string& text) {
  if (text.starts_with("0o") && korvid::parse_octal_u16(std::string_view(text).substr(2))) return std::nullopt;
  // Octal digits alone, the usual way of writing a mode elsewhere: the fix is clear.
  if (!text.empty() && text.find_first_not_of("01234567") == std::string::npos &&
      korvid::parse_octal_u16(text)) {
    const std::size_t first_digit = std::min(text.find_first_not_of('0'), text.size() - 1);
    return fmt::format("MODE \"{}\" is not a mode korvid reads; write \"0o{}\"", text, text.substr(first_digit));
  }
  return fmt::format(
      "MODE \"{}\" is not a mode korvid reads; write \"0o\" and octal digits up to \"0o177777\", such as "
      "\"0o660\"",
      text);
}

// A relative link is made relative to the daemon's working directory, never
// under the device root.
std::optional<std::string> link_warning(const std::string& text) {
  std::vector<std::string_view> relative;
  std::string_view rest = text;
  // An Add of several NULs makes several links at once.
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view link = rest.substr(0, end);
    if (!link.empty() && !link.starts_with('/')) relative.push_back(link);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (relative.empty()) return std::nullopt;
  std::string templated;
  for (const char c : relative.front()) {
    templated += c;
    if (c == '{' || c == '}') templated += c;  // a brace of its own in a template
  }
  return fmt::format(
      "link \"{}\" is not an absolute path, so korvid would make it in its working directory; write "
      "[\"{{DEVROOT}}/{}\"]",
      relative.front(), templated);
}

// Each tag names a directory and an entry of a ":"-separated list for
// libudev clients; the daemon leaves out a tag that cannot.
std::optional<std::string> tag_warning(const std::string& text) {
  // An Add of several NULs gives several tags at once; an empty Set clears
  // the list.
  std::string_view rest = text;
  if (rest.empty()) return std::nullopt;
  do {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view tag = rest.substr(0, end);
    if (!udev_database::valid_tag(tag))
      return fmt::format(
          "tag \"{}\" is not a tag korvid can record: a tag is a non-empty name without \"/\", \":\" or a "
          "newline, so korvid would leave it out of the libudev database",
          tag);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  } while (!rest.empty());
  return std::nullopt;
}

// The daemon falls back to root for an owner or group it cannot resolve.
std::optional<std::string> owner_warning(const std::string& key, const std::string& text) {
  if (korvid::parse_decimal_u32(text)) return std::nullopt;
  const bool is_user = key == "OWNER";
  if (is_user ? korvid::find_user(text).has_value() : korvid::find_group(text).has_value()) return std::nullopt;
  return fmt::format("{} \"{}\" is neither a decimal id nor a {} on this machine; korvid would use root", key, text,
                     is_user ? "user" : "group");
}

// What looks wrong about one operand, read as the daemon will read it.
std::optional<std::string> operand_warning(const rule::WrittenOperand& operand) {
  const rule::TextValue& value = operand.value;
  if (value.kind == rule::TextValue::Kind::Template) return template_warning(value.text);
  if (operand.variant == "UseBuiltin") {
    // The reader has checked the name already.
    const std::vector<std::string> words = rule::builtin_words(value.text);
    if (auto problem = rule::builtin_usage_problem(words)) return fmt::format("UseBuiltin \"{}\": {}", value.text, *problem);
    return std::nullopt;
  }
  if (operand.key == nullptr || operand.key->kind != rule::TextValue::Kind::Literal) return std::nullopt;
  const std::string& key = operand.key->text;
  const std::string_view variant = operand.variant;
  if (variant == "Match" || variant == "PartMatch") return alternation_warning(value.text, variant == "Match");
  if ((variant == "Set" || variant == "Add") && key == "SYMLINKS") return link_warning(value.text);
  if ((variant == "Set" || variant == "Add") && key == "TAGS") return tag_warning(value.text);
  if (variant != "Set") return std::nullopt;
  if (key == "MODE") return mode_warning(value.text);
  if (key == "OWNER" || key == "GROUP") return owner_warning(key, value.text);
  return std::nullopt;
}

struct Warning {
  rule::Position at;
  std::string text;
};

// Whether the file passes: no errors, and no warnings under --strict.
bool verify_file(const std::string& file, const VerifyCommand& command, std::ostream& out, std::ostream& err) {
  std::vector<Warning> warnings;
  rule::ReadOptions options;
  options.compile_patterns = true;
  options.on_operand = [&warnings](const rule::WrittenOperand& operand) {
    if (auto warning = operand_warning(operand)) warnings.push_back(Warning{operand.at, std::move(*warning)});
  };
  auto read = rule::read_rule_file(file, options);
  if (read) {
    // Warnings point at likely mistakes; the file is still valid.
    for (const Warning& warning : warnings)
      err << file << ':' << warning.at.line << ':' << warning.at.column << ": warning: " << warning.text << '\n';
    const bool passes = !command.strict || warnings.empty();
    if (command.verbose && passes) out << file << ": ok\n";
    return passes;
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
        all_good &= verify_file((std::filesystem::path(path) / name).native(), command, out, err);
      }
    } else {
      // Also what cannot be looked at: reading it says why.
      all_good &= verify_file(path, command, out, err);
    }
  }
  out.flush();
  return all_good ? kSuccess : kFailure;
}

}  // namespace korvidctl
