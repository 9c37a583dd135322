/*
 * Builds RuleError values of each kind and renders them as messages. Factory functions set the
 * kind and a detail text; parse errors also get a start and an optional end position, and command
 * or built-in failures get the text that ran. text() picks the message format by kind, and
 * throw_exception_from_error turns an error into a std::runtime_error carrying that message.
 */
#include "rule/error.hpp"

#include <stdexcept>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "korvid/error_text.hpp"

namespace rule {

// The detail is the operating system's text for errnum, which text() returns unchanged.
RuleError RuleError::io(int errnum) { return RuleError(Kind::Io, korvid::os_error_text(errnum)); }

RuleError RuleError::io_kind(std::string kind_text) { return RuleError(Kind::Io, std::move(kind_text)); }

RuleError RuleError::parse(Position start, std::optional<Position> end, std::string description) {
  RuleError e(Kind::Parse, std::move(description));
  e.start_ = start;
  e.end_ = end;
  return e;
}

RuleError RuleError::property_not_found(std::string name) {
  return RuleError(Kind::PropertyNotFound, std::move(name));
}

RuleError RuleError::invalid_template() { return RuleError(Kind::InvalidTemplate, {}); }

RuleError RuleError::regex(std::string library_message) {
  return RuleError(Kind::Regex, std::move(library_message));
}

RuleError RuleError::command_failed(std::string command, std::string message) {
  RuleError e(Kind::CommandFailed, std::move(message));
  e.command_ = std::move(command);
  return e;
}

RuleError RuleError::builtin_failed(std::string text, std::string message) {
  RuleError e(Kind::BuiltinFailed, std::move(message));
  // The built-in's text shares the command_ field, which text() quotes in the message.
  e.command_ = std::move(text);
  return e;
}

RuleError RuleError::work_budget_spent() { return RuleError(Kind::WorkBudget, {}); }

std::string RuleError::text() const {
  switch (kind_) {
    case Kind::Io:
      return detail_;
    case Kind::Parse:
      // Example: start 3:5 and end 3:9 give "3:5-3:9: " before the description; without an end
      // only "3:5: " precedes it.
      if (end_)
        return fmt::format("{}:{}-{}:{}: {}", start_.line, start_.column, end_->line, end_->column, detail_);
      return fmt::format("{}:{}: {}", start_.line, start_.column, detail_);
    case Kind::PropertyNotFound:
      return fmt::format("Property \"{}\" not found", detail_);
    case Kind::InvalidTemplate:
      return "Invalid format string template";
    case Kind::Regex:
      return fmt::format("Regex error: {}", detail_);
    case Kind::CommandFailed:
      return fmt::format("Failed to execute command \"{}\": {}", command_, detail_);
    case Kind::BuiltinFailed:
      return fmt::format("Built-in \"{}\" failed: {}", command_, detail_);
    case Kind::WorkBudget:
      return "Work budget spent";
  }
  // Reached only for a kind value outside the enumerators.
  return detail_;
}

void throw_exception_from_error(const RuleError& e, const boost::source_location& loc) {
  // Goes through boost::throw_exception so the caller's source location travels with the
  // exception.
  boost::throw_exception(std::runtime_error(e.text()), loc);
}

}  // namespace rule
