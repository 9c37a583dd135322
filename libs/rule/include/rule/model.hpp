#pragma once
// The rule types: plain values built when a rule file is read, given their
// compiled patterns by precompile, and only read once shared, so they may be
// shared between threads freely.
//
// A rule file is a list of Rule. `When` is also the filter of ListDevices.
// A rule read from a file knows the line it starts on, for diagnostics only:
// two rules that say the same are equal wherever they stand.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace rule {

// The operand of every condition and action argument.
struct TextValue {
  enum class Kind { Literal, Template };
  Kind kind = Kind::Literal;
  std::string text;

  static TextValue literal(std::string text) { return {Kind::Literal, std::move(text)}; }
  static TextValue templated(std::string text) { return {Kind::Template, std::move(text)}; }
  bool operator==(const TextValue&) const = default;
};

// A pattern compiled ahead of evaluation: a Literal pattern, compiled by
// precompile (rule/engine.hpp) after the rules are read and before the set
// is shared. Defined by the engine; absent for Template patterns and for
// conditions nobody precompiled, which compile at each evaluation.
struct CompiledPattern;

struct When;

struct All {
  std::vector<When> conditions;
  bool operator==(const All&) const;
};
struct Any {
  std::vector<When> conditions;
  bool operator==(const Any&) const;
};
struct Not {
  std::shared_ptr<const When> condition;
  bool operator==(const Not&) const;
};
struct True {
  bool operator==(const True&) const = default;
};
struct False {
  bool operator==(const False&) const = default;
};
// The property's whole value matches; `compiled` caches "^" + pattern + "$".
struct Match {
  TextValue key;
  TextValue pattern;
  std::shared_ptr<const CompiledPattern> compiled;
  bool operator==(const Match& o) const { return key == o.key && pattern == o.pattern; }
};
// The pattern matches somewhere in the value; `compiled` caches the pattern.
struct PartMatch {
  TextValue key;
  TextValue pattern;
  std::shared_ptr<const CompiledPattern> compiled;
  bool operator==(const PartMatch& o) const { return key == o.key && pattern == o.pattern; }
};

// Variants in their fixed order: All, Any, Not, True, False, Match, PartMatch.
struct When {
  std::variant<All, Any, Not, True, False, Match, PartMatch> value;
  bool operator==(const When&) const = default;
};

inline bool All::operator==(const All& o) const { return conditions == o.conditions; }
inline bool Any::operator==(const Any& o) const { return conditions == o.conditions; }
inline bool Not::operator==(const Not& o) const {
  if (!condition || !o.condition) return condition == o.condition;
  return *condition == *o.condition;
}

namespace action {
struct Command {
  TextValue command;
  bool operator==(const Command&) const = default;
};
struct Add {
  TextValue key, value;
  bool operator==(const Add&) const = default;
};
struct Set {
  TextValue key, value;
  bool operator==(const Set&) const = default;
};
struct Unset {
  TextValue key;
  bool operator==(const Unset&) const = default;
};
struct UseProvider {
  TextValue key, command;
  bool operator==(const UseProvider&) const = default;
};
// A provider inside korvid: the text is the built-in's name and its
// arguments, split on white space (rule/builtin.hpp) before a template's
// placeholders are expanded, each within its word.
struct UseBuiltin {
  TextValue text;
  bool operator==(const UseBuiltin&) const = default;
};
// A command whose output is KEY=VALUE lines, one property each (see
// rule/engine.hpp for which lines count).
struct ImportProvider {
  TextValue command;
  bool operator==(const ImportProvider&) const = default;
};
}  // namespace action

// Variants in their fixed order: Command, Add, Set, Unset, UseProvider,
// UseBuiltin, ImportProvider.
struct Action {
  std::variant<action::Command, action::Add, action::Set, action::Unset, action::UseProvider, action::UseBuiltin,
               action::ImportProvider>
      value;
  bool operator==(const Action&) const = default;
};

enum class OnError { Continue, Log, StopFile, StopAll };

struct Rule {
  When when;
  std::vector<Action> actions;
  OnError on_error = OnError::Log;
  // 1-based line of the rule's first token in its file; 0 for a rule not
  // read from text.
  std::size_t line = 0;
  bool operator==(const Rule& o) const { return when == o.when && actions == o.actions && on_error == o.on_error; }
};

struct RuleFile {
  std::filesystem::path path;
  std::vector<Rule> rules;
};

// The files in load order; immutable once built and shared by reference.
struct RuleSet {
  std::vector<RuleFile> files;
};

}  // namespace rule
