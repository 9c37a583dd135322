/*
 * Compiles a condition's expression with RE2 under a caller-chosen memory budget, with RE2's error
 * logging off, and matches values against it. A pattern that failed to compile reports its error
 * each time it is used.
 */
#include "pattern.hpp"

namespace rule {
namespace {

re2::RE2::Options pattern_options(std::int64_t max_mem) {
  re2::RE2::Options options;  // UTF-8 by default
  options.set_log_errors(false);
  options.set_max_mem(max_mem);
  return options;
}

}  // namespace

CompiledPattern::CompiledPattern(std::string_view expression, std::int64_t max_mem)
    : regex(re2::StringPiece(expression.data(), expression.size()), pattern_options(max_mem)) {}

std::string match_expression(std::string_view pattern) {
  std::string expression;
  expression.reserve(pattern.size() + 2);
  expression += '^';
  expression += pattern;
  expression += '$';
  return expression;
}

Result<bool> search(const CompiledPattern& pattern, std::string_view value) {
  if (!pattern.regex.ok()) return RuleError::regex(pattern.regex.error());
  // PartialMatch accepts a match anywhere in the value; whole-value matching comes only from the
  // anchors match_expression adds.
  return re2::RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), pattern.regex);
}

}  // namespace rule
