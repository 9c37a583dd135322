#pragma once
// Reading the rule-file notation: a list of rules, or a single condition.
//
// Pure functions of their input; callable from any thread. Either the whole
// value is read or one Parse error comes back with the position (line:column,
// columns in characters) and a description; there are no partial results.
// Values nest at most 128 levels deep (every list, record and variant payload
// is a level), so hostile input cannot exhaust the stack. Literal patterns
// are not compiled here unless ReadOptions asks for it: the daemon keeps a
// rule whose pattern does not compile and lets that rule fail when it runs,
// while korvidctl verify wants the mistake reported where it was written.
// Either way the rules come back without compiled patterns: precompile
// (rule/engine.hpp) compiles the ones the engine uses.

#include <functional>
#include <string_view>
#include <vector>

#include "rule/error.hpp"
#include "rule/model.hpp"

namespace rule {

// One operand of a condition or action, as the reader met it. The
// references live only during the call.
struct WrittenOperand {
  std::string_view variant;  // the condition or action it belongs to: "Match", "Set", "Command", ...
  const TextValue* key;      // the first operand when this is the second of a pair, else null
  const TextValue& value;
  Position at;  // where the operand starts: its quote, or the "[" of a template
};

// Extra work for checking rule files; the defaults read as the daemon does.
struct ReadOptions {
  // Compile each literal Match and PartMatch pattern as the engine does and
  // fail the reading at the pattern when RE2 rejects it, with the
  // description `invalid pattern "PATTERN": RE2'S MESSAGE`.
  bool compile_patterns = false;
  // Called for every operand, in the order they are written, as soon as it
  // is read (so also for operands before a later failure).
  std::function<void(const WrittenOperand&)> on_operand;
};

// A rule file's text: exactly one list of rules, then only whitespace and
// comments.
Result<std::vector<Rule>> parse_rules(std::string_view text);
Result<std::vector<Rule>> parse_rules(std::string_view text, const ReadOptions& options);

// The name rule files give a policy in `on_error` ("StopFile"), for
// messages that show a rule's policy as it was written.
std::string_view on_error_name(OnError on_error);

// One condition written as in rule files, the whole text (command-line
// filters of ListDevices).
Result<When> parse_condition(std::string_view text);

}  // namespace rule
