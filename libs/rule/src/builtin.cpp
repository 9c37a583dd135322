/*
 * Splits a built-in's text into words and checks the words' shape for kmod, attr and
 * parent-change; is_builtin_name only compares a name with the fixed list in builtin_names.hpp.
 * The first word is taken as the name, and builtin_usage_problem returns a message for a wrong
 * shape, or nullopt when it fits.
 */
#include "rule/builtin.hpp"

#include <algorithm>

#include "builtin_names.hpp"

namespace rule {

bool is_builtin_name(std::string_view name) {
  return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end();
}

// Words are runs of non-space bytes separated by ASCII white space, so " attr  KEY\tmd/level "
// gives ["attr", "KEY", "md/level"]; empty or all-space text gives no words.
std::vector<std::string> builtin_words(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::vector<std::string> words;
  std::size_t at = text.find_first_not_of(kSpace);
  while (at != std::string_view::npos) {
    const std::size_t end = text.find_first_of(kSpace, at);
    words.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : text.find_first_not_of(kSpace, end);
  }
  return words;
}

std::optional<std::string> builtin_usage_problem(const std::vector<std::string>& words) {
  if (words.empty()) return "no built-in named";
  const std::string& name = words.front();
  if (name == "kmod") {
    if (words.size() < 3 || words[1] != "load") return "expects \"kmod load ALIAS...\"";
    return std::nullopt;
  }
  if (name == "attr") {
    // A file name, looked up in a device's directory and its parents, or a
    // path below the device's own directory ("md/level"): plain names only,
    // so it never climbs out of the device.
    bool plain_path = words.size() == 3 && !words[2].empty() && words[2].front() != '/' && words[2].back() != '/';
    // Checks each "/"-separated part in turn, stopping when `at` passes the end: "md/level"
    // passes, while "a//b" (empty part) and "md/../x" fail.
    for (std::size_t at = 0; plain_path && at <= words[2].size();) {
      std::size_t end = words[2].find('/', at);
      if (end == std::string::npos) end = words[2].size();
      const std::string_view part = std::string_view(words[2]).substr(at, end - at);
      plain_path = !part.empty() && part != "." && part != "..";
      at = end + 1;
    }
    if (!plain_path) return "expects \"attr KEY NAME\" with NAME a file name or a path below the device";
    return std::nullopt;
  }
  if (name == "parent-change") {
    // The kernel takes only letters and digits on either side of the "=".
    for (auto word = words.begin() + 1; word != words.end(); ++word) {
      const std::size_t equals = word->find('=');
      const auto alnum = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        });
      };
      // Each word needs an "=" with a non-empty alphanumeric text on both sides: "ACTION=change"
      // passes, "A=" and "A-B=c" fail. No words after the name is accepted.
      if (equals == std::string::npos || !alnum(std::string_view(*word).substr(0, equals)) ||
          !alnum(std::string_view(*word).substr(equals + 1)))
        return "expects \"parent-change KEY=VALUE...\" with KEY and VALUE of letters and digits";
    }
    return std::nullopt;
  }
  // Any other name, known or not, must stand alone.
  if (words.size() > 1) return "takes no arguments";
  return std::nullopt;
}

}  // namespace rule
