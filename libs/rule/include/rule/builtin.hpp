#pragma once
// Built-in providers: work that a rule asks of korvid itself with
// UseBuiltin, without a process or a shell. The rule library knows only
// their names and the interface; korvid's implementations live in
// libs/builtin, and whoever runs the rules hands one to run_rules.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rule/error.hpp"

namespace rule {

class Environment;

// Whether `name` is one of korvid's built-ins. The reader rejects a literal
// UseBuiltin whose first word is not one.
bool is_builtin_name(std::string_view name);

// The words of a UseBuiltin text: split on spaces, tabs and line ends.
std::vector<std::string> builtin_words(std::string_view text);

// What is wrong with the arguments of a built-in whose name is known
// (words[0]), as a message; empty when they fit. korvidctl verify warns with
// it, and a built-in fails with it.
std::optional<std::string> builtin_usage_problem(const std::vector<std::string>& words);

// What a built-in decided: properties to remove, then properties to set (in
// this order), and notes for a dry run ("would load usb-storage").
struct BuiltinOutcome {
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> notes;
  bool operator==(const BuiltinOutcome&) const = default;
};

class Builtins {
 public:
  virtual ~Builtins() = default;
  // `words` is never empty and words[0] is a built-in's name. A failure is
  // RuleError::builtin_failed with the words joined by one space. The
  // environment is only read; the engine applies the outcome.
  virtual boost::asio::awaitable<Result<BuiltinOutcome>> run(std::vector<std::string> words,
                                                             const Environment& env) = 0;
};

}  // namespace rule
